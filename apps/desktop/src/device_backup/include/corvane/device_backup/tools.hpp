// The four libimobiledevice tools: where they are, how one is run and what it printed.
//
// Every tool runs with argv only (no shell), standard input on /dev/null, in a process group of its
// own and, for the inspection tools, under a time limit after which the whole group is killed: a
// device that stops answering must never hang the caller. Device ids come from the interface or
// from a tool's output, so they are checked before they reach an argument list or a path.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/device_backup/error.hpp"

namespace corvane::device_backup {

// The folder that overrides every other place the tools are looked for; empty counts as unset.
inline constexpr std::string_view kToolDirVariable = "CORVANE_LIBIMOBILEDEVICE_BIN_DIR";
// How long one inspection tool may take before its group is killed.
inline constexpr std::chrono::milliseconds kInspectionToolTimeout{std::chrono::seconds(15)};
// How much of each output stream of the backup tool is kept: its last lines carry the failure the
// texts are made from, and a backup of many files prints a line for each of them.
inline constexpr std::size_t kBackupOutputTailBytes = 64 * 1024;

struct ToolPaths {
  std::filesystem::path idevice_id;
  std::filesystem::path ideviceinfo;
  std::filesystem::path idevicepair;
  std::filesystem::path idevicebackup2;
};

// One finished tool run. Both texts are lossy UTF-8, trimmed.
struct ToolOutput {
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;  // exited normally with code 0
  bool timed_out = false;  // ended by its time limit: the device stopped answering
};

// A UDID as the tools print it: 20 to 64 characters, each a hexadecimal digit or "-". Anything
// else would reach an argument list (a leading "-" reads as an option) or a path ("/", "..").
bool is_valid_device_id(std::string_view device_id);

// The first regular, executable file among the candidates: the tool-folder variable (when not
// empty), the build-time tool folder, the resource folder's two layouts, the source tree's
// resources, every PATH entry, then /opt/homebrew/bin, /usr/local/bin and /opt/local/bin.
std::optional<std::filesystem::path> resolve_tool(const std::optional<std::filesystem::path>& resource_dir,
                                                  std::string_view tool);

// The four tools, or the missing-tools message naming every one that was not found.
std::expected<ToolPaths, std::string> discover_tool_paths(const std::optional<std::filesystem::path>& resource_dir);

// Runs the tool with these arguments and waits for it, at most `timeout`; a tool that runs longer
// has its group killed and counts as unsuccessful, with a line saying so in its standard error.
// Filesystem when it cannot be started.
BackupResult<ToolOutput> run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout = kInspectionToolTimeout);

// Captured bytes as the tools' texts are kept: invalid UTF-8 becomes U+FFFD, then trimmed.
std::string decode_tool_text(std::string_view bytes);

// The first line that is not empty and begins with neither "NOTE:" nor "Usage:", trimmed.
std::optional<std::string_view> first_significant_line(std::string_view text);

// Standard output and standard error together: both joined by a line feed when both are non-empty,
// else whichever is.
std::string combined_output(const ToolOutput& output);

// ASCII lower case only, for the phrase tests on tool output.
std::string ascii_lower(std::string_view text);

// `ideviceinfo -u <id> [-q <domain>] -k <key>`: the first significant line of a successful run.
std::optional<std::string> read_device_value(const std::filesystem::path& ideviceinfo, std::string_view device_id,
                                             std::optional<std::string_view> domain, std::string_view key);
// The arguments of that question, and the value its answer gives.
std::vector<std::string> device_value_args(std::string_view device_id, std::optional<std::string_view> domain,
                                           std::string_view key);
std::optional<std::string> device_value_of(const BackupResult<ToolOutput>& answer);

// The key in the domain "com.apple.disk_usage" as an unsigned 64-bit decimal.
std::optional<std::uint64_t> read_device_u64_value(const std::filesystem::path& ideviceinfo,
                                                   std::string_view device_id, std::string_view key);

// An optional "+" and one or more decimal digits that fit in 64 bits, after trimming.
std::optional<std::uint64_t> parse_device_u64(std::string_view text);

// A thread that owns the pipe's read end, reads it to its end and yields the decoded text of the
// last `kBackupOutputTailBytes` (from the first whole line within them when more came).
using PipeReader = std::future<std::string>;
PipeReader spawn_pipe_reader(int fd);
// The reader's text; empty for no reader or one that ended abnormally.
std::string join_pipe_reader(std::optional<PipeReader>& reader);

}  // namespace corvane::device_backup

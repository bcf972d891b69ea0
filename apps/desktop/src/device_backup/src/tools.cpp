/*
 * Finds the libimobiledevice command-line tools, runs them and turns their output into clean text
 * and values. Discovery walks an ordered list of folders and takes the first runnable file for
 * each tool. Device queries build an argument list, pass it to run_tool, and take the first
 * meaningful line of standard output as the answer. Separately, a pipe reader drains a descriptor
 * on its own thread and keeps only the end of the text, which join_pipe_reader collects once.
 */
#include "corvane/device_backup/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "corvane/common/process.hpp"
#include "corvane/common/text.hpp"

#ifndef CORVANE_LIBIMOBILEDEVICE_BUILD_BIN_DIR
#define CORVANE_LIBIMOBILEDEVICE_BUILD_BIN_DIR ""
#endif
#ifndef CORVANE_DESKTOP_RESOURCES_DIR
#define CORVANE_DESKTOP_RESOURCES_DIR ""
#endif

namespace corvane::device_backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kToolLayout = "libimobiledevice/aarch64-apple-darwin/bin";
// The order matters: discover_tool_paths fills ToolPaths by position from these indexes.
constexpr std::array<std::string_view, 4> kToolNames = {"idevice_id", "ideviceinfo", "idevicepair", "idevicebackup2"};

// A candidate counts only when it can actually run: a folder, a file without execute permission
// or a dangling link of that name must not hide a good tool further down the list.
bool is_runnable_file(const fs::path& path) {
  struct stat info {};
  // stat follows links, so a link to a real tool passes, while a dangling one fails here.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Lists the places to look, most preferred first: the environment override, the build folder, the
// app's resources, the source tree, PATH, then common package manager folders. Nothing is checked
// for existence here; resolve_tool does that.
std::vector<fs::path> tool_candidates(const std::optional<fs::path>& resource_dir, std::string_view tool) {
  std::vector<fs::path> candidates;
  if (const char* dir = std::getenv(std::string(kToolDirVariable).c_str()); dir != nullptr && *dir != '\0') {
    candidates.push_back(fs::path(dir) / tool);
  }
  if (const std::string_view build_dir = trim(CORVANE_LIBIMOBILEDEVICE_BUILD_BIN_DIR); !build_dir.empty()) {
    candidates.push_back(fs::path(build_dir) / tool);
  }
  if (resource_dir) {
    candidates.push_back(*resource_dir / kToolLayout / tool);
    candidates.push_back(*resource_dir / "resources" / kToolLayout / tool);
  }
  if (const std::string_view source_resources = CORVANE_DESKTOP_RESOURCES_DIR; !source_resources.empty()) {
    candidates.push_back(fs::path(source_resources) / kToolLayout / tool);
  }
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string_view rest = path;
    // Ends only after the piece that has no colon behind it, so a trailing colon still yields a
    // last empty entry. For example "/a::/b" gives /a, the working folder and /b.
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      // An empty entry means the working folder, as the shell reads PATH.
      candidates.push_back((entry.empty() ? fs::path(".") : fs::path(entry)) / tool);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"}) candidates.push_back(fs::path(dir) / tool);
  return candidates;
}

}  // namespace

bool is_valid_device_id(std::string_view device_id) {
  // Only hex digits and dashes pass, so an accepted id holds no slash or dot and cannot lead out
  // of a folder when used as a path part. "00008110-001a2b3c4d5e801e" passes with 25 characters.
  if (device_id.size() < 20 || device_id.size() > 64) return false;
  for (char c : device_id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

std::optional<fs::path> resolve_tool(const std::optional<fs::path>& resource_dir, std::string_view tool) {
  for (const fs::path& candidate : tool_candidates(resource_dir, tool)) {
    if (is_runnable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::expected<ToolPaths, std::string> discover_tool_paths(const std::optional<fs::path>& resource_dir) {
  std::array<std::optional<fs::path>, 4> found;
  std::string missing;
  // Goes through all the tools before failing, so that one message names everything that is
  // missing.
  for (std::size_t i = 0; i < kToolNames.size(); ++i) {
    found[i] = resolve_tool(resource_dir, kToolNames[i]);
    if (!found[i]) {
      if (!missing.empty()) missing += ", ";
      missing += kToolNames[i];
    }
  }
  if (!missing.empty()) {
    return std::unexpected(fmt::format(
        "Corvane could not find its bundled iPhone backup tools. Missing: {}. Reinstall the app or set {} to a "
        "libimobiledevice bin directory for development.",
        missing, kToolDirVariable));
  }
  return ToolPaths{*found[0], *found[1], *found[2], *found[3]};
}

// Repairs the encoding before trimming. The outer std::string copies the result while the repaired
// temporary is still alive.
std::string decode_tool_text(std::string_view bytes) { return std::string(trim(to_valid_utf8(bytes))); }

// The error branch means that the process could not be run at all. A tool that ran and failed, or
// timed out, still returns a ToolOutput, so callers must look at success as well.
BackupResult<ToolOutput> run_tool(const fs::path& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program.string());
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.timeout = timeout;
  options.max_output_bytes = 4 * 1024 * 1024;
  auto outcome = run_process(argv, options);
  if (!outcome) return std::unexpected(MacosBackupError::filesystem(outcome.error().message()));
  ToolOutput output{decode_tool_text(outcome->stdout_text), decode_tool_text(outcome->stderr_text),
                    outcome->succeeded()};
  if (outcome->end == ProcessOutcome::End::TimedOut) {
    output.timed_out = true;
    // The note goes after whatever the tool had already written to standard error. Dividing by
    // 1000.0 keeps fractions: 1500 ms reads as 1.5 seconds.
    const std::string note = fmt::format("ERROR: {} did not answer within {} seconds.",
                                         display_path(program.filename()), timeout.count() / 1000.0);
    output.stderr_text = output.stderr_text.empty() ? note : output.stderr_text + "\n" + note;
  }
  return output;
}

// Skips blank lines, notes and usage text: "NOTE: x\r\n\r\niPhone" gives "iPhone". The result is a
// view into the argument, so the text must outlive it.
std::optional<std::string_view> first_significant_line(std::string_view text) {
  for (;;) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty() && !line.starts_with("NOTE:") && !line.starts_with("Usage:")) return line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::string combined_output(const ToolOutput& output) {
  if (!output.stdout_text.empty() && !output.stderr_text.empty()) {
    return output.stdout_text + "\n" + output.stderr_text;
  }
  return output.stderr_text.empty() ? output.stdout_text : output.stderr_text;
}

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters stay as they are, whatever the
// locale.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::vector<std::string> device_value_args(std::string_view device_id, std::optional<std::string_view> domain,
                                           std::string_view key) {
  std::vector<std::string> args{"-u", std::string(device_id)};
  if (domain) {
    args.emplace_back("-q");
    args.emplace_back(*domain);
  }
  args.emplace_back("-k");
  args.emplace_back(key);
  return args;
}

// A run that could not start, a failed tool and an empty answer all become nullopt, so callers
// cannot tell them apart. The line is copied because it points into the answer.
std::optional<std::string> device_value_of(const BackupResult<ToolOutput>& answer) {
  if (!answer || !answer->success) return std::nullopt;
  auto line = first_significant_line(answer->stdout_text);
  if (!line || line->empty()) return std::nullopt;
  return std::string(*line);
}

std::optional<std::string> read_device_value(const fs::path& ideviceinfo, std::string_view device_id,
                                             std::optional<std::string_view> domain, std::string_view key) {
  return device_value_of(run_tool(ideviceinfo, device_value_args(device_id, domain, key)));
}

std::optional<std::uint64_t> parse_device_u64(std::string_view text) {
  text = trim(text);
  // One leading plus is dropped because from_chars does not accept it: "+42" gives 42, while
  // "++42" and "42 GB" are refused by the digit check below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text is all digits by now, so what can still fail is the range: 18446744073709551616, one
  // above the largest 64-bit value, gives nullopt.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> read_device_u64_value(const fs::path& ideviceinfo, std::string_view device_id,
                                                   std::string_view key) {
  auto text = read_device_value(ideviceinfo, device_id, "com.apple.disk_usage", key);
  if (!text) return std::nullopt;
  return parse_device_u64(*text);
}

// The thread takes over the descriptor and closes it, so the caller must not close or read it.
// Reading ends when every write end of the pipe is closed, which includes copies held by the
// tool's children.
PipeReader spawn_pipe_reader(int fd) {
  return std::async(std::launch::async, [fd] {
    std::string bytes;
    bool cut = false;
    char buffer[16 * 1024];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        bytes.append(buffer, static_cast<std::size_t>(got));
        // Dropped in large steps, so each byte is moved only a few times.
        if (bytes.size() > 2 * kBackupOutputTailBytes) {
          // Trimming waits until the text exceeds twice the tail size and then cuts it back to
          // one, so memory stays bounded however much the tool prints.
          bytes.erase(0, bytes.size() - kBackupOutputTailBytes);
          cut = true;
        }
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // end of the pipe, or a read error: what was read so far is the text
      }
    }
    ::close(fd);
    std::string_view kept = bytes;
    // The loop can leave up to twice the tail size, so the final cut to the limit happens here.
    if (kept.size() > kBackupOutputTailBytes) {
      kept.remove_prefix(kept.size() - kBackupOutputTailBytes);
      cut = true;
    }
    // A cut lands inside a line (perhaps inside a character): the text starts at the next whole
    // line, when there is one.
    if (cut) {
      if (const std::size_t line_end = kept.find('\n'); line_end != std::string_view::npos) {
        kept.remove_prefix(line_end + 1);
      }
    }
    return decode_tool_text(kept);
  });
}

// Blocks until the reader thread is done. The reader is emptied on both paths, so a second call
// returns an empty string, and an exception from the thread also becomes empty text instead of
// reaching the caller.
std::string join_pipe_reader(std::optional<PipeReader>& reader) {
  if (!reader || !reader->valid()) return {};
  try {
    std::string text = reader->get();
    reader.reset();
    return text;
  } catch (...) {
    reader.reset();
    return {};
  }
}

}  // namespace corvane::device_backup

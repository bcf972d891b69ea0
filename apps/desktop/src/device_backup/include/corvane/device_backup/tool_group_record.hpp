// The note a running backup tool leaves on disk, so that a later start can end it.
//
// The backup tool runs in a process group of its own and copies the phone for hours. When Corvane
// ends without stopping it (killed, crashed, cut off), the tool goes on as an orphan, still
// writing into the application-data folder and holding the phone's backup session. While the tool
// runs, its run folder holds a small record of its process group; the next start reads the record
// and ends the group, unless the record no longer names that same program: the group leader must
// have the recorded start time on the recorded boot, and the process that wrote the record must
// have ended (a Corvane still running owns its tool).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::device_backup {

// The record's file name inside a job's run folder.
inline constexpr const char* kToolGroupRecordName = "backup-tool-group";

struct ToolGroupRecord {
  pid_t group = 0;                 // the tool's process group (its own process id)
  std::uint64_t started = 0;       // the tool's start time, in clock ticks since boot
  std::string boot_id;             // the boot the times count from
  pid_t owner = 0;                 // the Corvane process that started the tool
  std::uint64_t owner_started = 0;  // and its start time
  std::filesystem::path job_log;   // the job's log, for the line of a later stop
};

// The start time of a running process in clock ticks since boot; none when it is gone.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);
// This boot's id (/proc/sys/kernel/random/boot_id), empty when unreadable.
std::string current_boot_id();

// Writes the record of the tool `group` started by this process (through a temporary file).
bool write_tool_group_record(const std::filesystem::path& file, pid_t group, const std::filesystem::path& job_log);
std::optional<ToolGroupRecord> read_tool_group_record(const std::filesystem::path& file);

enum class LeftoverTool {
  None,       // nothing of the recorded group runs (or the number now names another program)
  OwnerRuns,  // the process that started it still runs: it is not a leftover
  Stopped,    // the group was sent SIGKILL
};

// Ends the recorded group when it is a leftover. The record itself is left to the caller.
LeftoverTool stop_leftover_tool_group(const ToolGroupRecord& record);

}  // namespace corvane::device_backup

// One full backup of a USB-connected iPhone with idevicebackup2 into a throw-away folder tree:
// watched while it runs, reported on roughly every half second, stoppable at any moment, and
// afterwards either the backup folder it wrote or one sentence the user can act on.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/device_backup/error.hpp"
#include "corvane/device_backup/tools.hpp"

namespace corvane::device_backup {

struct BackupCaptureResult {
  std::filesystem::path backup_path;
  // The password of an encrypted backup. The run has no way to learn it and never fills it.
  std::optional<std::string> password;
};

// The running backup tool's process id, shared between the run and whoever may stop it.
//
// The id is published while the tool is unreaped and withdrawn before it is reaped; signalling
// happens under the same lock. A stop request that comes late therefore finds no id rather than
// an id the system may already have given to another program.
//
// With a record file set, the published tool's group is also noted on disk (tool_group_record.hpp)
// until it is withdrawn, so that a later start can end a tool this process could not stop.
class ToolProcessCell {
 public:
  void set_record_file(std::filesystem::path record_file, std::filesystem::path job_log);
  void publish(pid_t pid);
  void clear();
  pid_t current() const;
  // Sends `signal` to the published tool's whole process group; false when none is published.
  bool signal_group(int signal);

 private:
  mutable std::mutex mutex_;
  pid_t pid_ = 0;
  std::filesystem::path record_file_;
  std::filesystem::path job_log_;
};

struct BackupRunProgress {
  std::string_view stage;  // "backing_up"
  std::string_view label;  // "Backing up iPhone"
  double fraction = 0;
  std::string detail;
  std::uint64_t copied_bytes = 0;
  std::uint64_t file_count = 0;
};

using BackupProgressReporter = std::function<void(const BackupRunProgress&)>;

// <temporary home>/Library/Application Support/MobileSync/Backup
std::filesystem::path backup_root_for(const std::filesystem::path& temporary_home);

// Runs `idevicebackup2 -u <id> backup --full <backup root>` and waits for it without a time limit;
// the cancel flag stops it (its process group is killed) within a fraction of a second.
BackupResult<BackupCaptureResult> run_backup_to_temporary_home(
    const std::filesystem::path& temporary_home, std::string_view device_id,
    const std::optional<std::filesystem::path>& resource_dir, const std::shared_ptr<std::atomic<bool>>& cancel,
    const std::shared_ptr<ToolProcessCell>& tool_process, const BackupProgressReporter& report);

struct DirectoryStats {
  std::uint64_t total_bytes = 0;
  std::uint64_t file_count = 0;
};

// Regular files below the folder (links not followed, unreadable parts skipped); (0, 0) when missing.
DirectoryStats scan_directory_stats(const std::filesystem::path& folder);

// The progress record of the run for B bytes, F files after S whole seconds.
BackupRunProgress backup_progress_record(std::uint64_t bytes, std::uint64_t files, std::uint64_t seconds);

// The backup folder the tool wrote under the root: <root>/<id>, else the backup whose folder name
// or id equals the id (ASCII case ignored), else the only backup; NoSnapshot otherwise.
BackupResult<std::filesystem::path> locate_generated_backup(const std::filesystem::path& backup_root,
                                                            std::string_view device_id);

// One sentence for an unsuccessful run.
std::string format_backup_failure(const ToolOutput& output);

// The tool's own message: the last marked line ("ERROR:", "Backup Failed", "Backup Aborted",
// "Could not "), else the last line, without its "ERROR:" prefixes.
std::optional<std::string> extract_backup_tool_message(const ToolOutput& output);
// Only a marked line: what a run that ended well but wrote no backup said about it.
std::optional<std::string> extract_marked_backup_tool_message(const ToolOutput& output);

}  // namespace corvane::device_backup

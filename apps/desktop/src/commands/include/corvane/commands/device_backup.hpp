// Backing up a USB-connected iPhone from inside the application and importing the result at once:
// the device list, the start command and its background job (backup run, minimal snapshot, import,
// keeping the snapshot), the job's progress rows and event, and the stop logic behind the cancel
// command.
//
// One job at a time, in the process-wide slot ACTIVE_CONNECTED_BACKUP_JOB, and never beside a
// manual import: the job holds INGEST_IN_PROGRESS from the start command until its clean-up ends.
// Locks: the slot's mutex and each job's mutex are never held together, nor across a wait, a file
// operation or an event emission.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/commands/ingest.hpp"
#include "corvane/core/dispatcher.hpp"
#include "corvane/device_backup/backup_run.hpp"
#include "corvane/device_backup/device_status.hpp"

namespace corvane::commands {

inline constexpr std::string_view kDeviceBackupProgressEvent = "device-backup-progress";
inline constexpr std::string_view kStopTakingLongText =
    "Stopping the connected iPhone backup is taking longer than expected. Wait a moment and try again.";
inline constexpr std::string_view kDeviceBackupStoppedText = "Connected iPhone backup was stopped. Nothing was imported.";
inline constexpr std::string_view kBackupPasswordNeededText =
    "This iPhone encrypts its backups. Enter its backup password to back it up and import it.";
inline constexpr std::chrono::milliseconds kStopTimeLimit{std::chrono::seconds(20)};

// One progress record of a device-backup job.
struct DeviceBackupProgressRow {
  std::string device_id;
  std::string device_name;
  std::string stage;
  std::string label;
  double progress = 0;
  std::optional<std::string> detail;
  std::optional<std::uint64_t> approx_total_bytes;
  std::optional<std::uint64_t> copied_bytes;
  std::optional<std::uint64_t> file_count;
  std::uint64_t updated_at_ms = 0;
  std::string status = "running";  // running, completed, cancelled or failed
  std::optional<std::string> error;
  std::optional<IngestSummaryRow> summary;
};

Json to_json(const DeviceBackupProgressRow& row);
// The ConnectedBackupDeviceRow of one inspected device.
Json connected_backup_device_row(const device_backup::ConnectedBackupDevice& device);

// Set once, when the job has finished everything, the busy flag included.
class JobCompletion {
 public:
  void mark_done();
  // True once done; false when the time ran out first.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

// What the job shares with its steps and with the cancel command. Each part is shared on its own,
// so a step holds only what it needs.
struct ConnectedBackupControl {
  std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<device_backup::ToolProcessCell> backup_process = std::make_shared<device_backup::ToolProcessCell>();
  std::shared_ptr<JobCompletion> completion = std::make_shared<JobCompletion>();
};

struct ConnectedBackupJob {
  std::mutex mutex;
  DeviceBackupProgressRow last_progress;  // its status is the job's status
  ConnectedBackupControl control;
};

// The slot ACTIVE_CONNECTED_BACKUP_JOB.
std::shared_ptr<ConnectedBackupJob> active_connected_backup_job();
void set_active_connected_backup_job(std::shared_ptr<ConnectedBackupJob> job);
// Empties the slot when it still holds `job`.
void clear_active_connected_backup_job(const std::shared_ptr<ConnectedBackupJob>& job);

// Stores a running record in the active job (stamped now) and emits the stored copy.
void emit_device_backup_progress(app::AppHandle& app, DeviceBackupProgressRow record);

// The stop logic of the cancel command: false when no job is running; true once the job asked to
// stop has finished; the time-limit text when it has not finished within `limit` (the request
// stays in force). Signals the backup tool's process group directly, never a bare process id.
std::expected<bool, std::string> stop_connected_backup_job(std::chrono::milliseconds limit = kStopTimeLimit);

// Every way out of the program: the running job is asked to stop and its backup tool's process
// group is killed at once (never left copying the phone as an orphan); then waits up to `limit`
// for the job to finish. Without a job it does nothing.
void stop_connected_backup_for_exit(std::chrono::milliseconds limit);

// Start-up: ends the backup tools that earlier runs of the program recorded and left running
// (tool_group_record.hpp), before anything removes their run folders. Answers how many it ended.
std::size_t stop_leftover_device_backup_tools(const std::filesystem::path& app_data_dir);

// Removes every folder under backup-runs/ and every managed-backups/pending-* folder left by a job
// that did not finish, logging each removal; a recorded leftover tool is ended first, and the run
// folder of a program that still runs is kept. Never fails.
void cleanup_stale_connected_backup_state(const std::filesystem::path& app_data_dir,
                                          const std::filesystem::path& job_log);

// Keeps the new import's snapshot: renames `pending` to managed-backups/<import id> and points the
// import at it; then, when asked, deletes the older imports of the backup id with their folders.
// When keeping fails the new import is deleted with its folders and the older imports stay as
// they were. Answers the kept folder, or the failing step's text.
std::expected<std::filesystem::path, std::string> keep_device_snapshot(
    const app::AppHandle& app, const std::filesystem::path& app_data_dir, const std::filesystem::path& pending,
    const IngestSummaryRow& summary, const std::string& backup_id, bool replace_existing_imports,
    const std::filesystem::path& job_log);

app::CommandResult list_connected_backup_devices_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult start_connected_device_backup_import_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult current_connected_device_backup_progress_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult cancel_connected_device_backup_import_command(app::AppHandle& app, const app::CommandArgs& args);

}  // namespace corvane::commands

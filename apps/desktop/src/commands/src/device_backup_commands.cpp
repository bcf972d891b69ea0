// The four commands of the device backup.
#include <signal.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "corvane/commands/device_backup.hpp"
#include "corvane/common/clock.hpp"
#include "corvane/common/text.hpp"
#include "corvane/core/library_key.hpp"
#include "corvane/device_backup/snapshot.hpp"
#include "device_backup_job.hpp"

namespace corvane::commands {

namespace fs = std::filesystem;

namespace {

template <class T>
std::optional<T> value_or_absent(const std::expected<T, std::string>& result) {
  return result ? std::optional<T>(*result) : std::nullopt;
}

}  // namespace

app::CommandResult list_connected_backup_devices_command(app::AppHandle& app, const app::CommandArgs&) {
  auto devices = device_backup::list_connected_backup_devices(value_or_absent(app.resource_dir()),
                                                              value_or_absent(app.app_data_dir()));
  if (!devices) return std::unexpected(devices.error().display());
  Json rows = Json::array();
  for (const auto& device : *devices) rows.push_back(connected_backup_device_row(device));
  return rows;
}

app::CommandResult current_connected_device_backup_progress_command(app::AppHandle&, const app::CommandArgs&) {
  auto job = active_connected_backup_job();
  if (!job) return Json();
  DeviceBackupProgressRow copy;
  {
    std::lock_guard lock(job->mutex);
    copy = job->last_progress;
  }
  return to_json(copy);
}

std::expected<bool, std::string> stop_connected_backup_job(std::chrono::milliseconds limit) {
  auto job = active_connected_backup_job();
  if (!job) return false;
  ConnectedBackupControl control;
  {
    std::lock_guard lock(job->mutex);
    if (job->last_progress.status != "running") return false;
    control = job->control;
  }
  control.cancel_requested->store(true);
  control.backup_process->signal_group(SIGTERM);
  // The wait is for this job's own end, not for the busy flag, which a later import may hold.
  if (control.completion->wait_for(limit)) return true;
  return std::unexpected(std::string(kStopTakingLongText));
}

void stop_connected_backup_for_exit(std::chrono::milliseconds limit) {
  auto job = active_connected_backup_job();
  if (!job) return;
  job->control.cancel_requested->store(true);
  // No time for the tool to wind down: the program is going, and the job reaps what it kills.
  job->control.backup_process->signal_group(SIGKILL);
  (void)job->control.completion->wait_for(limit);
}

app::CommandResult cancel_connected_device_backup_import_command(app::AppHandle&, const app::CommandArgs&) {
  auto stopped = stop_connected_backup_job();
  if (!stopped) return std::unexpected(stopped.error());
  return Json(*stopped);
}

app::CommandResult start_connected_device_backup_import_command(app::AppHandle& app, const app::CommandArgs& args) {
  const std::string device_id = args.string("deviceId");
  const std::optional<std::string> requested_name = args.optional_string("deviceName");
  const bool retain_media = args.optional_boolean("retainMedia").value_or(true);
  const bool include_video = args.optional_boolean("includeVideoAttachments").value_or(false);
  const bool replace_existing = args.optional_boolean("replaceExistingImports").value_or(false);
  std::optional<std::string> password = args.optional_string("backupPassword");
  if (password && trim(*password).empty()) password.reset();

  // Every refusal below drops the hold, which clears the flag again.
  auto hold = IngestFlagHold::try_take();
  if (!hold) return std::unexpected(std::string(kIngestBusyText));
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  std::string name(requested_name ? trim(*requested_name) : std::string_view());
  if (name.empty()) name = device_backup::kDefaultDeviceName;
  const std::optional<fs::path> resource_dir = value_or_absent(app.resource_dir());

  DeviceBackupProgressRow first;
  first.device_id = device_id;
  first.device_name = name;
  first.stage = "starting";
  first.label = "Starting backup";
  first.progress = 0.02;
  first.detail = "Creating a temporary backup workspace and starting the iPhone backup.";
  first.status = "running";

  // The job is in the slot while the device is inspected, so that a cancel arriving meanwhile finds
  // it: the job then starts with its stop request in force and ends cancelled before any tool
  // runs. A refusal takes it out again and counts as its end for whoever waits to see it stop.
  auto job = std::make_shared<ConnectedBackupJob>();
  job->last_progress = first;
  set_active_connected_backup_job(job);
  auto refuse = [&job](std::string text) -> app::CommandResult {
    clear_active_connected_backup_job(job);
    job->control.completion->mark_done();
    return std::unexpected(std::move(text));
  };

  auto device = device_backup::inspect_connected_backup_device(resource_dir, *app_data, device_id);
  if (!device) return refuse(device.error().display());
  if (!device->ready_for_backup) {
    return refuse(device->status_detail.empty() ? std::string("This iPhone is not ready for backup yet.")
                                                : device->status_detail);
  }
  // Without its password the encrypted backup of such a phone could not be imported: ask first,
  // not after hours of copying.
  if (device->encrypts_backups && !password) return refuse(std::string(kBackupPasswordNeededText));
  if (!trim(device->device_name).empty()) name = device->device_name;

  const std::int64_t started_ms = current_time_ms();
  const std::string job_id = app::random_uuid_v4();
  DeviceBackupJobInputs inputs;
  inputs.device_id = device_id;
  inputs.display_name = name;
  inputs.retain_media = retain_media;
  inputs.include_video_attachments = include_video;
  inputs.replace_existing_imports = replace_existing;
  inputs.password = std::move(password);
  inputs.app_data = *app_data;
  inputs.resource_dir = resource_dir;
  inputs.job_log = *app_data / "logs" / fmt::format("device-backup-{}.log", started_ms);
  inputs.run_root = *app_data / "backup-runs" / job_id;
  inputs.home = inputs.run_root / "home";
  inputs.pending = device_backup::pending_snapshot_root(*app_data, job_id);
  inputs.approx_total_bytes = device->storage.approximate_backup_bytes;

  first.device_name = name;
  first.approx_total_bytes = inputs.approx_total_bytes;
  first.updated_at_ms = static_cast<std::uint64_t>(current_time_ms());
  {
    std::lock_guard lock(job->mutex);
    job->last_progress = first;
  }
  inputs.job = job;
  // The job runs on a thread of its own; from here on the busy flag belongs to it.
  try {
    std::thread([&app, inputs = std::move(inputs), flag = std::move(*hold)]() mutable {
      run_connected_device_backup_job(app, std::move(inputs), std::move(flag));
    }).detach();
  } catch (const std::system_error& error) {
    // No thread, no job: the flag went with the task that never started.
    return refuse(fmt::format("the backup could not be started: {}", error.what()));
  }
  return to_json(first);
}

}  // namespace corvane::commands

// The job task of the device backup, started detached by the start command.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "corvane/commands/device_backup.hpp"

namespace corvane::commands {

// What the start command fixes for the job.
struct DeviceBackupJobInputs {
  std::string device_id;  // as the interface sent it (and checked to be a UDID)
  std::string display_name;
  bool retain_media = true;
  bool include_video_attachments = false;
  bool replace_existing_imports = false;
  // The backup password of a phone that encrypts its backups; never logged, never stored.
  std::optional<std::string> password;
  std::filesystem::path app_data;
  std::optional<std::filesystem::path> resource_dir;
  std::filesystem::path job_log;
  std::filesystem::path run_root;
  std::filesystem::path home;
  std::filesystem::path pending;
  std::optional<std::uint64_t> approx_total_bytes;
  std::shared_ptr<ConnectedBackupJob> job;
};

// Runs the job to its end on the calling thread, then releases the busy flag and marks the job done.
void run_connected_device_backup_job(app::AppHandle& app, DeviceBackupJobInputs inputs, IngestFlagHold hold);

}  // namespace corvane::commands

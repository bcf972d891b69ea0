// The device-backup job: backup run, minimal snapshot, import and keeping the snapshot, with one
// final record, the clean-up of its folders and the release of the busy flag, in that order.
#include "device_backup_job.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "corvane/backup_probe/discovery.hpp"
#include "corvane/backup_probe/manifest_lookup.hpp"
#include "corvane/common/clock.hpp"
#include "corvane/common/private_files.hpp"
#include "corvane/common/text.hpp"
#include "corvane/core/library_key.hpp"
#include "corvane/device_backup/snapshot.hpp"
#include "corvane/device_backup/tool_group_record.hpp"
#include "corvane/store/imports.hpp"
#include "corvane/support_logs/panic_hook.hpp"
#include "corvane/support_logs/text_log.hpp"

namespace corvane::commands {

namespace fs = std::filesystem;
using support_logs::append_log_line;

namespace {

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// An import id names one folder: one path component, never "." or "..".
bool is_folder_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// The imported sms.db's place in the kept snapshot: the same file below `kept` as below `pending`.
// The manifest of an encrypted snapshot cannot be read without its password, so the import's own
// record of the file is carried over rather than looked up again.
std::optional<fs::path> kept_sms_db_path(const fs::path& pending, const fs::path& kept, const std::string& imported) {
  if (imported.empty()) return std::nullopt;
  const fs::path relative = fs::path(imported).lexically_relative(pending);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(kept / relative, error))) return std::nullopt;
  return kept / relative;
}

std::string describe_failure(std::exception_ptr failure) {
  support_logs::report_panic(failure);
  return fmt::format("the step stopped unexpectedly: {}", support_logs::describe_exception(failure));
}

class JobRunner {
 public:
  JobRunner(app::AppHandle& app, DeviceBackupJobInputs& inputs) : app_(app), in_(inputs) {}

  DeviceBackupProgressRow record(std::string_view stage, std::string_view label, double progress,
                                 std::optional<std::string> detail) const {
    DeviceBackupProgressRow row;
    row.device_id = in_.device_id;
    row.device_name = in_.display_name;
    row.stage = std::string(stage);
    row.label = std::string(label);
    row.progress = progress;
    row.detail = std::move(detail);
    row.approx_total_bytes = in_.approx_total_bytes;
    return row;
  }

  void emit(std::string_view stage, std::string_view label, double progress, std::string_view detail) {
    emit_device_backup_progress(app_, record(stage, label, progress, std::string(detail)));
  }

  // Every failure of the job leaves its line in the job's log.
  std::unexpected<std::string> fail(std::string_view line, std::string text) {
    append_log_line(in_.job_log, fmt::format(fmt::runtime(line), text));
    return std::unexpected(std::move(text));
  }

  std::expected<IngestSummaryRow, std::string> body() {
    const ConnectedBackupControl& control = in_.job->control;
    append_log_line(in_.job_log, fmt::format("Starting connected-device backup import for device_id={} retain_media={} "
                                             "include_video_attachments={}",
                                             in_.device_id, bool_text(in_.retain_media),
                                             bool_text(in_.include_video_attachments)));
    cleanup_stale_connected_backup_state(in_.app_data, in_.job_log);
    // The tool's process group is noted in the run folder while it runs, for a start after a crash.
    control.backup_process->set_record_file(in_.run_root / device_backup::kToolGroupRecordName, in_.job_log);
    emit("starting", "Starting backup", 0.02,
         "Creating an isolated temporary backup workspace and starting the iPhone backup.");

    std::optional<device_backup::BackupResult<device_backup::BackupCaptureResult>> captured;
    try {
      captured = device_backup::run_backup_to_temporary_home(
          in_.home, in_.device_id, in_.resource_dir, control.cancel_requested, control.backup_process,
          [this](const device_backup::BackupRunProgress& progress) {
            DeviceBackupProgressRow row = record(progress.stage, progress.label, progress.fraction, progress.detail);
            row.copied_bytes = progress.copied_bytes;
            row.file_count = progress.file_count;
            emit_device_backup_progress(app_, std::move(row));
          });
    } catch (...) {
      return fail("Connected-device backup task join failed: {}", describe_failure(std::current_exception()));
    }
    if (!*captured) return fail("Connected-device backup failed: {}", captured->error().display());
    const device_backup::BackupCaptureResult& capture = **captured;
    const std::optional<std::string>& password = in_.password ? in_.password : capture.password;
    append_log_line(in_.job_log, fmt::format("Temporary backup finished at {}", display_path(capture.backup_path)));
    emit("backup_complete", "Backup captured", 0.72, "Preparing the minimal import snapshot.");

    constexpr std::string_view kReadFailed = "Reading the connected-device backup failed: {}";
    auto candidate = backup_probe::build_candidate(capture.backup_path);
    if (!candidate) return fail(kReadFailed, candidate.error().display());
    if (!*candidate) {
      return fail(kReadFailed,
                  fmt::format("The backup completed but Corvane could not read {}.", display_path(capture.backup_path)));
    }
    const std::string backup_id = (*candidate)->id;
    emit("retaining_snapshot", "Saving only required files", 0.78,
         "Keeping sms.db, address book files, and any message-linked media you asked to retain.");

    try {
      auto built =
          device_backup::build_minimal_snapshot(capture.backup_path, in_.pending, in_.retain_media,
                                                in_.include_video_attachments, password, control.cancel_requested);
      if (!built && built.error().kind == device_backup::MacosBackupError::Kind::WrongPassword) {
        // Hours of copying are not thrown away for a mistyped password: the backup stays where the
        // Backups view finds it, and its import is retried there with the right one.
        if (auto kept = keep_backup_for_retry(capture.backup_path); !kept) {
          return fail("Connected-device snapshot failed: {}", kept.error());
        }
      }
      if (!built) return fail("Connected-device snapshot failed: {}", built.error().display());
    } catch (...) {
      return fail("Connected-device snapshot failed: {}", describe_failure(std::current_exception()));
    }
    emit("importing", "Importing messages", 0.84, "Writing messages into the local Corvane database.");

    // The older imports of this backup go only once the new snapshot is kept (keep_device_snapshot),
    // so the driver is not asked to replace them.
    IngestDriverRequest request{
        .backup_path = in_.pending.string(),
        .backup_id = backup_id,
        .password = password,
        .retain_media = in_.retain_media,
        .include_video_attachments = in_.include_video_attachments,
        .replace_existing_imports = false,
    };
    const sms_ingest::ProgressCallback device_ingest_progress_callback =
        [this](const sms_ingest::IngestProgress& progress) {
          emit_device_backup_progress(
              app_, record(progress.stage, progress.label, 0.85 + 0.15 * progress.fraction, progress.detail));
        };
    auto summary =
        ingest_backup_to_store_inner(app_, request, control.cancel_requested, device_ingest_progress_callback);
    if (!summary) return fail("Connected-device import failed: {}", summary.error());

    auto kept = keep_device_snapshot(app_, in_.app_data, in_.pending, *summary, backup_id,
                                     in_.replace_existing_imports, in_.job_log);
    if (!kept) return fail("Keeping the connected-device snapshot failed: {}", kept.error());
    append_log_line(in_.job_log, fmt::format("Connected-device import complete: import_id={} managed_snapshot={}",
                                             summary->import_id, display_path(*kept)));
    return *summary;
  }

  // Moves the encrypted backup the tool wrote to kept-device-backups/<its folder name>, replacing an
  // earlier kept backup of the same phone.
  std::expected<void, std::string> keep_backup_for_retry(const fs::path& backup) {
    const std::string name = backup.filename().string();
    if (!is_folder_name(name)) return std::unexpected(fmt::format("invalid backup folder: {}", name));
    const fs::path root = device_backup::kept_device_backups_root(in_.app_data);
    if (auto created = create_private_directories(root); !created) {
      return std::unexpected(fmt::format("filesystem error: {}", created.error().message()));
    }
    const fs::path destination = root / name;
    std::error_code error;
    fs::remove_all(destination, error);
    if (!error) fs::rename(backup, destination, error);
    if (error) return std::unexpected(fmt::format("filesystem error: {}", error.message()));
    append_log_line(in_.job_log, fmt::format("Kept the encrypted backup for a retry at {}", display_path(destination)));
    return {};
  }

  // The final record: the completion update, or the stop update as cancelled or failed.
  bool finish_record(const std::expected<IngestSummaryRow, std::string>& outcome) {
    bool completed = outcome.has_value();
    Json payload;
    {
      std::lock_guard lock(in_.job->mutex);
      DeviceBackupProgressRow& row = in_.job->last_progress;
      if (completed) {
        row.stage = "completed";
        row.label = "Import complete";
        row.detail = "Messages are ready to browse.";
        row.progress = 1.0;
        row.status = "completed";
        row.error.reset();
        row.summary = *outcome;
      } else {
        const std::string lowered = ascii_lower(outcome.error());
        const bool cancelled = in_.job->control.cancel_requested->load() ||
                               lowered.find("backup was cancelled") != std::string::npos ||
                               lowered.find("backup was canceled") != std::string::npos ||
                               lowered.find("ingest was cancelled") != std::string::npos ||
                               lowered.find("ingest was canceled") != std::string::npos;
        row.stage = cancelled ? "cancelled" : "failed";
        row.label = cancelled ? "Backup stopped" : "Backup failed";
        row.detail = cancelled ? std::string(kDeviceBackupStoppedText) : outcome.error();
        row.status = cancelled ? "cancelled" : "failed";
        row.error = cancelled ? std::nullopt : std::optional<std::string>(outcome.error());
        row.summary.reset();
      }
      row.updated_at_ms = static_cast<std::uint64_t>(current_time_ms());
      payload = to_json(row);
    }
    try {
      app_.emit(kDeviceBackupProgressEvent, payload);
    } catch (...) {
    }
    return completed;
  }

  void remove_folder(const fs::path& folder, std::string_view warning) {
    std::error_code error;
    fs::remove_all(folder, error);
    if (error && error != std::errc::no_such_file_or_directory) {
      append_log_line(in_.job_log, fmt::format(fmt::runtime(warning), display_path(folder), error.message()));
    }
  }

 private:
  static std::string ascii_lower(std::string_view text) { return device_backup::ascii_lower(text); }
  app::AppHandle& app_;
  DeviceBackupJobInputs& in_;
};

// Ends the tool a run folder's record names, when it is a leftover, and removes the record unless
// its owner still runs. A stop is logged in the log of the job that started the tool (when that
// log is one of ours) and on standard error.
device_backup::LeftoverTool stop_leftover_tool_of(const fs::path& app_data_dir, const fs::path& run_folder) {
  const fs::path record_file = run_folder / device_backup::kToolGroupRecordName;
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(record_file, error))) return device_backup::LeftoverTool::None;
  const auto record = device_backup::read_tool_group_record(record_file);
  const auto outcome = record ? device_backup::stop_leftover_tool_group(*record) : device_backup::LeftoverTool::None;
  if (outcome == device_backup::LeftoverTool::OwnerRuns) return outcome;
  if (outcome == device_backup::LeftoverTool::Stopped) {
    const std::string line = fmt::format(
        "Stopped the iPhone backup tool that an earlier run of Corvane left running (process group {})",
        record->group);
    if (record->job_log.parent_path() == app_data_dir / "logs") append_log_line(record->job_log, line);
    std::fprintf(stderr, "corvane: %s\n", line.c_str());
  }
  fs::remove(record_file, error);
  return outcome;
}

}  // namespace

std::size_t stop_leftover_device_backup_tools(const fs::path& app_data_dir) {
  std::size_t stopped = 0;
  std::error_code error;
  fs::directory_iterator entries(app_data_dir / "backup-runs", error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    std::error_code type_error;
    if (!fs::is_directory(entries->symlink_status(type_error)) || type_error) continue;
    if (stop_leftover_tool_of(app_data_dir, entries->path()) == device_backup::LeftoverTool::Stopped) ++stopped;
  }
  return stopped;
}

void cleanup_stale_connected_backup_state(const fs::path& app_data_dir, const fs::path& job_log) {
  struct Sweep {
    std::string_view folder;
    bool pending_only;
    std::string_view removed;
    std::string_view warning;
  };
  const Sweep sweeps[] = {
      {"backup-runs", false, "Removed stale connected-backup run {}",
       "warning: could not remove stale connected-backup run {}: {}"},
      {"managed-backups", true, "Removed stale pending snapshot {}",
       "warning: could not remove stale pending snapshot {}: {}"},
  };
  for (const Sweep& sweep : sweeps) {
    std::error_code error;
    fs::directory_iterator entries(app_data_dir / sweep.folder, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
      std::error_code type_error;
      // Links are not followed: only real folders of ours are removed.
      if (!fs::is_directory(entries->symlink_status(type_error)) || type_error) continue;
      const std::string name = entries->path().filename().string();
      if (sweep.pending_only && (!is_valid_utf8(name) || !name.starts_with("pending-"))) continue;
      // A tool still copying into the folder is ended first; a run of a Corvane that still runs is
      // not stale at all.
      if (!sweep.pending_only && stop_leftover_tool_of(app_data_dir, entries->path()) == device_backup::LeftoverTool::OwnerRuns) {
        continue;
      }
      std::error_code remove_error;
      fs::remove_all(entries->path(), remove_error);
      if (remove_error) {
        append_log_line(job_log, fmt::format(fmt::runtime(sweep.warning), display_path(entries->path()),
                                             remove_error.message()));
      } else {
        append_log_line(job_log, fmt::format(fmt::runtime(sweep.removed), display_path(entries->path())));
      }
    }
  }
}

std::expected<fs::path, std::string> keep_device_snapshot(const app::AppHandle& app, const fs::path& app_data_dir,
                                                          const fs::path& pending, const IngestSummaryRow& summary,
                                                          const std::string& backup_id, bool replace_existing_imports,
                                                          const fs::path& job_log) {
  const std::string& import_id = summary.import_id;
  // Until it is kept, a failure takes the new import away again: the job reports a failure, so it
  // must not leave a half-kept import behind, and older imports are only touched after this.
  auto discard_new_import = [&](std::string text) -> std::expected<fs::path, std::string> {
    if (auto library = app::open_existing_local_library(app); library && *library) {
      if (auto deleted = store::delete_import_by_id(**library, import_id); !deleted) {
        append_log_line(job_log, fmt::format("warning: could not delete import {}: {}", import_id,
                                             deleted.error().display()));
      }
    }
    if (is_folder_name(import_id)) {
      const std::string ids[] = {import_id};
      if (auto removed = remove_import_artifacts(app_data_dir, ids); !removed) {
        append_log_line(job_log,
                        fmt::format("warning: could not remove the folders of import {}: {}", import_id, removed.error()));
      }
    }
    return std::unexpected(std::move(text));
  };

  if (!is_folder_name(import_id)) return discard_new_import(fmt::format("invalid import id: {}", import_id));
  const fs::path final_folder = app_data_dir / "managed-backups" / import_id;
  std::error_code error;
  fs::create_directories(final_folder.parent_path(), error);
  if (error) return discard_new_import(fmt::format("filesystem error: {}", error.message()));
  fs::remove_all(final_folder, error);
  if (error) return discard_new_import(fmt::format("filesystem error: {}", error.message()));
  fs::rename(pending, final_folder, error);
  if (error) return discard_new_import(fmt::format("filesystem error: {}", error.message()));
  fs::path sms_db_path;
  if (auto located = kept_sms_db_path(pending, final_folder, summary.source_sms_db_path)) {
    sms_db_path = *located;
  } else {
    auto sms = backup_probe::resolve_sms_db_from_manifest(final_folder, final_folder / "Manifest.db");
    if (!sms) return discard_new_import(sms.error().display());
    sms_db_path = sms->sms_db_path;
  }
  auto library = app::open_existing_local_library(app);
  if (!library) return discard_new_import(library.error());
  if (*library) {
    auto updated =
        store::update_import_source_paths(**library, import_id, final_folder.string(),
                                          (final_folder / "Manifest.db").string(), sms_db_path.string(), backup_id);
    if (!updated) return discard_new_import(updated.error().display());
  }

  if (replace_existing_imports && *library && !backup_id.empty()) {
    // The new import is complete and kept; failing to remove the older ones leaves duplicates,
    // never a loss, so it is logged and the job still completes.
    auto deleted = store::delete_other_imports_for_backup_id(**library, backup_id, import_id);
    if (!deleted) {
      append_log_line(job_log, fmt::format("warning: could not remove older imports for backup_id={}: {}", backup_id,
                                           deleted.error().display()));
    } else {
      if (auto removed = remove_import_artifacts(app_data_dir, *deleted); !removed) {
        append_log_line(job_log, fmt::format("warning: could not remove the folders of older imports: {}",
                                             removed.error()));
      }
      if (!deleted->empty()) {
        append_log_line(job_log, fmt::format("Removed {} older import snapshot(s) for backup_id={}", deleted->size(),
                                             backup_id));
      }
    }
  }
  return final_folder;
}

void run_connected_device_backup_job(app::AppHandle& app, DeviceBackupJobInputs inputs, IngestFlagHold hold) {
  const std::shared_ptr<ConnectedBackupJob> job = inputs.job;
  const std::shared_ptr<JobCompletion> completion = job->control.completion;
  {
    JobRunner runner(app, inputs);
    std::expected<IngestSummaryRow, std::string> outcome = std::unexpected(std::string());
    try {
      outcome = runner.body();
    } catch (...) {
      outcome = runner.fail("Connected-device backup import failed: {}", describe_failure(std::current_exception()));
    }
    job->control.backup_process->clear();
    const bool completed = runner.finish_record(outcome);
    runner.remove_folder(inputs.run_root, "warning: could not remove temporary run root {}: {}");
    if (!completed) runner.remove_folder(inputs.pending, "warning: could not remove pending snapshot {}: {}");
    clear_active_connected_backup_job(job);
  }
  // The busy flag goes last: whoever sees it clear finds the final record sent, the folders gone
  // and the slot empty.
  { IngestFlagHold released = std::move(hold); }
  completion->mark_done();
}

}  // namespace corvane::commands

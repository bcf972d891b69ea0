// The rows of the device backup, the job slot and the running-record emitter.
#include <algorithm>

#include "corvane/commands/device_backup.hpp"
#include "corvane/common/clock.hpp"

namespace corvane::commands {

namespace {

// The slot: a mutex around at most one job, created on first use.
struct JobSlot {
  std::mutex mutex;
  std::shared_ptr<ConnectedBackupJob> job;
};

// The function-local static is built once on the first call, even when threads race for it, and
// the three slot functions below share it through this accessor.
JobSlot& slot() {
  static JobSlot instance;
  return instance;
}

}  // namespace

Json to_json(const DeviceBackupProgressRow& row) {
  Json out = Json::object();
  out["deviceId"] = row.device_id;
  out["deviceName"] = row.device_name;
  out["stage"] = row.stage;
  out["label"] = row.label;
  out["progress"] = row.progress;
  out["detail"] = optional_json(row.detail);
  out["approxTotalBytes"] = optional_json(row.approx_total_bytes);
  out["copiedBytes"] = optional_json(row.copied_bytes);
  out["fileCount"] = optional_json(row.file_count);
  out["updatedAtMs"] = row.updated_at_ms;
  out["status"] = row.status;
  out["error"] = optional_json(row.error);
  // A row without a summary still carries the key, with an empty Json value, so the object has the
  // same keys at each stage of the job.
  out["summary"] = row.summary ? to_json(*row.summary) : Json();
  return out;
}

Json connected_backup_device_row(const device_backup::ConnectedBackupDevice& device) {
  Json out = Json::object();
  out["deviceId"] = device.device_id;
  out["deviceName"] = device.device_name;
  out["productName"] = optional_json(device.product_type);
  out["deviceStorageUsedBytes"] = optional_json(device.storage.device_storage_used_bytes);
  out["deviceStorageTotalBytes"] = optional_json(device.storage.device_storage_total_bytes);
  out["approximateBackupBytes"] = optional_json(device.storage.approximate_backup_bytes);
  out["requiredLocalSpaceBytes"] = optional_json(device.storage.required_local_space_bytes);
  out["availableLocalSpaceBytes"] = optional_json(device.storage.available_local_space_bytes);
  out["connectionKind"] = device.connection_kind;
  out["statusCode"] = device.status_code;
  out["statusLabel"] = device.status_label;
  out["statusDetail"] = device.status_detail.empty() ? Json() : Json(device.status_detail);
  out["readyForBackup"] = device.ready_for_backup;
  out["locked"] = device.locked;
  out["encryptsBackups"] = device.encrypts_backups;
  return out;
}

// The flag is set under the mutex so that a waiter cannot test it, find it false and then miss the
// notification before it sleeps. The job calls this as its last step, after the busy flag is
// released.
void JobCompletion::mark_done() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
}

// Returns true at once when the job is already done, and false when the limit passes first. The
// predicate also absorbs spurious wake-ups.
bool JobCompletion::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return done_; });
}

std::shared_ptr<ConnectedBackupJob> active_connected_backup_job() {
  std::lock_guard lock(slot().mutex);
  return slot().job;
}

void set_active_connected_backup_job(std::shared_ptr<ConnectedBackupJob> job) {
  // Declared outside the locked block so that the previous job, if this was its last owner, is
  // destroyed after the slot's mutex is free.
  std::shared_ptr<ConnectedBackupJob> released;
  {
    std::lock_guard lock(slot().mutex);
    released = std::exchange(slot().job, std::move(job));
  }
}

void clear_active_connected_backup_job(const std::shared_ptr<ConnectedBackupJob>& job) {
  std::shared_ptr<ConnectedBackupJob> released;
  std::lock_guard lock(slot().mutex);
  // A job clears the slot only while it is still the one held there, so a late call cannot drop a
  // newer job.
  if (slot().job == job) released = std::exchange(slot().job, nullptr);
}

void emit_device_backup_progress(app::AppHandle& app, DeviceBackupProgressRow record) {
  record.status = "running";
  record.error.reset();
  record.summary.reset();
  record.updated_at_ms = static_cast<std::uint64_t>(current_time_ms());
  Json payload;
  // The returned shared pointer keeps the job alive even if the slot is emptied meanwhile. The
  // slot's mutex is already free again when the job's own mutex is taken, so the two are not held
  // together here.
  if (auto job = active_connected_backup_job()) {
    std::lock_guard lock(job->mutex);
    job->last_progress = std::move(record);
    job->last_progress.updated_at_ms = static_cast<std::uint64_t>(current_time_ms());
    payload = to_json(job->last_progress);
  } else {
    payload = to_json(record);
  }
  try {
    app.emit(kDeviceBackupProgressEvent, payload);
  } catch (...) {
    // A record that cannot be delivered is dropped; the slot still holds it.
  }
}

}  // namespace corvane::commands

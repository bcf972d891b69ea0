// Importing a backup into the library: one import at a time (the process-wide INGEST_IN_PROGRESS
// flag, shared with the device-backup job), a text log per run (logs/ingest-<ms>.log), progress to
// the window as `ingest-progress`, and the optional removal of older imports of the same backup.
//
// The backup password is handed to the import and nowhere else: logs only say whether one was given.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/core/dispatcher.hpp"
#include "corvane/sms_ingest/progress.hpp"
#include "corvane/sms_ingest/summary.hpp"
#include "corvane/store/library_file.hpp"

namespace corvane::commands {

// True while an import (manual or device-driven) writes into the library.
inline std::atomic<bool> INGEST_IN_PROGRESS{false};

inline constexpr std::string_view kIngestBusyText =
    "Another import is already in progress. Wait for it to finish before importing messages from another backup.";
inline constexpr std::string_view kIngestProgressEvent = "ingest-progress";

// Holds INGEST_IN_PROGRESS from a successful take until it is dropped, on every way out.
class IngestFlagHold {
 public:
  // Nothing when another import holds the flag (which is then left as it is).
  static std::optional<IngestFlagHold> try_take();
  IngestFlagHold(IngestFlagHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  IngestFlagHold& operator=(IngestFlagHold&&) = delete;
  IngestFlagHold(const IngestFlagHold&) = delete;
  ~IngestFlagHold();

 private:
  IngestFlagHold() : held_(true) {}
  bool held_;
};

struct IngestDriverRequest {
  std::string backup_path;  // used as given
  std::optional<std::string> backup_id;
  std::optional<std::string> password;
  bool retain_media = true;
  bool include_video_attachments = false;
  bool replace_existing_imports = false;
};

// The answer of an import.
struct IngestSummaryRow {
  std::string import_id;
  std::string library_db_path;
  std::string source_sms_db_path;
  std::uint64_t source_sms_db_size_bytes = 0;
  std::string source_schema_variant;
  std::uint64_t message_count = 0;
  std::uint64_t chat_count = 0;
  std::uint64_t handle_count = 0;
  std::uint64_t chatless_message_count = 0;  // messages no conversation holds (in message_count)
  std::int64_t imported_at_ms = 0;
};

Json to_json(const IngestSummaryRow& row);
IngestSummaryRow ingest_summary_row(const sms_ingest::IngestSummary& summary);

// The IngestProgressRow payload of `ingest-progress`.
Json ingest_progress_row(std::string_view backup_path, const sms_ingest::IngestProgress& progress);

// The import itself, shared with the device-backup job; the caller holds INGEST_IN_PROGRESS. A
// cancel flag that is absent is one that is never set.
std::expected<IngestSummaryRow, std::string> ingest_backup_to_store_inner(const app::AppHandle& app,
                                                                          const IngestDriverRequest& request,
                                                                          sms_ingest::CancelFlag cancel,
                                                                          const sms_ingest::ProgressCallback& progress);

// Whether remove_import_artifacts takes a device import's kept snapshot (managed-backups/<id>)
// too. The snapshot can be the only copy of that backup: deleting an import at the user's request
// keeps it unless the user said otherwise.
enum class DeviceSnapshot { Remove, Keep };

// Removes retained-media/<id>, contact-avatars/<id> and, unless told to keep it,
// managed-backups/<id> of each import, skipping folders that do not exist; the first other failure
// stops it with the system's text.
std::expected<void, std::string> remove_import_artifacts(const std::filesystem::path& app_data_dir,
                                                         std::span<const std::string> import_ids,
                                                         DeviceSnapshot snapshot = DeviceSnapshot::Remove);

// Start-up: removes the retained-media/<id> and contact-avatars/<id> folders that no import of
// the library owns, left by an import that was killed or a deletion cut short. Only folders (not
// links or files) named like an import ("import-" and digits) whose id is not in the library go,
// and only while the library's write lock is held (store::lock_and_list_import_ids), so an import
// still being written by another process keeps its folders; when the lock cannot be had nothing
// is removed. Answers how many folders went, or the first error text (the others are still tried).
std::expected<std::size_t, std::string> remove_unowned_import_folders(const std::filesystem::path& app_data_dir,
                                                                      store::Connection& library);

app::CommandResult ingest_backup_to_store_command(app::AppHandle& app, const app::CommandArgs& args);

}  // namespace corvane::commands

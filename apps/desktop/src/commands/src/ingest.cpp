/*
 * Imports a backup into the local library and looks after the folders that belong to imports. The
 * command reads its arguments, takes the flag that admits one ingest at a time and calls
 * ingest_backup_to_store_inner, which logs, runs the ingest pipeline and, if asked, removes older
 * imports of the same backup. Progress flows the other way, through a callback that emits events
 * to the page. Import folders are named after the import id, so they can be removed by id or, in a
 * sweep, found to belong to no import.
 */
#include "corvane/commands/ingest.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "corvane/common/clock.hpp"
#include "corvane/common/text.hpp"
#include "corvane/core/library_key.hpp"
#include "corvane/sms_ingest/pipeline.hpp"
#include "corvane/store/imports.hpp"
#include "corvane/support_logs/panic_hook.hpp"
#include "corvane/support_logs/text_log.hpp"

namespace corvane::commands {

using support_logs::append_log_line;
namespace {

namespace fs = std::filesystem;

// Folder names below the app data folder; each holds one subfolder per import id.
constexpr std::string_view kRetainedMediaDir = "retained-media";
constexpr std::string_view kContactAvatarsDir = "contact-avatars";
// imports.cpp spells this name out in its own paths, so the two must change together.
constexpr std::string_view kManagedBackupsDir = "managed-backups";

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// Whether path names a place below folder, after resolving links and dot components of both.
bool is_within(const fs::path& path, const fs::path& folder) {
  std::error_code error;
  // weakly_canonical accepts a path whose last parts do not exist. When either side cannot be
  // resolved, the answer is false.
  const fs::path resolved = fs::weakly_canonical(path, error);
  if (error) return false;
  const fs::path base = fs::weakly_canonical(folder, error);
  if (error) return false;
  // Compares whole components, not text. With the folder /d/mb, the path /d/mb/x gives "x" and is
  // within; /d/mb itself gives "." and is not; /d/mb-old gives "../mb-old" and is not. An empty
  // result means no relative path could be formed.
  const fs::path relative = resolved.lexically_relative(base);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// "import-<milliseconds>", the name the ingest gives every import and its folders.
bool is_import_folder_name(std::string_view name) {
  constexpr std::string_view kPrefix = "import-";
  // The size test is needed because all_of is true for an empty range: without it a bare "import-"
  // would pass. "import-1700" passes, "import-17a" does not.
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return false;
  return std::ranges::all_of(name.substr(kPrefix.size()), [](char c) { return c >= '0' && c <= '9'; });
}

// Deletes the other imports of the backup id and their folders; answers how many there were.
std::expected<std::size_t, std::string> replace_older_imports(const app::AppHandle& app, const fs::path& app_data,
                                                              std::string_view backup_id,
                                                              std::string_view new_import_id) {
  auto library = app::open_existing_local_library(app);
  if (!library) return std::unexpected(library.error());
  if (!*library) return 0;
  auto deleted = store::delete_other_imports_for_backup_id(**library, backup_id, new_import_id);
  if (!deleted) return std::unexpected(deleted.error().display());
  // The ids come from the deletion itself, so only folders of imports that have just left the
  // library are touched.
  if (auto removed = remove_import_artifacts(app_data, *deleted); !removed) return std::unexpected(removed.error());
  return deleted->size();
}

}  // namespace

// exchange sets the flag and reads its old value in one step, so of two callers arriving together
// just one sees false and gets the hold. The other gets nullopt at once and does not wait.
std::optional<IngestFlagHold> IngestFlagHold::try_take() {
  if (INGEST_IN_PROGRESS.exchange(true)) return std::nullopt;
  return IngestFlagHold();
}

IngestFlagHold::~IngestFlagHold() {
  // A hold that does not own the flag must leave it alone, or it would clear the flag under an
  // ingest that is still running.
  if (held_) INGEST_IN_PROGRESS.store(false);
}

Json to_json(const IngestSummaryRow& row) {
  Json out = Json::object();
  out["importId"] = row.import_id;
  out["libraryDbPath"] = row.library_db_path;
  out["sourceSmsDbPath"] = row.source_sms_db_path;
  out["sourceSmsDbSizeBytes"] = row.source_sms_db_size_bytes;
  out["sourceSchemaVariant"] = row.source_schema_variant;
  out["messageCount"] = row.message_count;
  out["chatCount"] = row.chat_count;
  out["handleCount"] = row.handle_count;
  out["chatlessMessageCount"] = row.chatless_message_count;
  out["importedAtMs"] = row.imported_at_ms;
  return out;
}

// Turns the pipeline's summary into the row for the page, with both paths converted to text that
// can go into JSON.
IngestSummaryRow ingest_summary_row(const sms_ingest::IngestSummary& summary) {
  return IngestSummaryRow{
      .import_id = summary.import_id,
      .library_db_path = display_path(summary.library_db_path),
      .source_sms_db_path = to_valid_utf8(summary.source_sms_db_path),
      .source_sms_db_size_bytes = summary.source_sms_db_size_bytes,
      .source_schema_variant = summary.source_schema_variant,
      .message_count = summary.message_count,
      .chat_count = summary.chat_count,
      .handle_count = summary.handle_count,
      .chatless_message_count = summary.chatless_message_count,
      .imported_at_ms = summary.imported_at_ms,
  };
}

// The backup path is added because the progress value supplies no path here, and the page needs it
// to match an event to its backup.
Json ingest_progress_row(std::string_view backup_path, const sms_ingest::IngestProgress& progress) {
  Json row = Json::object();
  row["backupPath"] = backup_path;
  row["stage"] = progress.stage;
  row["label"] = progress.label;
  row["progress"] = progress.fraction;
  row["detail"] = optional_json(progress.detail);
  return row;
}

// Removes the folders of the given imports and stops at the first real failure, leaving later
// folders and ids as they are. For "import-1700" with Keep, retained-media/import-1700 and
// contact-avatars/import-1700 go while managed-backups/import-1700 stays.
std::expected<void, std::string> remove_import_artifacts(const fs::path& app_data_dir,
                                                         std::span<const std::string> import_ids,
                                                         DeviceSnapshot snapshot) {
  for (const std::string& id : import_ids) {
    for (std::string_view folder : {kRetainedMediaDir, kContactAvatarsDir, kManagedBackupsDir}) {
      if (folder == kManagedBackupsDir && snapshot == DeviceSnapshot::Keep) continue;
      // An id is one path component; anything else would reach outside the folder.
      if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos) continue;
      const fs::path path = app_data_dir / folder / id;
      std::error_code error;
      fs::remove_all(path, error);
      // A folder that is not there counts as removed, since an import need not have all of them.
      if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(error.message());
    }
  }
  return {};
}

// Sweeps out import folders whose id is not in the library and answers how many went.
std::expected<std::size_t, std::string> remove_unowned_import_folders(const fs::path& app_data_dir,
                                                                      store::Connection& library) {
  // The id list has to stay true while folders are compared and deleted, so `locked` is kept until
  // the function ends.
  auto locked = store::lock_and_list_import_ids(library);
  if (!locked) return std::unexpected(locked.error().display());
  std::size_t removed = 0;
  // One stubborn folder does not stop the sweep; the first failure is kept and returned at the end
  // in place of the count.
  std::optional<std::string> first_error;
  // managed-backups is left out: a snapshot there may be the only copy of a device's backup.
  for (std::string_view folder : {kRetainedMediaDir, kContactAvatarsDir}) {
    const fs::path parent = app_data_dir / folder;
    std::error_code error;
    fs::directory_iterator entries(parent, error);
    // Opening and stepping report into the same error code, so a missing parent skips the loop and
    // a read that fails midway ends it.
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
      const std::string name = entries->path().filename().string();
      // Two reasons to keep an entry: its name is not one the ingest gives, or its import still
      // exists. With import-7 as the only id, import-5 goes while import-7 and "notes" stay.
      if (!is_import_folder_name(name) || std::ranges::find(locked->ids, name) != locked->ids.end()) continue;
      std::error_code status_error;
      // symlink_status does not follow links, so a link that points to a directory is passed over,
      // as is a plain file.
      if (!fs::is_directory(entries->symlink_status(status_error))) continue;
      std::error_code remove_error;
      fs::remove_all(entries->path(), remove_error);
      if (!remove_error) {
        ++removed;
      } else if (!first_error) {
        first_error = fmt::format("could not remove {}: {}", display_path(entries->path()), remove_error.message());
      }
    }
    // A missing parent folder is no failure, as there is then nothing to sweep.
    if (error && error != std::errc::no_such_file_or_directory && !first_error) {
      first_error = fmt::format("could not read {}: {}", display_path(parent), error.message());
    }
  }
  if (first_error) return std::unexpected(*first_error);
  return removed;
}

// Runs one import from start to summary. It does not take the ingest flag; the caller must hold it
// for the whole call, as ingest_backup_to_store_command does. Failures before the first log line
// reach the caller alone.
std::expected<IngestSummaryRow, std::string> ingest_backup_to_store_inner(
    const app::AppHandle& app, const IngestDriverRequest& request, sms_ingest::CancelFlag cancel,
    const sms_ingest::ProgressCallback& progress) {
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  // Taken once, at the start, to name this ingest's log file.
  const std::int64_t started_ms = current_time_ms();
  const fs::path library_path = *app_data / app::kLibraryFileName;
  const fs::path log_path = *app_data / "logs" / fmt::format("ingest-{}.log", started_ms);

  auto key = app::local_store_key_hex(app);
  if (!key) return std::unexpected(key.error());

  // Lets the log say whether a password came with the request without writing the password itself.
  const bool password_provided = request.password && !request.password->empty();
  append_log_line(log_path, fmt::format("Starting ingest for {} (retain_media={}, include_video_attachments={}, "
                                        "password_provided={})",
                                        request.backup_path, bool_text(request.retain_media),
                                        bool_text(request.include_video_attachments), bool_text(password_provided)));

  // A view into the request, which outlives the call. Blanks around the password are cut, so " abc
  // " is tried as "abc", and a password of blanks alone is treated as none.
  std::optional<std::string_view> password;
  if (request.password) {
    const std::string_view trimmed = trim(*request.password);
    if (!trimmed.empty()) password = trimmed;
  }
  // Callers may pass no flag, as the command below does. A fresh one that stays false gives the
  // pipeline a valid pointer to look at.
  if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);

  sms_ingest::IngestRequest ingest_request{
      .backup_path = request.backup_path,
      .library_db_path = library_path,
      .retained_media_root = *app_data / kRetainedMediaDir,
      .library_key = *key,
      .retain_media = request.retain_media,
      .include_video_attachments = request.include_video_attachments,
      // Backups made from a device are kept as snapshots of the files the import was to keep.
      .backup_files_trimmed = is_within(fs::path(request.backup_path), *app_data / kManagedBackupsDir),
  };
  // Optional because the result is assigned inside the try block; the catch block returns, so it
  // is filled from there on.
  std::optional<sms_ingest::IngestResult<sms_ingest::IngestSummary>> outcome;
  try {
    outcome = sms_ingest::ingest_backup_with_password_and_progress_cancellable(std::move(ingest_request), password,
                                                                               cancel, progress);
  } catch (...) {
    // A failure that escaped the import ends this import only; the flag holder releases the flag.
    const std::exception_ptr failure = std::current_exception();
    support_logs::report_panic(failure);
    const std::string text =
        fmt::format("the import stopped unexpectedly: {}", support_logs::describe_exception(failure));
    append_log_line(log_path, fmt::format("Ingest task join failed: {}", text));
    return std::unexpected(text);
  }
  // An error the pipeline returned itself. Its log prefix differs from the one for an escaped
  // exception above.
  if (!*outcome) {
    const std::string text = outcome->error().display();
    append_log_line(log_path, fmt::format("Ingest failed: {}", text));
    return std::unexpected(text);
  }
  const sms_ingest::IngestSummary& summary = **outcome;
  // Messages that no conversation holds are counted in `messages` but can never be shown: said so.
  append_log_line(log_path,
                  fmt::format("Ingest complete: import_id={} messages={} chats={} handles={}{}", summary.import_id,
                              summary.message_count, summary.chat_count, summary.handle_count,
                              summary.chatless_message_count == 0
                                  ? std::string()
                                  : fmt::format(" chatless_messages={}", summary.chatless_message_count)));

  // Older imports are removed only after the new one has succeeded, so a failed ingest leaves them
  // in place. It takes both the request's wish and a backup id that is not blank.
  if (request.replace_existing_imports && request.backup_id) {
    const std::string backup_id(trim(*request.backup_id));
    if (!backup_id.empty()) {
      // The new import has the same backup to its name, so its id is passed along to be spared.
      auto removed = replace_older_imports(app, *app_data, backup_id, summary.import_id);
      // An error here is returned instead of the summary, although the new import has by now been
      // logged as complete.
      if (!removed) return std::unexpected(removed.error());
      if (*removed > 0) {
        append_log_line(log_path,
                        fmt::format("Removed {} older import snapshot(s) for backup_id={}", *removed, backup_id));
      }
    }
  }
  return ingest_summary_row(summary);
}

// Where the page leaves an option out, media is retained, video attachments are skipped and older
// imports are kept.
app::CommandResult ingest_backup_to_store_command(app::AppHandle& app, const app::CommandArgs& args) {
  IngestDriverRequest request{
      .backup_path = args.string("backupPath"),
      .backup_id = args.optional_string("backupId"),
      .password = args.optional_string("password"),
      .retain_media = args.optional_boolean("retainMedia").value_or(true),
      .include_video_attachments = args.optional_boolean("includeVideoAttachments").value_or(false),
      .replace_existing_imports = args.optional_boolean("replaceExistingImports").value_or(false),
  };
  // Held in a local until the command returns, so the flag is released on success and on each
  // error path. A second ingest meanwhile is refused with the busy text.
  auto hold = IngestFlagHold::try_take();
  if (!hold) return std::unexpected(std::string(kIngestBusyText));
  // The callback gets its own copy of the path, while it refers to the app handle, which outlasts
  // this call.
  const std::string backup_path = request.backup_path;
  const sms_ingest::ProgressCallback manual_ingest_progress_callback =
      [&app, backup_path](const sms_ingest::IngestProgress& progress) {
        try {
          app.emit(kIngestProgressEvent, ingest_progress_row(backup_path, progress));
        } catch (...) {
          // A progress event that cannot be delivered is dropped; the import goes on.
        }
      };
  // No cancel flag is passed, so an ingest started by this command cannot be cancelled through
  // one.
  auto summary = ingest_backup_to_store_inner(app, request, nullptr, manual_ingest_progress_callback);
  if (!summary) return std::unexpected(summary.error());
  return to_json(*summary);
}

}  // namespace corvane::commands

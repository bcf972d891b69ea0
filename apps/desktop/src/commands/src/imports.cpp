/*
 * Lists the imports of the local library for the page and deletes one on request. Listing also
 * repairs: imports with a kept device snapshot are pointed at it first, then the list is read
 * again so that the rows show the repaired values. Deleting asks the store first, which refuses
 * while an export is unfinished, and clears the import's folders only once its record is gone.
 * Where there is no library yet, the answers are an empty list and false, not errors.
 */
#include "corvane/commands/imports.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "corvane/backup_probe/discovery.hpp"
#include "corvane/backup_probe/manifest_lookup.hpp"
#include "corvane/commands/ingest.hpp"
#include "corvane/common/hash.hpp"
#include "corvane/common/text.hpp"
#include "corvane/core/library_key.hpp"
#include "corvane/store/export_jobs.hpp"

namespace corvane::commands {
namespace {

namespace fs = std::filesystem;

// Folds just A to Z, so the result does not depend on the locale and other bytes must match
// exactly: "IMPORT-17" equals "import-17". The size check also keeps b[i] in range.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Points an import whose device snapshot is kept at managed-backups/<import id> at that snapshot,
// and gives it the snapshot's backup id when the stored one is stale. A snapshot that is not a
// readable backup leaves the import as it is.
std::expected<void, std::string> repoint_to_snapshot(store::Connection& library, const fs::path& app_data,
                                                     const store::ReadyImportSummary& import) {
  const fs::path snapshot = app_data / "managed-backups" / import.id;
  std::error_code error;
  // An import without a snapshot folder is left alone, and so is one whose folder cannot be
  // examined, since the error code overload then gives false.
  if (!fs::is_directory(snapshot, error)) return {};
  const bool stale = is_stale_backup_id(import.backup_id, import.id);
  const std::string snapshot_path = display_path(snapshot);
  // With path and id both in order there is nothing to write. This keeps a repeated listing from
  // reading the manifest of every snapshot again.
  if (import.backup_path == snapshot_path && !stale) return {};

  auto candidate = backup_probe::build_candidate(snapshot);
  if (!candidate || !*candidate) return {};
  const fs::path manifest_db = snapshot / "Manifest.db";
  auto sms_db = backup_probe::resolve_sms_db_from_manifest(snapshot, manifest_db);
  // Every lookup comes before the update, so a snapshot that turns out unusable leaves the old
  // paths together rather than half replaced.
  if (!sms_db) return {};

  // Stays empty when the stored id is good or the snapshot's own id is blank; the update then gets
  // nullopt instead of an id.
  std::optional<std::string> backup_id;
  if (stale) {
    std::string snapshot_id(trim((*candidate)->id));
    if (!snapshot_id.empty()) backup_id = std::move(snapshot_id);
  }
  const std::string sms_db_path = display_path(sms_db->sms_db_path);
  auto updated = store::update_import_source_paths(
      library, import.id, snapshot_path, display_path(manifest_db), std::optional<std::string_view>(sms_db_path),
      backup_id ? std::optional<std::string_view>(*backup_id) : std::nullopt);
  // Unlike an unreadable snapshot, a failed write is an error, and it ends the whole listing.
  if (!updated) return std::unexpected(updated.error().display());
  return {};
}

}  // namespace

// An id is stale when it is missing, blank, a "pending-" placeholder or just the import's own id.
// For import "import-1700", " pending-9 " and "IMPORT-1700" are stale and "A1B2" is not. The
// prefix is matched with its case, the import id without.
bool is_stale_backup_id(const std::optional<std::string>& backup_id, std::string_view import_id) {
  if (!backup_id) return true;
  const std::string_view trimmed = trim(*backup_id);
  return trimmed.empty() || trimmed.starts_with("pending-") || ascii_iequals(trimmed, import_id);
}

// Builds the part of a row that comes from the import record; list_ready_imports_command adds
// exportCount and deviceSnapshot.
Json ready_import_row(const store::ReadyImportSummary& import) {
  // The fingerprint is a hash of the trimmed backup id, so imports of one backup share it even if
  // blanks around the stored id differ. Without a usable id it stays empty. backupId itself is
  // sent as stored.
  std::optional<std::string> fingerprint;
  if (import.backup_id) {
    const std::string_view trimmed = trim(*import.backup_id);
    if (!trimmed.empty()) fingerprint = sha256_hex(trimmed);
  }
  Json row = Json::object();
  row["importId"] = import.id;
  row["backupId"] = optional_json(import.backup_id);
  row["backupPath"] = import.backup_path;
  row["sourceDeviceFingerprint"] = optional_json(fingerprint);
  row["deviceName"] = optional_json(import.device_name);
  row["serialNumber"] = optional_json(import.serial_number);
  row["deviceGuid"] = optional_json(import.device_guid);
  row["imei"] = optional_json(import.imei);
  row["imei2"] = optional_json(import.imei_2);
  row["meid"] = optional_json(import.meid);
  row["ownerPhoneNumber"] = optional_json(import.owner_phone_number);
  row["ownerDisplayName"] = optional_json(import.owner_display_name);
  row["ownerAppleId"] = optional_json(import.owner_apple_id);
  row["ownerAvatarDiskPath"] = optional_json(import.owner_avatar_disk_path);
  row["productName"] = optional_json(import.product_name);
  row["productType"] = optional_json(import.product_type);
  row["iosVersion"] = optional_json(import.ios_version);
  row["backupCreatedAtMs"] = optional_json(import.backup_created_at_ms);
  row["importedAtMs"] = import.imported_at_ms;
  row["encrypted"] = import.encrypted;
  row["sourceSchemaVariant"] = import.source_schema_variant;
  row["messageCount"] = import.message_count;
  row["chatCount"] = import.chat_count;
  row["handleCount"] = import.handle_count;
  row["chatlessMessageCount"] = optional_json(import.chatless_message_count);
  return row;
}

app::CommandResult list_ready_imports_command(app::AppHandle& app, const app::CommandArgs&) {
  auto library = app::open_existing_local_library(app);
  if (!library) return std::unexpected(library.error());
  if (!*library) return Json::array();
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());

  auto imports = store::list_ready_imports(**library);
  if (!imports) return std::unexpected(imports.error().display());
  for (const auto& import : *imports) {
    if (auto repointed = repoint_to_snapshot(**library, *app_data, import); !repointed) {
      return std::unexpected(repointed.error());
    }
  }
  // The first list holds values from before the repointing, so it is read anew.
  imports = store::list_ready_imports(**library);
  if (!imports) return std::unexpected(imports.error().display());
  auto jobs = store::list_export_jobs(**library, std::nullopt, -1);
  if (!jobs) return std::unexpected(jobs.error().display());
  // Tallies all jobs in one pass rather than asking the store per import. Jobs for a, a and b give
  // a=2 and b=1; an import c without jobs is not in the map and gets 0 below.
  std::map<std::string, std::uint64_t, std::less<>> export_counts;
  for (const auto& job : *jobs) ++export_counts[job.import_id];
  Json rows = Json::array();
  for (const auto& import : *imports) {
    Json row = ready_import_row(import);
    const auto counted = export_counts.find(import.id);
    row["exportCount"] = counted == export_counts.end() ? 0 : counted->second;
    std::error_code error;
    // Looked up on disk at each listing, so it follows the folder itself and not a value in the
    // library.
    row["deviceSnapshot"] = fs::is_directory(*app_data / "managed-backups" / import.id, error);
    rows.push_back(std::move(row));
  }
  return rows;
}

app::CommandResult delete_indexed_import_command(app::AppHandle& app, const app::CommandArgs& args) {
  const std::string import_id = args.string("importId");
  // A device import's kept snapshot may be the only copy of that backup: it goes only when asked.
  const DeviceSnapshot snapshot =
      args.optional_boolean("deleteDeviceSnapshot").value_or(false) ? DeviceSnapshot::Remove : DeviceSnapshot::Keep;
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  auto library = app::open_existing_local_library(app);
  if (!library) return std::unexpected(library.error());
  if (!*library) return Json(false);
  // An export still running keeps its import, as it keeps its own folder (delete_export_job): it
  // reads the import's messages and kept files while it writes, and would lose them half-way.
  auto deleted = store::delete_import_unless_exporting(**library, import_id);
  if (!deleted) return std::unexpected(deleted.error().display());
  // Returned before any folder is touched, so a refused deletion changes nothing on disk.
  if (*deleted == store::ImportDeletion::ExportUnfinished) return std::unexpected(std::string(kImportExportingText));
  if (*deleted == store::ImportDeletion::Deleted) {
    // The folders go after the record. If removing them fails, the caller gets the error although
    // the import has already left the library.
    const std::vector<std::string> ids{import_id};
    if (auto removed = remove_import_artifacts(*app_data, ids, snapshot); !removed) {
      return std::unexpected(removed.error());
    }
  }
  // False tells the caller that no import was deleted.
  return Json(*deleted == store::ImportDeletion::Deleted);
}

}  // namespace corvane::commands

/*
 * Turns the backups found on disk into rows for the interface, and checks a folder the user wants
 * to have scanned. A detection run collects candidates from the scan roots and the folder of kept
 * device backups, looks up each one's latest import when a library exists, probes its Messages
 * database and sorts the rows newest first. Trouble with one backup's database stays in that row's
 * status and error, whereas a failed discovery, library opening or import lookup ends the whole
 * command with a text.
 */
#include "corvane/commands/backup_probes.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "corvane/backup_probe/manifest_lookup.hpp"
#include "corvane/backup_probe/messages_database.hpp"
#include "corvane/commands/export_history.hpp"
#include "corvane/commands/preferences.hpp"
#include "corvane/common/hash.hpp"
#include "corvane/common/text.hpp"
#include "corvane/core/library_key.hpp"
#include "corvane/device_backup/snapshot.hpp"
#include "corvane/support_logs/text_log.hpp"

namespace corvane::commands {

using support_logs::append_log_line;
namespace {

namespace fs = std::filesystem;

// An absent path gives a default-built Json, so the row carries its key either way.
Json optional_path(const std::optional<fs::path>& value) { return value ? Json(display_path(*value)) : Json(); }

// Keeps the sort keys beside the finished JSON, so that ordering never has to read them back out
// of the row.
struct ProbeRow {
  std::int64_t sort_date = 0;
  std::string backup_id;
  Json row;
};

// Where the backup's Messages database is and how big it is, or why that is not known.
struct SmsDbState {
  // One of "ready", "encrypted", "not_supported" or "needs_attention".
  std::string status;
  // Path and size are set together, once the size could be read; they can therefore accompany an
  // error too.
  std::optional<std::string> sms_db_path;
  std::optional<std::uint64_t> sms_db_size;
  // Set for "needs_attention" and "not_supported", absent for "ready" and "encrypted".
  std::optional<std::string> error;
};

// The first check that applies decides the status, so their order matters: a metadata error wins
// over the encrypted flag, and an encrypted backup is answered before its manifest is consulted.
SmsDbState locate_sms_db(const backup_probe::BackupCandidate& candidate) {
  if (candidate.metadata_error) return {"needs_attention", {}, {}, candidate.metadata_error->display()};
  // The flag is optional. When it is unknown the comparison is false, and the backup goes through
  // the manifest lookup like an unencrypted one.
  if (candidate.is_encrypted == true) return {"encrypted", {}, {}, {}};
  auto resolved = backup_probe::resolve_sms_db_from_manifest(candidate.path, candidate.manifest_db_path);
  if (!resolved) return {"needs_attention", {}, {}, resolved.error().display()};
  std::error_code error;
  // The overload with an error code does not throw, so an unreadable file costs only its own row
  // and not the whole listing.
  const std::uintmax_t size = fs::file_size(resolved->sms_db_path, error);
  if (error) {
    return {"needs_attention",
            {},
            {},
            fmt::format("could not read the size of {}: {}", display_path(resolved->sms_db_path), error.message())};
  }
  const std::string path = display_path(resolved->sms_db_path);
  // Its tables tell whether it can be read as conversations at all. (An encrypted backup's cannot
  // be read before it is unlocked: its import checks them then.)
  auto missing = backup_probe::missing_conversation_tables(candidate.path, resolved->sms_db_path);
  // The file was found and measured by now, so path and size are reported even though its tables
  // could not be examined.
  if (!missing) return {"needs_attention", path, static_cast<std::uint64_t>(size), missing.error().display()};
  // A non-empty list is a successful answer, unlike the failure above: the tables were examined
  // and some are missing. The row gets a fixed reason, not the names of the tables.
  if (!missing->empty()) {
    return {"not_supported", path, static_cast<std::uint64_t>(size),
            std::string(backup_probe::kNoConversationTableReason)};
  }
  return {"ready", path, static_cast<std::uint64_t>(size), {}};
}

}  // namespace

std::string blocked_root_warning(std::string_view path) {
#ifdef __APPLE__
  return fmt::format(
      "Access to {} was denied. Grant Full Disk Access to Corvane to enable automatic detection, or choose a backup "
      "folder manually.",
      path);
#else
  return fmt::format(
      "Access to {} was denied. Check that your account may read this folder, or choose a backup folder manually.",
      path);
#endif
}

Json latest_import_row(const store::LatestReadyImportSummary& import) {
  Json row = Json::object();
  row["importId"] = import.id;
  row["backupPath"] = import.backup_path;
  row["backupCreatedAtMs"] = optional_json(import.backup_created_at_ms);
  row["sourceSmsDbPath"] = import.sms_db_path;
  row["sourceSmsDbSizeBytes"] = optional_json(import.sms_db_size_bytes);
  row["sourceSchemaVariant"] = import.source_schema_variant;
  row["messageCount"] = import.message_count;
  row["chatCount"] = import.chat_count;
  row["handleCount"] = import.handle_count;
  row["chatlessMessageCount"] = optional_json(import.chatless_message_count);
  row["importedAtMs"] = import.imported_at_ms;
  return row;
}

// Every early return gives up the rows gathered so far: the caller receives either the complete
// listing or one error text.
app::CommandResult list_backup_probes(app::AppHandle& app, const std::optional<std::vector<std::string>>& scan_roots) {
  auto folder = app.app_data_dir();
  if (!folder) return std::unexpected(folder.error());
  const fs::path log_path = *folder / "logs" / kIntakeLogName;
  // Counts only the roots that were passed in, so it logs 0 when the default roots are about to be
  // used.
  append_log_line(log_path,
                  fmt::format("Starting backup detection for {} scan root(s)", scan_roots ? scan_roots->size() : 0));

  std::vector<fs::path> roots;
  // An empty list means the same as no list: the defaults are scanned, not nothing.
  if (!scan_roots || scan_roots->empty()) {
    roots = backup_probe::default_backup_roots();
  } else {
    roots.assign(scan_roots->begin(), scan_roots->end());
  }
  // Encrypted device backups whose password was not accepted wait here for their import.
  roots.push_back(device_backup::kept_device_backups_root(*folder));
  auto report = backup_probe::discover_backups_report_from_paths(std::move(roots));
  if (!report) return std::unexpected(report.error().display());

  // Success may still hold no library. Then no lookup is made and latestImport keeps its
  // default-built value in each row.
  auto library = app::open_existing_local_library(app);
  if (!library) return std::unexpected(library.error());

  std::vector<ProbeRow> rows;
  for (const auto& candidate : report->candidates) {
    const std::string backup_path = display_path(candidate.path);
    Json latest;
    if (*library) {
      auto found =
          store::latest_ready_import_for_backup(**library, backup_path, candidate.id, candidate.backup_created_at_ms);
      if (!found) return std::unexpected(found.error().display());
      if (*found) latest = latest_import_row(**found);
    }
    const SmsDbState sms_db = locate_sms_db(candidate);

    Json row = Json::object();
    row["backupId"] = candidate.id;
    row["backupPath"] = backup_path;
    // Derived from the backup's id alone, so two copies of a backup with the same id in different
    // folders share one fingerprint.
    row["sourceDeviceFingerprint"] = sha256_hex(candidate.id);
    row["manifestDbPath"] = display_path(candidate.manifest_db_path);
    row["manifestPlistPath"] = optional_path(candidate.manifest_plist_path);
    row["infoPlistPath"] = optional_path(candidate.info_plist_path);
    row["deviceName"] = optional_json(candidate.device_name);
    row["serialNumber"] = optional_json(candidate.serial_number);
    row["deviceGuid"] = optional_json(candidate.device_guid);
    row["imei"] = optional_json(candidate.imei);
    row["imei2"] = optional_json(candidate.imei_2);
    row["meid"] = optional_json(candidate.meid);
    row["ownerPhoneNumber"] = optional_json(candidate.phone_number);
    row["productName"] = optional_json(candidate.product_name);
    row["productType"] = optional_json(candidate.product_type);
    row["iosVersion"] = optional_json(candidate.ios_version);
    row["backupCreatedAtMs"] = optional_json(candidate.backup_created_at_ms);
    row["encrypted"] = optional_json(candidate.is_encrypted);
    row["passcodeSet"] = optional_json(candidate.was_passcode_set);
    row["smsDbPath"] = optional_json(sms_db.sms_db_path);
    row["smsDbSizeBytes"] = optional_json(sms_db.sms_db_size);
    row["latestImport"] = std::move(latest);
    row["status"] = sms_db.status;
    row["error"] = optional_json(sms_db.error);
    // A backup without a creation date sorts as 0, which puts it after those with a later date.
    rows.push_back({candidate.backup_created_at_ms.value_or(0), candidate.id, std::move(row)});
  }

  // Newest first, then by ascending id. With dates 300 for "c", none for "a" and 300 for "b", the
  // order is "b", "c", "a". Rows equal in both keys keep the order of discovery.
  std::stable_sort(rows.begin(), rows.end(), [](const ProbeRow& a, const ProbeRow& b) {
    if (a.sort_date != b.sort_date) return a.sort_date > b.sort_date;
    return a.backup_id < b.backup_id;
  });

  Json answer = Json::object();
  answer["rows"] = Json::array();
  for (auto& row : rows) answer["rows"].push_back(std::move(row.row));
  answer["warnings"] = Json::array();
  answer["blockedRoots"] = Json::array();
  // Each warning adds one entry to both arrays, so the same index in warnings and blockedRoots
  // refers to the same folder.
  for (const auto& warning : report->warnings) {
    const std::string path = display_path(warning.path);
    answer["warnings"].push_back(blocked_root_warning(path));
    answer["blockedRoots"].push_back(path);
  }
  append_log_line(log_path,
                  fmt::format("Finished backup detection: {} backup(s), {} warning(s), {} blocked root(s)",
                              answer["rows"].size(), answer["warnings"].size(), answer["blockedRoots"].size()));
  return answer;
}

app::CommandResult list_backup_probes_command(app::AppHandle& app, const app::CommandArgs& args) {
  return list_backup_probes(app, args.optional_strings("scanRoots"));
}

// Answers with the expanded path in display form, not the text as typed. Expansion has to come
// before the test for an absolute path, which would otherwise refuse a location written relative
// to the home folder.
std::expected<std::string, std::string> checked_scan_location(std::string_view typed,
                                                              const std::optional<fs::path>& home) {
  const std::string expanded = expand_home_folder(trim(typed), home);
  const fs::path folder(expanded);
  if (!folder.is_absolute()) return std::unexpected(std::string(kRelativeScanLocationText));
  std::error_code error;
  const fs::file_status status = fs::status(folder, error);
  // A lookup that fails without yielding a file type gets the same text as a missing folder. An
  // existing plain file passes this test and is refused by the next one.
  if (status.type() == fs::file_type::not_found || (error && status.type() == fs::file_type::none)) {
    return std::unexpected(fmt::format("The folder {} does not exist.", display_path(folder)));
  }
  // Reuses the status already fetched, so the disk is not asked again and this test cannot throw.
  if (!fs::is_directory(status)) {
    return std::unexpected(fmt::format("The scan location {} is not a folder.", display_path(folder)));
  }
  return display_path(folder);
}

app::CommandResult check_scan_location_command(app::AppHandle&, const app::CommandArgs& args) {
  auto checked = checked_scan_location(args.string("path"), home_dir());
  if (!checked) return std::unexpected(checked.error());
  return Json(*checked);
}

}  // namespace corvane::commands

#include "corvane/export_job/owner_backfill.hpp"

#include <filesystem>
#include <system_error>

#include "corvane/backup_probe/backup_files.hpp"
#include "corvane/backup_probe/discovery.hpp"
#include "corvane/common/sqlite.hpp"
#include "corvane/common/text.hpp"
#include "corvane/sms_ingest/owner_identity.hpp"
#include "corvane/store/imports.hpp"

namespace corvane::exports {
namespace fs = std::filesystem;

namespace {

// The Info.plist "Phone Number" of the backup folder, trimmed, when it is not blank. A folder
// that is gone, no backup, or has unreadable property lists gives nothing.
std::optional<std::string> device_info_phone_number(const std::string& backup_path) {
  if (backup_path.empty()) return std::nullopt;
  auto candidate = backup_probe::build_candidate(fs::path(backup_path));
  if (!candidate || !*candidate || !(*candidate)->phone_number) return std::nullopt;
  const std::string_view trimmed = trim(*(*candidate)->phone_number);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The vote over the recorded Messages database, opened as a plain SQLite file: read-only and
// immutable, so not even -wal or -shm files appear beside it. An encrypted or damaged file simply
// fails to read and gives nothing. It is a file of a backup folder (folder / xx / fileID), read
// where it stands: only a regular file (a FIFO or a device would block or read something else),
// and never through a symbolic link.
std::optional<std::string> voted_phone_number(const std::string& sms_db_path) {
  if (sms_db_path.empty()) return std::nullopt;
  const fs::path path(sms_db_path);
  auto sms_db = backup_probe::open_backup_database(path.parent_path().parent_path(), path);
  if (!sms_db) return std::nullopt;
  auto voted = sms_ingest::infer_owner_phone_number_from_messages(*sms_db);
  sms_db->close();
  if (!voted) return std::nullopt;
  return std::move(*voted);
}

}  // namespace

ExportResult<std::optional<std::string>> backfill_missing_owner_phone_number(store::Connection& connection,
                                                                             std::string_view import_id) {
  auto source = store::get_import_source_summary(connection, import_id);
  if (!source) return std::unexpected(ExportError::store(source.error()));
  if (!*source) return std::optional<std::string>{};
  const store::ImportSourceSummary& record = **source;

  if (record.owner_phone_number) {
    const std::string_view stored = trim(*record.owner_phone_number);
    if (!stored.empty()) return std::optional<std::string>(std::string(stored));
  }

  // The first source that has a number wins; later ones are not consulted.
  std::optional<std::string> found = device_info_phone_number(record.backup_path);
  if (!found) found = voted_phone_number(record.sms_db_path);
  if (!found) return std::optional<std::string>{};

  if (auto stored = store::update_import_owner_phone_number(connection, import_id, *found); !stored) {
    return std::unexpected(ExportError::store(stored.error()));
  }
  return found;
}

}  // namespace corvane::exports

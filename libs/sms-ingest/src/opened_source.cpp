/*
 * Turns a backup candidate into an OpenedSource: open connections to its message and manifest
 * databases, plus the paths and size that go with them. The plain route asks the manifest where
 * sms.db lies and opens both databases in place. The encrypted route unlocks the backup with the
 * password first and then reads decrypted copies. Both fill a local OpenedSource step by step and
 * return at the first failure, so a caller gets a complete source or an error.
 */
#include "corvane/sms_ingest/opened_source.hpp"

#include "corvane/backup_probe/backup_files.hpp"
#include "corvane/backup_probe/manifest_lookup.hpp"
#include "corvane/common/text.hpp"

namespace corvane::sms_ingest {

using corvane::sqlite::Connection;

IngestResult<OpenedSource> open_plain_source(const backup_probe::BackupCandidate& candidate) {
  auto resolved = backup_probe::resolve_sms_db_from_manifest(candidate.path, candidate.manifest_db_path);
  if (!resolved) return std::unexpected(IngestError::probe(resolved.error()));

  OpenedSource source;
  source.backup_dir = candidate.path;
  source.manifest_db_path = candidate.manifest_db_path;
  // This display form is for the record only; opening and measuring the file use the resolved path
  // itself.
  source.sms_db_path = display_path(resolved->sms_db_path);
  // Opened where they stand, never through a symbolic link (backup_files.hpp).
  auto sms_db = from_sqlite(backup_probe::open_backup_database(candidate.path, resolved->sms_db_path));
  if (!sms_db) return std::unexpected(sms_db.error());
  source.sms_db = std::move(*sms_db);

  // With an error_code, file_size reports failure here instead of throwing past the IngestResult.
  std::error_code ec;
  source.sms_db_size_bytes = std::filesystem::file_size(resolved->sms_db_path, ec);
  if (ec) return std::unexpected(IngestError::filesystem(ec, resolved->sms_db_path));

  auto manifest_db = from_sqlite(
      backup_probe::open_backup_database(candidate.manifest_db_path.parent_path(), candidate.manifest_db_path));
  if (!manifest_db) return std::unexpected(manifest_db.error());
  source.manifest_db = std::move(*manifest_db);
  return source;
}

IngestResult<OpenedSource> open_encrypted_source(const backup_probe::BackupCandidate& candidate,
                                                 std::string_view password, const ProgressCallback& callback) {
  auto unlocked = encrypted_backup::unlock_backup(candidate.path, password, callback);
  if (!unlocked) return std::unexpected(IngestError::unlock_failed(unlocked.error().display()));

  OpenedSource source;
  source.backup_dir = candidate.path;
  source.manifest_db_path = candidate.manifest_db_path;
  // Moved into the source before anything is opened from it, so the result keeps the unlocked
  // state together with the connections made from it.
  source.unlocked = std::move(*unlocked);
  // The decrypted copies have no name on disk; they are read read-only and immutable like the
  // backup's own files.
  auto manifest_db = from_sqlite(source.unlocked->manifest_db.open_database());
  if (!manifest_db) return std::unexpected(manifest_db.error());
  source.manifest_db = std::move(*manifest_db);

  auto decrypted = encrypted_backup::decrypt_sms_db_to_temp_from_unlocked(*source.unlocked, callback);
  if (!decrypted) return std::unexpected(IngestError::unlock_failed(decrypted.error().display()));
  source.decrypted_sms_db = std::move(*decrypted);
  // The import records the backup's own (encrypted) sms.db, never the temporary copy.
  source.sms_db_path = display_path(source.decrypted_sms_db->source_path);
  // Like the path, the size is that of the source file, not of the copy the connection reads.
  source.sms_db_size_bytes = source.decrypted_sms_db->source_size;
  auto sms_db = from_sqlite(source.decrypted_sms_db->temp_file.open_database());
  if (!sms_db) return std::unexpected(sms_db.error());
  source.sms_db = std::move(*sms_db);
  return source;
}

}  // namespace corvane::sms_ingest

// The opened source of one import: the backup's sms.db and Manifest.db, opened read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/backup_probe/discovery.hpp"
#include "corvane/common/sqlite.hpp"
#include "corvane/sms_ingest/encrypted_backup/files.hpp"
#include "corvane/sms_ingest/encrypted_backup/unlock.hpp"
#include "corvane/sms_ingest/error.hpp"
#include "corvane/sms_ingest/progress.hpp"

namespace corvane::sms_ingest {

// Alive for a whole import; dropping it closes the connections. Backup databases are opened
// read-only and immutable: nothing is ever written into a backup folder (no -wal or -shm either),
// and backups on read-only media import.
struct OpenedSource {
  std::filesystem::path backup_dir;        // the candidate's folder
  std::filesystem::path manifest_db_path;  // the backup's own Manifest.db
  std::string sms_db_path;                 // the backup's own sms.db file, in displayed form
  std::uint64_t sms_db_size_bytes = 0;     // its size on disk
  // Encrypted backups only: the keys for further files and the decrypted temporary copies that
  // the two connections read. Declared before the connections so that they close first and the
  // temporary files are deleted after them.
  std::optional<encrypted_backup::UnlockedBackup> unlocked;
  std::optional<encrypted_backup::DecryptedBackupFile> decrypted_sms_db;
  corvane::sqlite::Connection sms_db;
  corvane::sqlite::Connection manifest_db;  // for resolving further backup files
};

// A plain backup: sms.db located through Manifest.db.
IngestResult<OpenedSource> open_plain_source(const backup_probe::BackupCandidate& candidate);

// An encrypted backup, unlocked with the password (never empty here). Reports the unlocking and
// decryption stages through the callback.
IngestResult<OpenedSource> open_encrypted_source(const backup_probe::BackupCandidate& candidate,
                                                 std::string_view password, const ProgressCallback& callback);

}  // namespace corvane::sms_ingest

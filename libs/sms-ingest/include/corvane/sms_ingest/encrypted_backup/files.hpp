// Single files of an unlocked encrypted backup: found in the decrypted Manifest.db, their own key
// unwrapped with the keybag, and streamed through AES-CBC into a destination or a self-deleting
// temporary file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/sqlite.hpp"
#include "corvane/sms_ingest/encrypted_backup/crypto.hpp"
#include "corvane/sms_ingest/encrypted_backup/error.hpp"
#include "corvane/sms_ingest/encrypted_backup/temp_file.hpp"
#include "corvane/sms_ingest/encrypted_backup/unlock.hpp"
#include "corvane/sms_ingest/progress.hpp"

namespace corvane::sms_ingest::encrypted_backup {

// What the decrypted Manifest.db records about one file.
struct FileMetadata {
  std::filesystem::path path;                // backup folder / fileID[0..2] / fileID
  std::vector<std::uint8_t> encryption_key;  // the wrapped per-file key
  std::uint64_t size = 0;                    // plaintext size
  std::uint32_t protection_class = 0;        // the class whose key wraps encryption_key
};

// One encrypted file with its unwrapped key, ready to be decrypted (as often as needed).
struct PreparedEncryptedBackupFile {
  std::filesystem::path source_path;
  SecretBytes key;
  std::uint64_t encrypted_size = 0;  // on disk when prepared
  std::uint64_t expected_size = 0;   // plaintext size from the record
};

// One file decrypted into a self-deleting temporary file.
struct DecryptedBackupFile {
  std::filesystem::path source_path;  // the encrypted file in the backup folder
  TempFile temp_file;                 // the plaintext; a database opens with temp_file.open_database()
  std::uint64_t source_size = 0;      // the encrypted file's size on disk
};

// What decrypting a prepared file to a destination answers.
struct DecryptedFileCopy {
  std::string sha256_hex;  // of the plaintext, lowercase
  std::uint64_t encrypted_size = 0;
  std::uint64_t written_bytes = 0;
};

// Looks up a file (relative path normalized; domain used as given) in the decrypted Manifest.db:
// the row of the domain wins, else the smallest domain and fileID with that path. Only file rows
// (flags 1) count. MissingFileMetadata when there is none; InvalidFileMetadata for a malformed
// record or a fileID that cannot name a file inside the backup folder.
DecryptResult<FileMetadata> query_backup_file_metadata(const std::filesystem::path& manifest_db_path,
                                                       const std::filesystem::path& backup_dir,
                                                       std::string_view relative_path,
                                                       std::optional<std::string_view> domain);
DecryptResult<FileMetadata> query_backup_file_metadata_with_connection(corvane::sqlite::Connection& manifest_db,
                                                                       const std::filesystem::path& backup_dir,
                                                                       std::string_view relative_path,
                                                                       std::optional<std::string_view> domain);

// Looks the file up (on `manifest_db` when given, else on a connection of its own to the unlocked
// backup's Manifest.db), reads its size on disk and unwraps its key.
DecryptResult<PreparedEncryptedBackupFile> prepare_backup_file_from_unlocked(const UnlockedBackup& unlocked,
                                                                             corvane::sqlite::Connection* manifest_db,
                                                                             std::string_view relative_path,
                                                                             std::optional<std::string_view> domain);

// Decrypts into `destination` (created or truncated) and hashes the plaintext. A failure may leave
// a partly written destination; removing it is the caller's business. Reports no progress.
DecryptResult<DecryptedFileCopy> decrypt_prepared_file_to_path(const PreparedEncryptedBackupFile& file,
                                                               const std::filesystem::path& destination);

// The Messages database (HomeDomain, Library/SMS/sms.db) into a temporary file, reporting
// "decrypting_sms_db" from 0.22 to 0.55.
DecryptResult<DecryptedBackupFile> decrypt_sms_db_to_temp_from_unlocked(const UnlockedBackup& unlocked,
                                                                        const ProgressCallback& progress);

// Any file into a temporary file, reporting after each chunk under the caller's stage (a static
// text) and label, from `start` to `start + span`.
DecryptResult<DecryptedBackupFile> decrypt_backup_file_to_temp_from_unlocked(
    const UnlockedBackup& unlocked, std::string_view relative_path, std::optional<std::string_view> domain,
    const ProgressCallback& progress, std::string_view stage, std::string_view label, double start, double span);

// "1023 B", "1.5 KB", "100 KB", ... in steps of 1024 up to "TB".
std::string format_bytes(std::uint64_t count);

}  // namespace corvane::sms_ingest::encrypted_backup

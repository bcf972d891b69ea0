// Opening an encrypted backup with its password: the keybag of Manifest.plist is unlocked, the key
// of Manifest.db unwrapped, and Manifest.db decrypted into a self-deleting temporary file.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "corvane/sms_ingest/encrypted_backup/error.hpp"
#include "corvane/sms_ingest/encrypted_backup/keybag.hpp"
#include "corvane/sms_ingest/encrypted_backup/temp_file.hpp"
#include "corvane/sms_ingest/progress.hpp"

namespace corvane::sms_ingest::encrypted_backup {

// An encrypted backup opened with its password. Dropping it deletes the decrypted Manifest.db.
struct UnlockedBackup {
  std::filesystem::path backup_dir;  // as given to unlock_backup
  Keybag keybag;                     // unlocked; unwraps the per-file keys
  TempFile manifest_db;              // the decrypted Manifest.db; open it with manifest_db.open_database()
};

// Reads Manifest.plist (BackupKeyBag, ManifestKey), unlocks the keybag with the password's bytes
// (used as they are, not trimmed), unwraps the Manifest.db key and decrypts Manifest.db. Reports
// "unlocking_keybag" (0.08) before the password derivation and "decrypting_manifest" (0.16) before
// Manifest.db is read, straight to the callback. Nothing survives a failure.
DecryptResult<UnlockedBackup> unlock_backup(const std::filesystem::path& backup_dir, std::string_view password,
                                            const ProgressCallback& progress);

// AES-CBC with a zero IV over the whole file, no padding removed: the temporary file has the
// encrypted file's length. UnalignedCiphertext when that is not a multiple of 16.
DecryptResult<TempFile> decrypt_manifest_db(const std::filesystem::path& manifest_db_path,
                                            std::span<const std::uint8_t> key);

}  // namespace corvane::sms_ingest::encrypted_backup

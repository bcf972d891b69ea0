// The error value of every operation on an encrypted backup: unlocking its keybag, decrypting
// Manifest.db and decrypting single files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "corvane/common/sqlite.hpp"

namespace corvane::sms_ingest::encrypted_backup {

struct DecryptError {
  // In this order; the comment is the display text, the hole filled with `detail`.
  enum class Kind {
    Filesystem,            // "filesystem error: {}"
    Plist,                 // "plist error: {}"
    Sqlite,                // "sqlite error: {}"
    MissingManifestField,  // "manifest.plist is missing required field {}"
    InvalidManifestKey,    // "manifest.plist contains an invalid ManifestKey"
    InvalidKeybag,         // "manifest.plist contains an invalid backup keybag"
    MissingClassKey,       // "backup keybag is missing class key {}"
    UnsupportedKeyLength,  // "unsupported AES key length: {} bytes"
    IncorrectPassword,     // "incorrect backup password"
    KeyUnwrapFailed,       // "wrapped backup key could not be unwrapped"
    UnalignedCiphertext,   // "encrypted backup data length is not aligned to AES blocks"
    InvalidPadding,        // "encrypted backup data has invalid padding"
    InvalidFileMetadata,   // "Manifest.db file metadata plist is invalid"
    MissingFileMetadata,   // "Manifest.db does not contain metadata for {}"
    MissingEncryptionKey,  // "Manifest.db file metadata for {} is missing EncryptionKey"
  };

  Kind kind = Kind::Filesystem;
  // The hole's text: the wrapped error's own text, a field name, a number or a displayed path.
  std::string detail;

  std::string display() const;

  // True when the file is simply not in the backup: readers of optional files treat it as absence.
  bool is_file_absent() const { return kind == Kind::MissingFileMetadata; }

  static DecryptError filesystem(std::string detail);
  static DecryptError filesystem(const std::error_code& code, const std::filesystem::path& path);
  static DecryptError plist(std::string detail);
  static DecryptError sqlite(const corvane::sqlite::Error& error);
  static DecryptError missing_manifest_field(std::string field);
  static DecryptError invalid_manifest_key();
  static DecryptError invalid_keybag(std::string detail = {});
  static DecryptError missing_class_key(std::uint32_t protection_class);
  static DecryptError unsupported_key_length(std::size_t length);
  static DecryptError incorrect_password();
  static DecryptError key_unwrap_failed();
  static DecryptError unaligned_ciphertext();
  static DecryptError invalid_padding();
  static DecryptError invalid_file_metadata();
  static DecryptError missing_file_metadata(const std::filesystem::path& path);
  static DecryptError missing_encryption_key(const std::filesystem::path& path);
};

template <class T>
using DecryptResult = std::expected<T, DecryptError>;

}  // namespace corvane::sms_ingest::encrypted_backup

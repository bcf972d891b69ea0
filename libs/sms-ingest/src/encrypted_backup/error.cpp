/*
 * Builds the error values of the decryption code and turns them into readable text. Each factory
 * pairs a kind with a detail string, whose meaning depends on the kind: a message, a field name, a
 * number, a path or nothing. The display text is chosen by kind and inserts the detail where that
 * kind carries one, so a factory and its sentence have to change together.
 */
#include "corvane/sms_ingest/encrypted_backup/error.hpp"

#include <fmt/format.h>

#include "corvane/common/text.hpp"

namespace corvane::sms_ingest::encrypted_backup {

std::string DecryptError::display() const {
  // With no default label, compilers can warn when a new kind has no case here.
  switch (kind) {
    case Kind::Filesystem:
      return fmt::format("filesystem error: {}", detail);
    case Kind::Plist:
      return fmt::format("plist error: {}", detail);
    case Kind::Sqlite:
      return fmt::format("sqlite error: {}", detail);
    case Kind::MissingManifestField:
      return fmt::format("manifest.plist is missing required field {}", detail);
    case Kind::InvalidManifestKey:
      return "manifest.plist contains an invalid ManifestKey";
    case Kind::InvalidKeybag:
      // The detail is optional for this kind; without the test an empty one would leave a dangling
      // colon at the end.
      if (!detail.empty()) return fmt::format("manifest.plist contains an invalid backup keybag: {}", detail);
      return "manifest.plist contains an invalid backup keybag";
    case Kind::MissingClassKey:
      return fmt::format("backup keybag is missing class key {}", detail);
    case Kind::UnsupportedKeyLength:
      return fmt::format("unsupported AES key length: {} bytes", detail);
    case Kind::IncorrectPassword:
      return "incorrect backup password";
    case Kind::KeyUnwrapFailed:
      return "wrapped backup key could not be unwrapped";
    case Kind::UnalignedCiphertext:
      return "encrypted backup data length is not aligned to AES blocks";
    case Kind::InvalidPadding:
      return "encrypted backup data has invalid padding";
    case Kind::InvalidFileMetadata:
      return "Manifest.db file metadata plist is invalid";
    case Kind::MissingFileMetadata:
      return fmt::format("Manifest.db does not contain metadata for {}", detail);
    case Kind::MissingEncryptionKey:
      return fmt::format("Manifest.db file metadata for {} is missing EncryptionKey", detail);
  }
  // Reached only when kind matches no case above; the bare detail may be empty.
  return detail;
}

DecryptError DecryptError::filesystem(std::string detail) { return {Kind::Filesystem, std::move(detail)}; }
// Puts the system's message before the path, and display adds its own prefix in front of both.
DecryptError DecryptError::filesystem(const std::error_code& code, const std::filesystem::path& path) {
  return filesystem(fmt::format("{}: {}", code.message(), display_path(path)));
}
DecryptError DecryptError::plist(std::string detail) { return {Kind::Plist, std::move(detail)}; }
// Keeps the message alone, so code that receives this error cannot branch on the SQLite result
// code.
DecryptError DecryptError::sqlite(const corvane::sqlite::Error& error) { return {Kind::Sqlite, error.message}; }
DecryptError DecryptError::missing_manifest_field(std::string field) {
  return {Kind::MissingManifestField, std::move(field)};
}
DecryptError DecryptError::invalid_manifest_key() { return {Kind::InvalidManifestKey, {}}; }
DecryptError DecryptError::invalid_keybag(std::string detail) { return {Kind::InvalidKeybag, std::move(detail)}; }
// Stored as decimal text: class 3 displays as "backup keybag is missing class key 3".
DecryptError DecryptError::missing_class_key(std::uint32_t protection_class) {
  return {Kind::MissingClassKey, std::to_string(protection_class)};
}
// The length is in bytes, not bits: a 20-byte key displays as "unsupported AES key length: 20
// bytes".
DecryptError DecryptError::unsupported_key_length(std::size_t length) {
  return {Kind::UnsupportedKeyLength, std::to_string(length)};
}
DecryptError DecryptError::incorrect_password() { return {Kind::IncorrectPassword, {}}; }
DecryptError DecryptError::key_unwrap_failed() { return {Kind::KeyUnwrapFailed, {}}; }
DecryptError DecryptError::unaligned_ciphertext() { return {Kind::UnalignedCiphertext, {}}; }
DecryptError DecryptError::invalid_padding() { return {Kind::InvalidPadding, {}}; }
DecryptError DecryptError::invalid_file_metadata() { return {Kind::InvalidFileMetadata, {}}; }
// The path becomes text here, so the error owns its detail and does not depend on the caller's
// path object.
DecryptError DecryptError::missing_file_metadata(const std::filesystem::path& path) {
  return {Kind::MissingFileMetadata, display_path(path)};
}
DecryptError DecryptError::missing_encryption_key(const std::filesystem::path& path) {
  return {Kind::MissingEncryptionKey, display_path(path)};
}

}  // namespace corvane::sms_ingest::encrypted_backup

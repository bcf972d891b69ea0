/*
 * Builds the errors of the import and turns them into text for display. The factory functions pair
 * a kind with one detail string, and display sets a phrase for the kind around it. Errors of lower
 * layers are flattened to text when the error is built, so their wording survives but not their
 * own types or codes.
 */
#include "corvane/sms_ingest/error.hpp"

#include <fmt/format.h>

#include "corvane/backup_probe/error.hpp"
#include "corvane/backup_probe/messages_database.hpp"
#include "corvane/common/text.hpp"
#include "corvane/store/error.hpp"

namespace corvane::sms_ingest {

// What detail holds depends on the kind: a backup path for PasswordRequired, the text of another
// error for UnlockFailed, nothing for Cancelled.
std::string IngestError::display() const {
  switch (kind) {
    case Kind::BackupDirectoryUnusable:
      return fmt::format("backup directory is not usable: {}", detail);
    case Kind::PasswordRequired:
      return fmt::format("backup password is required to unlock {}", detail);
    case Kind::Cancelled:
      return "backup import was cancelled";
    case Kind::UnlockFailed:
      return fmt::format("encrypted backup could not be unlocked: {}", detail);
    case Kind::Filesystem:
      return fmt::format("filesystem error: {}", detail);
    case Kind::Probe:
      return fmt::format("probe error: {}", detail);
    case Kind::Sqlite:
      return fmt::format("sqlite error: {}", detail);
    case Kind::Store:
      return fmt::format("store error: {}", detail);
    case Kind::UnsupportedDatabase:
      return std::string(backup_probe::kNoConversationTableReason);
  }
  // Reached only for a kind without a case above.
  return detail;
}

IngestError IngestError::backup_directory_unusable(std::string backup_path) {
  return {Kind::BackupDirectoryUnusable, std::move(backup_path)};
}
IngestError IngestError::password_required(std::string backup_path) {
  return {Kind::PasswordRequired, std::move(backup_path)};
}
IngestError IngestError::cancelled() { return {Kind::Cancelled, {}}; }
IngestError IngestError::unlock_failed(std::string decrypt_error_text) {
  return {Kind::UnlockFailed, std::move(decrypt_error_text)};
}
IngestError IngestError::filesystem(std::string detail) { return {Kind::Filesystem, std::move(detail)}; }
// Puts the system's message first and the path after it, as in "Permission denied: /some/path".
IngestError IngestError::filesystem(const std::error_code& code, const std::filesystem::path& path) {
  return filesystem(fmt::format("{}: {}", code.message(), display_path(path)));
}
IngestError IngestError::probe(const backup_probe::ProbeError& error) { return {Kind::Probe, error.display()}; }
IngestError IngestError::sqlite(const corvane::sqlite::Error& error) { return sqlite(error.message); }
IngestError IngestError::sqlite(std::string detail) { return {Kind::Sqlite, std::move(detail)}; }
IngestError IngestError::store(const store::StoreError& error) { return {Kind::Store, error.display()}; }
// The missing tables stay in detail for code that reads the field; display shows a fixed reason
// instead.
IngestError IngestError::unsupported_database(std::string missing_tables) {
  return {Kind::UnsupportedDatabase, std::move(missing_tables)};
}

}  // namespace corvane::sms_ingest

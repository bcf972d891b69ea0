/*
 * Builds the error values of backup lookups and turns them into the text shown to the user. The
 * factories convert paths and outside text to displayable form as they store them, except where a
 * caller's finished string is kept unchanged. display() then only adds the wording for the kind,
 * so it relies on detail holding what that kind expects.
 */
#include "corvane/backup_probe/error.hpp"

#include <fmt/format.h>

#include "corvane/common/text.hpp"

namespace corvane::backup_probe {

std::string ProbeError::display() const {
  switch (kind) {
    case Kind::Filesystem:
      return fmt::format("filesystem error: {}", detail);
    case Kind::Plist:
      return fmt::format("plist error: {}", detail);
    case Kind::Sqlite:
      return fmt::format("sqlite error: {}", detail);
    case Kind::ManifestDbMissing:
      return fmt::format("Manifest.db not found in backup directory {}", detail);
    case Kind::BackupFileMappingMissing:
      return fmt::format("backup file mapping for {} was not found in Manifest.db at {}", detail, manifest_db);
    case Kind::InvalidFileId:
      return fmt::format("invalid fileID in Manifest.db: {}", detail);
    case Kind::ResolvedBackupFileMissing:
      return fmt::format("resolved backup file does not exist at {}", detail);
    case Kind::ResolvedBackupFileNotRegular:
      // The text is already a whole sentence naming the file and its path, so no prefix is added.
      return detail;
  }
  // Reached only if kind holds a value outside the enumerators; without a default label, compilers
  // can warn when a new kind has no case.
  return detail;
}

ProbeError ProbeError::filesystem(std::string detail) { return {Kind::Filesystem, std::move(detail), {}}; }

ProbeError ProbeError::filesystem(const std::error_code& code, const std::filesystem::path& path) {
  // For a missing /b/Info.plist, display() gives "filesystem error: No such file or directory:
  // /b/Info.plist".
  return filesystem(fmt::format("{}: {}", code.message(), display_path(path)));
}

ProbeError ProbeError::plist(std::string detail) { return {Kind::Plist, to_valid_utf8(detail), {}}; }

ProbeError ProbeError::sqlite(const corvane::sqlite::Error& error) {
  return {Kind::Sqlite, to_valid_utf8(error.message), {}};
}

ProbeError ProbeError::manifest_db_missing(const std::filesystem::path& backup_dir) {
  return {Kind::ManifestDbMissing, display_path(backup_dir), {}};
}

ProbeError ProbeError::backup_file_mapping_missing(std::string relative_path,
                                                   const std::filesystem::path& manifest_db) {
  // The one kind whose message has two holes, so manifest_db is filled only here.
  return {Kind::BackupFileMappingMissing, to_valid_utf8(relative_path), display_path(manifest_db)};
}

ProbeError ProbeError::invalid_file_id(std::string file_id) {
  // A rejected fileID may hold arbitrary bytes, hence the conversion before it enters a message.
  return {Kind::InvalidFileId, to_valid_utf8(file_id), {}};
}

ProbeError ProbeError::resolved_backup_file_not_regular(std::string text) {
  return {Kind::ResolvedBackupFileNotRegular, std::move(text), {}};
}

ProbeError ProbeError::resolved_backup_file_missing(const std::filesystem::path& path) {
  return {Kind::ResolvedBackupFileMissing, display_path(path), {}};
}

}  // namespace corvane::backup_probe

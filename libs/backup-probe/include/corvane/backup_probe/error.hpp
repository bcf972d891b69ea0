// The error value of every operation of backup_probe.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "corvane/common/sqlite.hpp"

namespace corvane::backup_probe {

struct ProbeError {
  enum class Kind {
    Filesystem,                 // "filesystem error: {}"
    Plist,                      // "plist error: {}"
    Sqlite,                     // "sqlite error: {}"
    ManifestDbMissing,          // "Manifest.db not found in backup directory {}"
    BackupFileMappingMissing,   // "backup file mapping for {} was not found in Manifest.db at {}"
    InvalidFileId,              // "invalid fileID in Manifest.db: {}"
    ResolvedBackupFileMissing,  // "resolved backup file does not exist at {}"
    ResolvedBackupFileNotRegular,  // "{name} is not a regular file: {path}" (a link, a FIFO, a folder)
  };

  Kind kind = Kind::Filesystem;
  // The wrapped error's own text (Filesystem, Plist, Sqlite) or the first hole: the backup folder,
  // the normalized relative path, the fileID or the hashed path. Paths are kept in displayed form.
  std::string detail;
  // BackupFileMappingMissing only: the Manifest.db path in displayed form (the second hole).
  std::string manifest_db;

  // The text shown to the user, e.g. "plist error: ...".
  std::string display() const;

  // True for the kinds that mean "this file is not in the backup": readers of optional files treat
  // them as absence rather than failure. Something that is no regular file in the file's place (a
  // symbolic link, a FIFO) is no file of the backup either.
  bool is_file_absent() const {
    return kind == Kind::BackupFileMappingMissing || kind == Kind::ResolvedBackupFileMissing ||
           kind == Kind::ResolvedBackupFileNotRegular;
  }

  static ProbeError filesystem(std::string detail);
  static ProbeError filesystem(const std::error_code& code, const std::filesystem::path& path);
  static ProbeError plist(std::string detail);
  static ProbeError sqlite(const corvane::sqlite::Error& error);
  static ProbeError manifest_db_missing(const std::filesystem::path& backup_dir);
  static ProbeError backup_file_mapping_missing(std::string relative_path, const std::filesystem::path& manifest_db);
  static ProbeError invalid_file_id(std::string file_id);
  static ProbeError resolved_backup_file_missing(const std::filesystem::path& path);
  // `text` as describe_non_regular_file gives it.
  static ProbeError resolved_backup_file_not_regular(std::string text);
};

template <class T>
using ProbeResult = std::expected<T, ProbeError>;

}  // namespace corvane::backup_probe

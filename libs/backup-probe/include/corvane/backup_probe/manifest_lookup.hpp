// Turning a file of the phone (domain + relative path) into a file of a plain backup through the
// Files table of Manifest.db. Manifest.db is only ever opened read-only and immutable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/backup_probe/error.hpp"
#include "corvane/common/sqlite.hpp"

namespace corvane::backup_probe {

inline constexpr std::string_view kSmsDbRelativePath = "Library/SMS/sms.db";
inline constexpr std::string_view kHomeDomain = "HomeDomain";

struct ResolvedSmsDb {
  std::filesystem::path backup_dir;        // as the caller gave it
  std::filesystem::path manifest_db_path;  // as the caller gave it
  std::string file_id;
  std::filesystem::path sms_db_path;  // backup_dir / file_id[0..2] / file_id
};

struct ResolvedBackupFile {
  std::filesystem::path backup_dir;        // as the caller gave it
  std::filesystem::path manifest_db_path;  // as the caller gave it (reported, never opened here)
  std::string relative_path;               // the normalized relative path that was looked up
  std::string domain;                      // the matching row's domain (may differ from the one asked for)
  std::string file_id;
  std::filesystem::path resolved_path;  // backup_dir / file_id[0..2] / file_id
};

// The Messages database (HomeDomain, Library/SMS/sms.db) through backup_dir / "Manifest.db".
ProbeResult<ResolvedSmsDb> resolve_sms_db(const std::filesystem::path& backup_dir);

// The same through a Manifest.db that may live elsewhere; files resolve under backup_dir.
// ProbeError::ManifestDbMissing when manifest_db_path is not a regular file in its folder (a
// symbolic link is none: backup_files.hpp).
ProbeResult<ResolvedSmsDb> resolve_sms_db_from_manifest(const std::filesystem::path& backup_dir,
                                                        const std::filesystem::path& manifest_db_path);

// One lookup on a Manifest.db connection the caller keeps open. The relative path is normalized;
// the domain is used unchanged. With a domain the row of that domain is preferred; otherwise (or
// when it has none) the row of the smallest domain, then smallest fileID. Only rows with flags = 1
// (files) count. BackupFileMappingMissing / ResolvedBackupFileMissing mean the file is absent; a
// symbolic link in the file's place, or on the way to it below backup_dir, makes it absent too.
ProbeResult<ResolvedBackupFile> resolve_backup_file_with_connection(corvane::sqlite::Connection& manifest_db,
                                                                    const std::filesystem::path& backup_dir,
                                                                    const std::filesystem::path& manifest_db_path,
                                                                    std::string_view relative_path,
                                                                    std::optional<std::string_view> domain);

// A path on the phone as Manifest.db writes it: trimmed, the first of "~/", "~",
// "/private/var/mobile/", "private/var/mobile/", "/var/mobile/", "var/mobile/" removed, then every
// leading "/" removed. Never fails.
std::string normalize_backup_relative_path(std::string_view text);

// backup_dir / file_id[0..2] / file_id. The fileID comes from a database we do not control, so it
// must be exactly 40 hexadecimal characters (a SHA-1) before it becomes part of a path; anything
// else answers ProbeError::InvalidFileId. Does not touch the disk.
ProbeResult<std::filesystem::path> build_hashed_backup_path(const std::filesystem::path& backup_dir,
                                                            std::string_view file_id);

}  // namespace corvane::backup_probe

#include "corvane/backup_probe/manifest_lookup.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "corvane/backup_probe/backup_files.hpp"
#include "corvane/common/text.hpp"

namespace corvane::backup_probe {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDomainQuery =
    "SELECT fileID, domain FROM Files WHERE flags = 1 AND relativePath = ?1 AND domain = ?2 LIMIT 1";
constexpr std::string_view kFallbackQuery =
    "SELECT fileID, domain FROM Files WHERE flags = 1 AND relativePath = ?1 ORDER BY domain, fileID LIMIT 1";

struct FileRow {
  std::string file_id;
  std::string domain;
};

ProbeError sqlite_error(std::string message) {
  return ProbeError::sqlite(corvane::sqlite::Error{0, std::move(message)});
}

// Runs one of the two queries; absent when no row matches.
ProbeResult<std::optional<FileRow>> query_file_row(corvane::sqlite::Connection& db, std::string_view sql,
                                                   std::string_view relative_path,
                                                   std::optional<std::string_view> domain) {
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(ProbeError::sqlite(statement.error()));
  statement->bind(1, relative_path);
  if (domain) statement->bind(2, *domain);
  auto has_row = statement->step();
  if (!has_row) return std::unexpected(ProbeError::sqlite(has_row.error()));
  if (!*has_row) return std::optional<FileRow>{};
  if (statement->column_type(0) != SQLITE_TEXT)
    return std::unexpected(sqlite_error("fileID of a Files row is not text"));
  if (statement->column_type(1) != SQLITE_TEXT)
    return std::unexpected(sqlite_error("domain of a Files row is not text"));
  return std::optional<FileRow>{FileRow{statement->column_text(0), statement->column_text(1)}};
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string normalize_backup_relative_path(std::string_view text) {
  std::string_view rest = corvane::trim(text);
  static constexpr std::array<std::string_view, 6> kPrefixes = {
      "~/", "~", "/private/var/mobile/", "private/var/mobile/", "/var/mobile/", "var/mobile/",
  };
  for (const auto prefix : kPrefixes) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return std::string(rest);
}

ProbeResult<fs::path> build_hashed_backup_path(const fs::path& backup_dir, std::string_view file_id) {
  // A SHA-1 in hexadecimal, nothing else: the text is joined to a path, and a fileID such as
  // "../../x" must not lead out of the backup folder.
  const bool usable = file_id.size() == 40 && std::all_of(file_id.begin(), file_id.end(), is_hex_digit);
  if (!usable) return std::unexpected(ProbeError::invalid_file_id(std::string(file_id)));
  return backup_dir / fs::path(file_id.substr(0, 2)) / fs::path(file_id);
}

ProbeResult<ResolvedBackupFile> resolve_backup_file_with_connection(corvane::sqlite::Connection& manifest_db,
                                                                    const fs::path& backup_dir,
                                                                    const fs::path& manifest_db_path,
                                                                    std::string_view relative_path,
                                                                    std::optional<std::string_view> domain) {
  std::string normalized = normalize_backup_relative_path(relative_path);

  std::optional<FileRow> row;
  if (domain) {
    auto found = query_file_row(manifest_db, kDomainQuery, normalized, domain);
    if (!found) return std::unexpected(std::move(found.error()));
    row = std::move(*found);
  }
  if (!row) {
    auto found = query_file_row(manifest_db, kFallbackQuery, normalized, std::nullopt);
    if (!found) return std::unexpected(std::move(found.error()));
    row = std::move(*found);
  }
  if (!row) return std::unexpected(ProbeError::backup_file_mapping_missing(std::move(normalized), manifest_db_path));

  auto resolved = build_hashed_backup_path(backup_dir, row->file_id);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // A symbolic link in its place (or on the way to it) is no file of the backup.
  if (!is_backup_file(backup_dir, *resolved)) {
    if (auto text = describe_non_regular_file(normalized, *resolved)) {
      return std::unexpected(ProbeError::resolved_backup_file_not_regular(std::move(*text)));
    }
    return std::unexpected(ProbeError::resolved_backup_file_missing(*resolved));
  }
  return ResolvedBackupFile{
      backup_dir,          manifest_db_path, std::move(normalized), std::move(row->domain), std::move(row->file_id),
      std::move(*resolved)};
}

ProbeResult<ResolvedSmsDb> resolve_sms_db_from_manifest(const fs::path& backup_dir, const fs::path& manifest_db_path) {
  // Manifest.db stands directly in its folder (the backup's, or wherever a copy is kept): it must
  // be a file there, not a link to one.
  const fs::path manifest_folder = manifest_db_path.parent_path();
  if (!is_backup_file(manifest_folder, manifest_db_path)) {
    return std::unexpected(ProbeError::manifest_db_missing(backup_dir));
  }
  // Immutable as well as read-only: a plain read-only open of a WAL database would still create
  // -wal/-shm files beside it, i.e. write into the backup (and fail on read-only media).
  auto db = open_backup_database(manifest_folder, manifest_db_path);
  if (!db) return std::unexpected(ProbeError::sqlite(db.error()));
  auto file = resolve_backup_file_with_connection(*db, backup_dir, manifest_db_path, kSmsDbRelativePath, kHomeDomain);
  if (!file) return std::unexpected(std::move(file.error()));
  return ResolvedSmsDb{backup_dir, manifest_db_path, std::move(file->file_id), std::move(file->resolved_path)};
}

ProbeResult<ResolvedSmsDb> resolve_sms_db(const fs::path& backup_dir) {
  return resolve_sms_db_from_manifest(backup_dir, backup_dir / "Manifest.db");
}

}  // namespace corvane::backup_probe

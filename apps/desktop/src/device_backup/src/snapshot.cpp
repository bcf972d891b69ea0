/*
 * Builds a reduced copy of an iPhone backup with the manifest files, the message database, the
 * address books and, on request, the message attachments. The main function empties the
 * destination and copies the top-level files, then either continues through the plain Manifest.db
 * or hands an encrypted backup to the variant that unlocks it first. Both look files up by path in
 * the manifest and store them under their file id, so the copy has the folder layout of a backup.
 * Files of an encrypted backup are copied as stored; decryption serves only to read the manifest
 * and the attachment list. A failure or a cancel partway leaves the destination partly filled.
 */
#include "corvane/device_backup/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "corvane/backup_probe/backup_files.hpp"
#include "corvane/backup_probe/discovery.hpp"
#include "corvane/common/text.hpp"
#include "corvane/device_backup/tools.hpp"
#include "corvane/sms_ingest/encrypted_backup/files.hpp"
#include "corvane/sms_ingest/encrypted_backup/unlock.hpp"

namespace corvane::device_backup {

namespace fs = std::filesystem;
using backup_probe::kHomeDomain;

namespace {

constexpr std::array<std::string_view, 4> kTopLevelFiles = {"Manifest.db", "Manifest.plist", "Info.plist",
                                                            "Status.plist"};
// Tried one after the other; a backup need not hold them all, and absent ones are skipped.
constexpr std::array<std::string_view, 6> kAddressBookPaths = {
    "Library/AddressBook/AddressBook.sqlitedb",
    "Library/AddressBook/backup/AddressBook.sqlitedb",
    "Library/AddressBook/AddressBook-v22.abcddb",
    "Library/AddressBook/backup/AddressBook-v22.abcddb",
    "Library/AddressBook/AddressBookImages.sqlitedb",
    "Library/AddressBook/backup/AddressBookImages.sqlitedb",
};
// Lower case and without a dot, to match what extension_of returns.
constexpr std::array<std::string_view, 11> kImageExtensions = {"jpg", "jpeg", "png", "gif", "bmp", "tif",
                                                               "tiff", "heic", "heif", "webp", "pdf"};
// Holds audio extensions as well, so the video option decides about sound files too.
constexpr std::array<std::string_view, 22> kVideoExtensions = {
    "mov", "mp4", "m4v", "avi", "3gp", "mpg", "mpeg", "hevc", "wmv", "mkv", "m4a",
    "mp3", "wav", "aac", "caf", "aif", "aiff", "amr", "m4b", "ogg", "oga", "opus"};

// A null flag means that the work cannot be cancelled. The flag is polled between files, so a copy
// already running is finished first.
BackupResult<void> check_cancel(const CancelFlag& cancel) {
  if (cancel && cancel->load()) return std::unexpected(MacosBackupError::cancelled());
  return {};
}

MacosBackupError filesystem_error(const std::error_code& code, const fs::path& path) {
  return MacosBackupError::filesystem(fmt::format("{}: {}", display_path(path), code.message()));
}

// Both letter cases pass. An id that passes has no slash or dot and is long enough for the
// two-character folder name, so it can be used as a path component.
bool is_sha1_hex(std::string_view text) {
  return text.size() == 40 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Copies an open backup file's bytes to `target` (replaced when present) with the source's
// permission bits.
BackupResult<void> copy_open_file(backup_probe::BackupFile source, const fs::path& target) {
  struct stat info {};
  // The mask keeps the nine permission bits and drops the special ones; 0644 is used when the
  // source cannot be queried. The umask may narrow the mode given to open, and an existing file
  // ignores it, so the mode is set again once the data is written.
  const mode_t mode = ::fstat(source.get(), &info) == 0 ? (info.st_mode & 0777) : 0644;
  // O_TRUNC empties an existing file, and O_NOFOLLOW makes the call fail if the target is a
  // symbolic link instead of writing to where it points.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) return std::unexpected(filesystem_error({errno, std::generic_category()}, target));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(source.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A signal interrupted the call before any data was read, so it is simply repeated.
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno.
      const std::error_code error(errno, std::generic_category());
      ::close(out);
      return std::unexpected(filesystem_error(error, target));
    }
    // One write may take fewer bytes than offered. If 65536 were read and 40000 written, the next
    // round offers the remaining 25536.
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = ::write(out, buffer + written, static_cast<std::size_t>(got - written));
      if (put < 0) {
        if (errno == EINTR) continue;
        const std::error_code error(errno, std::generic_category());
        ::close(out);
        return std::unexpected(filesystem_error(error, target));
      }
      written += put;
    }
  }
  ::fchmod(out, mode);
  // Checked because an error in writing the data may be reported only at this point.
  if (::close(out) != 0) return std::unexpected(filesystem_error({errno, std::generic_category()}, target));
  return {};
}

BackupResult<void> copy_top_level_files(const fs::path& source, const fs::path& destination, const CancelFlag& cancel) {
  for (std::string_view name : kTopLevelFiles) {
    if (auto ok = check_cancel(cancel); !ok) return ok;
    const fs::path path = source / name;
    // A top-level file that the backup lacks is skipped, not treated as an error.
    if (!backup_probe::is_backup_file(source, path)) continue;
    auto opened = backup_probe::open_backup_file(source, path);
    if (!opened) return std::unexpected(filesystem_error(opened.error(), path));
    if (auto copied = copy_open_file(std::move(*opened), destination / name); !copied) return copied;
  }
  return {};
}

// Copies the address books that the backup holds, through the given Manifest.db connection.
BackupResult<void> copy_address_books(sqlite::Connection& manifest_db, const fs::path& source,
                                      const fs::path& manifest_db_path, const fs::path& destination,
                                      const CancelFlag& cancel) {
  for (std::string_view relative : kAddressBookPaths) {
    if (auto ok = check_cancel(cancel); !ok) return ok;
    auto resolved =
        backup_probe::resolve_backup_file_with_connection(manifest_db, source, manifest_db_path, relative, kHomeDomain);
    if (!resolved) {
      // Absence is normal and moves on to the next path; any other lookup error ends the snapshot.
      if (resolved.error().is_file_absent()) continue;
      return std::unexpected(MacosBackupError::backup_probe(resolved.error()));
    }
    if (auto copied = copy_resolved_backup_file(*resolved, destination, cancel); !copied) return copied;
  }
  return {};
}

// Looks at the last path component only and returns its extension in lower case: "a.b/IMG.HEIC"
// gives "heic", and "a.b/IMG" gives nothing.
std::optional<std::string> extension_of(std::string_view name) {
  const std::size_t slash = name.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".jpg" has none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = last.substr(dot + 1);
  if (!is_valid_utf8(extension)) return std::nullopt;
  return ascii_lower(extension);
}

// Takes the first name that is present, even if it has no extension: with the display name "photo"
// and the transfer name "photo.jpg", only "photo" is tested. The result is a view into one of the
// arguments and is valid only as long as that argument.
std::string_view tested_name(const std::optional<std::string>& display_name,
                             const std::optional<std::string>& transfer_name, std::string_view relative_path) {
  if (display_name) return *display_name;
  if (transfer_name) return *transfer_name;
  return relative_path;
}

}  // namespace

fs::path kept_device_backups_root(const fs::path& app_data_dir) { return app_data_dir / "kept-device-backups"; }

// Each job gets a folder of its own: job id "7" gives managed-backups/pending-7.
fs::path pending_snapshot_root(const fs::path& app_data_dir, std::string_view job_id) {
  return app_data_dir / "managed-backups" / fmt::format("pending-{}", job_id);
}

// Takes the last component of the path, so "Attachments/ab/IMG_1.jpg" gives "IMG_1.jpg". A path
// that ends in a slash has no last component, and the transfer name is used instead, which may
// itself be missing.
std::optional<std::string> attachment_display_name(const std::optional<std::string>& filename,
                                                   const std::optional<std::string>& transfer_name) {
  if (filename) {
    const fs::path last = fs::path(*filename).filename();
    if (!last.empty()) return to_valid_utf8(last.native());
  }
  return transfer_name;
}

// Either the MIME type or the extension can accept a file. A type that is not accepted does not
// reject it: "application/octet-stream" with the name "a.jpg" is still copied. With videos left
// out, "video/mp4" named "clip.mp4" fails both tests.
bool should_copy_attachment(const std::optional<std::string>& mime_type, const std::optional<std::string>& display_name,
                            const std::optional<std::string>& transfer_name, std::string_view relative_path,
                            bool include_video_attachments) {
  if (mime_type) {
    const std::string mime = ascii_lower(trim(*mime_type));
    if (mime.starts_with("image/") || mime == "application/pdf") return true;
    if (include_video_attachments && (mime.starts_with("video/") || mime.starts_with("audio/") ||
                                      mime == "application/mp4" || mime == "video/quicktime")) {
      return true;
    }
  }
  const auto extension = extension_of(tested_name(display_name, transfer_name, relative_path));
  if (!extension) return false;
  if (std::ranges::find(kImageExtensions, *extension) != kImageExtensions.end()) return true;
  return include_video_attachments && std::ranges::find(kVideoExtensions, *extension) != kVideoExtensions.end();
}

// Asked in addition to should_copy_attachment, so files with this extension are kept whatever
// their MIME type and whether or not videos are included.
bool is_plugin_payload_attachment(const std::optional<std::string>& display_name,
                                  const std::optional<std::string>& transfer_name, std::string_view relative_path) {
  const auto extension = extension_of(tested_name(display_name, transfer_name, relative_path));
  return extension && *extension == "pluginpayloadattachment";
}

// The query returns at most one row, so whether the first step yields a row is the answer. Views
// do not count, because the type must be 'table'.
BackupResult<bool> table_exists(sqlite::Connection& connection, std::string_view table) {
  auto statement = connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 LIMIT 1");
  if (!statement) return std::unexpected(MacosBackupError::sqlite(statement.error().message));
  statement->bind(1, table);
  auto row = statement->step();
  if (!row) return std::unexpected(MacosBackupError::sqlite(row.error().message));
  return *row;
}

// Lets the attachment query keep its three result columns when the database lacks one of them: the
// result is "a.mime_type" if that column exists and "NULL" otherwise. The name goes into the SQL
// text as it is, so pass only fixed column names.
BackupResult<std::string> column_expr_or_null(sqlite::Connection& connection, std::string_view column) {
  auto statement = connection.prepare("PRAGMA table_info(attachment)");
  if (!statement) return std::unexpected(MacosBackupError::sqlite(statement.error().message));
  // SQLite ignores ASCII case in column names, so the comparison does too.
  const std::string wanted = ascii_lower(column);
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(MacosBackupError::sqlite(row.error().message));
    if (!*row) break;
    // Column 1 of table_info holds the column name.
    if (ascii_lower(statement->column_text(1)) == wanted) return fmt::format("a.{}", column);
  }
  return std::string("NULL");
}

// Returns normalised backup paths in the order of the attachment rows, each path once. The
// connection may belong to a plain message database or to a decrypted copy, which is how both
// kinds of backup share this code.
BackupResult<std::vector<std::string>> collect_attachment_paths_from_sms_db(sqlite::Connection& sms_db,
                                                                            bool include_video_attachments) {
  for (std::string_view table : {"attachment", "message_attachment_join"}) {
    auto exists = table_exists(sms_db, table);
    if (!exists) return std::unexpected(exists.error());
    // A database without either table has no attachments to offer, so the answer is an empty list
    // and not an error.
    if (!*exists) return std::vector<std::string>{};
  }
  std::array<std::string, 3> expressions;
  // The order here fixes the result indexes 0, 1 and 2 that are read below.
  constexpr std::array<std::string_view, 3> kColumns = {"filename", "transfer_name", "mime_type"};
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    auto expression = column_expr_or_null(sms_db, kColumns[i]);
    if (!expression) return std::unexpected(expression.error());
    expressions[i] = *expression;
  }
  // The join leaves out attachments that belong to no message, and DISTINCT folds the repeated
  // rows of one that is joined to several messages.
  auto statement = sms_db.prepare(fmt::format(
      "SELECT DISTINCT {}, {}, {} FROM attachment a JOIN message_attachment_join maj ON maj.attachment_id = a.ROWID "
      "ORDER BY a.ROWID",
      expressions[0], expressions[1], expressions[2]));
  if (!statement) return std::unexpected(MacosBackupError::sqlite(statement.error().message));
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(MacosBackupError::sqlite(row.error().message));
    if (!*row) break;
    const auto filename = statement->column_optional_text(0);
    // Without a path there is nothing to look up in the manifest. If the filename column itself is
    // missing, every row ends here and the list stays empty.
    if (!filename) continue;
    const std::string relative = backup_probe::normalize_backup_relative_path(*filename);
    if (relative.empty()) continue;
    const auto transfer_name = statement->column_optional_text(1);
    const auto mime_type = statement->column_optional_text(2);
    const auto display_name = attachment_display_name(filename, transfer_name);
    if (!should_copy_attachment(mime_type, display_name, transfer_name, relative, include_video_attachments) &&
        !is_plugin_payload_attachment(display_name, transfer_name, relative)) {
      continue;
    }
    // Rows that differ in name or type can share a path, which DISTINCT does not catch. The set
    // catches those repeats, while the vector keeps the order.
    if (seen.insert(relative).second) paths.push_back(relative);
  }
  return paths;
}

// For plain backups only, as it opens the stored message database directly; the encrypted path
// passes its decrypted copy to collect_attachment_paths_from_sms_db.
BackupResult<std::vector<std::string>> collect_attachment_paths(const fs::path& source,
                                                                bool include_video_attachments) {
  auto resolved = backup_probe::resolve_sms_db_from_manifest(source, source / "Manifest.db");
  if (!resolved) return std::unexpected(MacosBackupError::backup_probe(resolved.error()));
  auto sms_db = backup_probe::open_backup_database(source, resolved->sms_db_path);
  if (!sms_db) return std::unexpected(MacosBackupError::sqlite(sms_db.error().message));
  return collect_attachment_paths_from_sms_db(*sms_db, include_video_attachments);
}

BackupResult<void> copy_resolved_backup_file(const backup_probe::ResolvedBackupFile& file, const fs::path& destination,
                                             const CancelFlag& cancel) {
  if (auto ok = check_cancel(cancel); !ok) return ok;
  // Has to come before the id is used, as both the folder and the file name below are cut from it.
  if (!is_sha1_hex(file.file_id)) {
    return std::unexpected(
        MacosBackupError::backup_failed(fmt::format("invalid fileID in backup manifest: {}", to_valid_utf8(file.file_id))));
  }
  // Files are grouped by the first two characters of their id, so an id that starts with "ab12"
  // goes into the folder "ab" under its full name.
  const fs::path folder = destination / file.file_id.substr(0, 2);
  std::error_code created;
  fs::create_directories(folder, created);
  if (created) return std::unexpected(filesystem_error(created, folder));
  auto opened = backup_probe::open_backup_file(file.backup_dir, file.resolved_path);
  if (!opened) return std::unexpected(filesystem_error(opened.error(), file.resolved_path));
  return copy_open_file(std::move(*opened), folder / file.file_id);
}

BackupResult<void> copy_resolved_relative_path(sqlite::Connection& manifest_db, const fs::path& source,
                                               const fs::path& manifest_db_path, std::string_view relative_path,
                                               const fs::path& destination, const CancelFlag& cancel) {
  if (auto ok = check_cancel(cancel); !ok) return ok;
  auto resolved = backup_probe::resolve_backup_file_with_connection(manifest_db, source, manifest_db_path,
                                                                    relative_path, kHomeDomain);
  if (!resolved) {
    // A message can name an attachment that the backup does not hold, so an absent file counts as
    // done and the remaining ones are still copied.
    if (resolved.error().is_file_absent()) return {};
    return std::unexpected(MacosBackupError::backup_probe(resolved.error()));
  }
  return copy_resolved_backup_file(*resolved, destination, cancel);
}

// Expects a destination that build_minimal_snapshot has already emptied and given the top-level
// files. Unlocks the backup, uses the decrypted manifest to find the files and copies them still
// encrypted.
BackupResult<void> build_minimal_encrypted_snapshot(const fs::path& source, const fs::path& destination,
                                                    bool retain_media, bool include_video_attachments,
                                                    const std::optional<std::string>& password,
                                                    const CancelFlag& cancel) {
  namespace eb = sms_ingest::encrypted_backup;
  if (auto ok = check_cancel(cancel); !ok) return ok;
  // Trimmed as the import trims it, so that the snapshot and its import agree on the password.
  const std::string_view trimmed = password ? trim(*password) : std::string_view();
  // A missing password and one made only of blanks both end up empty here and are refused before
  // the unlocking starts.
  if (trimmed.empty()) return std::unexpected(MacosBackupError::backup_failed(kEncryptedWithoutPasswordText));
  // The unlock and decrypt calls take a progress callback; this one drops the reports.
  const sms_ingest::ProgressCallback discard = [](const sms_ingest::IngestProgress&) {};
  auto unlocked = eb::unlock_backup(source, trimmed, discard);
  if (!unlocked) {
    // Reported as a kind of its own, so that the caller can tell a wrong password from a failed
    // backup.
    if (unlocked.error().kind == eb::DecryptError::Kind::IncorrectPassword) {
      return std::unexpected(MacosBackupError::wrong_password(kWrongBackupPasswordText));
    }
    return std::unexpected(MacosBackupError::backup_failed(unlocked.error().display()));
  }

  if (auto ok = check_cancel(cancel); !ok) return ok;
  auto manifest_db = unlocked->manifest_db.open_database();
  if (!manifest_db) return std::unexpected(MacosBackupError::sqlite(manifest_db.error().message));
  // The path of the manifest as stored in the backup. Lookups pass it along, but the queries run
  // on the decrypted connection above.
  const fs::path manifest_db_path = source / "Manifest.db";

  if (auto ok = check_cancel(cancel); !ok) return ok;
  auto sms = backup_probe::resolve_backup_file_with_connection(*manifest_db, source, manifest_db_path,
                                                               backup_probe::kSmsDbRelativePath, kHomeDomain);
  if (sms) {
    if (auto copied = copy_resolved_backup_file(*sms, destination, cancel); !copied) return copied;
  } else if (!sms.error().is_file_absent()) {
    return std::unexpected(MacosBackupError::backup_probe(sms.error()));
  }
  if (auto copied = copy_address_books(*manifest_db, source, manifest_db_path, destination, cancel); !copied) {
    return copied;
  }
  // Without media the list of attachments is not needed, so the message database does not have to
  // be decrypted.
  if (!retain_media) return {};

  if (auto ok = check_cancel(cancel); !ok) return ok;
  // This decrypted copy is only read for the attachment list; the one in the snapshot stays
  // encrypted. `decrypted` owns the temporary file, so it has to live as long as the connection
  // opened from it.
  auto decrypted = eb::decrypt_backup_file_to_temp_from_unlocked(*unlocked, backup_probe::kSmsDbRelativePath,
                                                                 kHomeDomain, discard, "decrypting_sms_db",
                                                                 "Decrypting messages", 0.0, 0.0);
  if (!decrypted) return std::unexpected(MacosBackupError::backup_failed(decrypted.error().display()));
  auto sms_db = decrypted->temp_file.open_database();
  if (!sms_db) return std::unexpected(MacosBackupError::sqlite(sms_db.error().message));
  auto paths = collect_attachment_paths_from_sms_db(*sms_db, include_video_attachments);
  if (!paths) return std::unexpected(paths.error());
  for (const std::string& relative : *paths) {
    if (auto copied =
            copy_resolved_relative_path(*manifest_db, source, manifest_db_path, relative, destination, cancel);
        !copied) {
      return copied;
    }
  }
  return {};
}

// The entry point for both kinds of backup. Everything in the destination is deleted first, so it
// must be a folder used for this snapshot alone, and neither the source nor a parent of it.
BackupResult<void> build_minimal_snapshot(const fs::path& source, const fs::path& destination, bool retain_media,
                                          bool include_video_attachments, const std::optional<std::string>& password,
                                          const CancelFlag& cancel) {
  if (auto ok = check_cancel(cancel); !ok) return ok;
  std::error_code error;
  // A destination that does not exist is not an error here. Starting empty keeps files of an
  // earlier attempt out of the snapshot.
  fs::remove_all(destination, error);
  if (error) return std::unexpected(filesystem_error(error, destination));
  fs::create_directories(destination, error);
  if (error) return std::unexpected(filesystem_error(error, destination));
  if (auto copied = copy_top_level_files(source, destination, cancel); !copied) return copied;

  auto candidate = backup_probe::build_candidate(source);
  if (!candidate) return std::unexpected(MacosBackupError::backup_probe(candidate.error()));
  // A backup that yields no candidate, or whose encryption state is unknown, is treated as plain.
  if (*candidate && (*candidate)->is_encrypted.value_or(false)) {
    return build_minimal_encrypted_snapshot(source, destination, retain_media, include_video_attachments, password,
                                            cancel);
  }

  const fs::path manifest_db_path = source / "Manifest.db";
  auto manifest_db = backup_probe::open_backup_database(source, manifest_db_path);
  if (!manifest_db) return std::unexpected(MacosBackupError::sqlite(manifest_db.error().message));
  auto sms = backup_probe::resolve_backup_file_with_connection(*manifest_db, source, manifest_db_path,
                                                               backup_probe::kSmsDbRelativePath, kHomeDomain);
  // Here every lookup error ends the snapshot, including an absent message database.
  if (!sms) return std::unexpected(MacosBackupError::backup_probe(sms.error()));
  if (auto copied = copy_resolved_backup_file(*sms, destination, cancel); !copied) return copied;
  if (auto copied = copy_address_books(*manifest_db, source, manifest_db_path, destination, cancel); !copied) {
    return copied;
  }
  if (!retain_media) return {};
  // Opens the message database in the source, not the copy made above.
  auto paths = collect_attachment_paths(source, include_video_attachments);
  if (!paths) return std::unexpected(paths.error());
  // Attachments go through the same manifest connection as the files before them, and the first
  // real error stops the loop.
  for (const std::string& relative : *paths) {
    if (auto copied =
            copy_resolved_relative_path(*manifest_db, source, manifest_db_path, relative, destination, cancel);
        !copied) {
      return copied;
    }
  }
  return {};
}

}  // namespace corvane::device_backup

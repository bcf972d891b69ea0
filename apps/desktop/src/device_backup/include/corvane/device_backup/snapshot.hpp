// The minimal import snapshot: out of a full device backup, exactly what message ingest reads (the
// property lists and Manifest.db, sms.db, the address books and, when asked, the message-linked
// media that pass the media rules), copied in the backup's own layout so that the result is itself
// a small, valid backup folder. Files are copied as they are: an encrypted backup gives an
// encrypted snapshot.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/backup_probe/manifest_lookup.hpp"
#include "corvane/common/sqlite.hpp"
#include "corvane/device_backup/error.hpp"

namespace corvane::device_backup {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr const char* kEncryptedWithoutPasswordText =
    "The backup completed as an encrypted snapshot, but Corvane could not read a usable backup password from this "
    "Mac's keychain.";

inline constexpr const char* kWrongBackupPasswordText =
    "The backup password was not accepted. The encrypted backup is kept on this computer: enter the right password "
    "for it in Backups to import it.";

// <app data>/kept-device-backups: full encrypted backups whose import still waits for the right password.
std::filesystem::path kept_device_backups_root(const std::filesystem::path& app_data_dir);

// <app data>/managed-backups/pending-<job id>
std::filesystem::path pending_snapshot_root(const std::filesystem::path& app_data_dir, std::string_view job_id);

// Wipes and recreates `destination`, then fills it from `source`. The source is only read.
BackupResult<void> build_minimal_snapshot(const std::filesystem::path& source, const std::filesystem::path& destination,
                                          bool retain_media, bool include_video_attachments,
                                          const std::optional<std::string>& password, const CancelFlag& cancel);

// The part of the build for an encrypted source (after the four top-level files are copied).
BackupResult<void> build_minimal_encrypted_snapshot(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination, bool retain_media,
                                                    bool include_video_attachments,
                                                    const std::optional<std::string>& password,
                                                    const CancelFlag& cancel);

// Copies the resolved file to <destination>/<first two characters>/<fileID>. The fileID comes from
// the device's Manifest.db and must be 40 hexadecimal digits before it becomes part of a path.
BackupResult<void> copy_resolved_backup_file(const backup_probe::ResolvedBackupFile& file,
                                             const std::filesystem::path& destination, const CancelFlag& cancel);

// Resolves the path (HomeDomain preferred, any domain otherwise) and copies it; a file that is not
// in the backup is skipped.
BackupResult<void> copy_resolved_relative_path(sqlite::Connection& manifest_db, const std::filesystem::path& source,
                                               const std::filesystem::path& manifest_db_path,
                                               std::string_view relative_path,
                                               const std::filesystem::path& destination, const CancelFlag& cancel);

// The normalized relative paths of the message-linked attachments to copy, first occurrence first.
BackupResult<std::vector<std::string>> collect_attachment_paths(const std::filesystem::path& source,
                                                                bool include_video_attachments);
BackupResult<std::vector<std::string>> collect_attachment_paths_from_sms_db(sqlite::Connection& sms_db,
                                                                            bool include_video_attachments);

BackupResult<bool> table_exists(sqlite::Connection& connection, std::string_view table);
// "a.<name>" when the attachment table has the column (ASCII case ignored), else "NULL".
BackupResult<std::string> column_expr_or_null(sqlite::Connection& connection, std::string_view column);

bool should_copy_attachment(const std::optional<std::string>& mime_type, const std::optional<std::string>& display_name,
                            const std::optional<std::string>& transfer_name, std::string_view relative_path,
                            bool include_video_attachments);
std::optional<std::string> attachment_display_name(const std::optional<std::string>& filename,
                                                   const std::optional<std::string>& transfer_name);
bool is_plugin_payload_attachment(const std::optional<std::string>& display_name,
                                  const std::optional<std::string>& transfer_name, std::string_view relative_path);

}  // namespace corvane::device_backup

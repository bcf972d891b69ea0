// Selecting the attachments of an import: which attachment rows of sms.db there are, whether each
// file is kept in the import's retained-media folder, under which name and from which backup file,
// whether the backup holds the files that are not kept, and the web links of link-preview payloads.
// Nothing here writes to the library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "corvane/common/sqlite.hpp"
#include "corvane/sms_ingest/encrypted_backup/files.hpp"
#include "corvane/sms_ingest/error.hpp"
#include "corvane/sms_ingest/opened_source.hpp"
#include "corvane/sms_ingest/request.hpp"

namespace corvane::sms_ingest {

// One row of sms.db's `attachment` table, as stored (texts made valid UTF-8).
struct AttachmentCandidate {
  std::int64_t rowid = 0;
  std::optional<std::string> guid;
  std::optional<std::string> filename;  // the file's path on the phone
  std::optional<std::string> transfer_name;
  std::optional<std::string> mime_type;  // not trimmed
  std::optional<std::int64_t> total_bytes;
  std::optional<std::int64_t> created_date;  // seconds or nanoseconds since 2001-01-01
};

// A plain backup stores its files readable as they are.
struct PlainAttachmentSource {
  std::filesystem::path path;
};
using AttachmentRetentionSource = std::variant<PlainAttachmentSource, encrypted_backup::PreparedEncryptedBackupFile>;

// One file to write. Owns everything it needs, so a worker thread can carry it out alone.
struct AttachmentRetentionJob {
  std::int64_t attachment_id = 0;
  std::filesystem::path destination_path;   // always inside the import's retained-media folder
  std::optional<std::string> preview_hint;  // "image/heic" for HEIC and HEIF names
  AttachmentRetentionSource source;
};

struct AttachmentIngestPlan {
  AttachmentCandidate candidate;
  std::optional<std::string> backup_relative_path;  // the normalized filename; absent when empty
  std::optional<std::string> display_name;
  std::optional<std::string> extracted_text;  // a payload's meaningful links, one per line (with retention only)
  std::int64_t created_at_ms = 0;
  bool retain = false;                                  // the retention rule wants the file kept
  std::optional<AttachmentRetentionJob> retention_job;  // retained and its source was found
  // Whether the backup holds the file: true with a retention job (its source was found); without
  // one, whether the backup's file list names the file and the file stands in the backup folder
  // (looked at, never read); false without a filename. Absent when the look-up could not be made.
  std::optional<bool> backup_holds_file;
};

// Look-ups of one plan building, by normalized relative path (exact text). A failed look-up is
// cached as absent too, so each path is looked up, and warned about, once per import.
using PlainSourceCache = std::unordered_map<std::string, std::optional<std::filesystem::path>>;
using EncryptedSourceCache =
    std::unordered_map<std::string, std::optional<encrypted_backup::PreparedEncryptedBackupFile>>;

// The attachments linked to at least one message, one row each, in ascending ROWID; absent when
// sms.db has no `attachment` or no `message_attachment_join` table.
IngestResult<std::optional<std::vector<AttachmentCandidate>>> read_attachment_candidates(
    corvane::sqlite::Connection& sms_db);

// Images and PDFs always; video and audio only with include_video_attachments; decided by the
// MIME type first, then by the extension of the display name (else transfer name, else path).
// Link-preview payloads never.
bool should_retain_attachment(const IngestRequest& request, std::optional<std::string_view> mime_type,
                              std::optional<std::string_view> display_name,
                              std::optional<std::string_view> transfer_name,
                              std::optional<std::string_view> backup_relative_path);

// The last path component of `filename` (invalid UTF-8 shown as U+FFFD), else `transfer_name`.
std::optional<std::string> attachment_display_name(std::optional<std::string_view> filename,
                                                   std::optional<std::string_view> transfer_name);

// `created_date` (seconds, or nanoseconds when its magnitude is 10^12 or more) as Unix
// milliseconds; `default_ms` when absent.
std::int64_t attachment_created_at_ms(std::optional<std::int64_t> created_date, std::int64_t default_ms);

// The normal components of the path below `retained_media_dir` (root, "." and ".." skipped, so it
// never leads out); when there are none, the last component of the transfer name, else of the
// display name, else "attachment-{rowid}".
std::filesystem::path attachment_destination_path(const std::filesystem::path& retained_media_dir,
                                                  std::string_view backup_relative_path, std::int64_t rowid,
                                                  std::optional<std::string_view> transfer_name,
                                                  std::optional<std::string_view> display_name);

// One plan per candidate, in the same order. Never fails: a problem of one attachment becomes an
// absent value (some print a warning). Payloads are read for their links only with media retention;
// every file that gets no retention job is looked up once, all in one query (backup_held_files).
std::vector<AttachmentIngestPlan> build_attachment_ingest_plans(const IngestRequest& request, OpenedSource& source,
                                                                std::vector<AttachmentCandidate> candidates,
                                                                std::int64_t default_created_at_ms,
                                                                const std::filesystem::path& retained_media_dir);

// Which of these relative paths (normalized as resolve_backup_file_with_connection normalizes them)
// the backup holds: the file row it resolves to (the HomeDomain row first, else the smallest domain,
// then fileID; files only) has a valid fileID and its file stands in the backup folder by the rules
// of backup_files.hpp. One query for all the paths on the given Manifest.db connection (for an
// encrypted backup, its decrypted copy); the files are only looked at, never opened. Answers the
// held paths in their normalized form.
IngestResult<std::unordered_set<std::string>> backup_held_files(corvane::sqlite::Connection& manifest_db,
                                                                const std::filesystem::path& backup_dir,
                                                                std::span<const std::string> relative_paths);

// Every distinct http:// or https:// link in the file, in the order first seen, without trailing
// punctuation. Filesystem when the file cannot be read.
IngestResult<std::vector<std::string>> extract_urls_from_attachment_path(const std::filesystem::path& path);
// The same from a file the caller has opened (a backup's own file, opened without following links);
// `path` only names it in errors.
IngestResult<std::vector<std::string>> extract_urls_from_open_file(int fd, const std::filesystem::path& path);
std::vector<std::string> extract_urls_from_text(std::string_view bytes);

// False for the empty text, text with U+FFFD, and the namespace links that image and document
// metadata embeds (RDF, Dublin Core, XMP, colour profiles, ...).
bool is_meaningful_extracted_url(std::string_view url);

// The attachment's file in a plain backup, through the opened Manifest.db; a failure prints
// "warning: could not resolve attachment ..." once per path.
std::optional<std::filesystem::path> resolve_plain_attachment_source(const IngestRequest& request, OpenedSource& source,
                                                                     std::int64_t attachment_id,
                                                                     std::string_view relative_path,
                                                                     PlainSourceCache& cache);

// The attachment's file of an encrypted backup with its unwrapped key; absent for a plain backup.
// A failure prints "warning: could not prepare encrypted attachment ..." once per path.
std::optional<encrypted_backup::PreparedEncryptedBackupFile> resolve_encrypted_attachment_source(
    std::string_view backup_path, OpenedSource& source, std::int64_t attachment_id, std::string_view relative_path,
    EncryptedSourceCache& cache);

}  // namespace corvane::sms_ingest

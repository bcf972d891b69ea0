// Media of an export: each attachment of the exported messages as the one record every writer
// shows it from, the copies of retained files (and their previews) in the export's media/ folder
// with their SHA-256, and the description of every file an export delivers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/export_model/error.hpp"
#include "corvane/store/export_reads.hpp"

namespace corvane::exports {

// One attachment as the reports show it.
struct RenderAttachment {
  store::ExportAttachmentRecord attachment;
  std::string filename;                       // display name
  std::vector<std::string> link_urls;         // a link preview's links, in order
  std::optional<std::string> relative_path;   // the copied file, relative to the export folder ("media/…")
  std::optional<std::string> preview_path;    // the image a writer shows, relative to the export folder
  bool is_image = false;
  bool is_pdf = false;
  bool is_video = false;
  bool is_audio = false;
  bool is_link_preview = false;
  bool copied_to_export = false;  // the file or its preview was copied
  // Media were asked for but the file could not be provided, and the import did not record that
  // the backup held it (it found no file there, or recorded nothing).
  bool missing_from_backup = false;
  // Media were asked for, but the import kept no copy of a file the backup held or was not searched
  // for: its media choice left the file out, or its copy failed. Never also missing from the backup.
  bool not_kept_at_import = false;
  // Media were asked for and the import kept a copy of the file, but that copy could not be read or
  // copied into this export (removed from the library's folder, a disk error). The backup held the
  // file, so it is neither missing from the backup nor not kept. At most one of the three is true.
  bool retained_copy_unavailable = false;

  bool operator==(const RenderAttachment&) const = default;
};

// One written file of an export.
struct ArtifactFile {
  std::string artifact_type;  // "media", "html_document", …, "manifest", "zip_package"
  std::filesystem::path path;
  std::string relative_path;  // relative to the base folder, "/" separators
  std::optional<std::uint64_t> total_bytes;
  std::string sha256;  // lowercase hexadecimal

  bool operator==(const ArtifactFile&) const = default;
};

// What the copying stage answers. Every attachment asked for with media counts exactly once:
// copied (its file, or its preview when the file is gone), missing, not kept at import, or with its
// retained copy unavailable; link previews count in none.
struct PreparedRenderAttachments {
  std::map<std::int64_t, std::vector<RenderAttachment>> by_message_id;  // each list in input order
  std::uint64_t copied_count = 0;
  std::uint64_t missing_count = 0;
  std::uint64_t not_kept_count = 0;
  std::uint64_t retained_copy_unavailable_count = 0;
  std::vector<ArtifactFile> media_artifacts;  // "media" files in the order they were written

  bool operator==(const PreparedRenderAttachments&) const = default;
};

// Turns the attachment records (in the library's order) into render attachments and, with
// `include_media`, copies each retained file and its stored preview into `media_dir`, hashing on
// the way. A copy whose source cannot be read never fails the export: the attachment is marked
// missing, not kept, or with its retained copy unavailable, by what the import recorded of it. A
// copy that cannot be written (a full disk) fails it with that error.
ExportResult<PreparedRenderAttachments> prepare_render_attachments(
    const std::filesystem::path& export_dir, bool include_media,
    std::span<const store::ExportAttachmentRecord> attachments, const std::filesystem::path& media_dir);

struct CopiedFile {
  std::uint64_t total_bytes = 0;
  std::string sha256;  // lowercase hexadecimal

  bool operator==(const CopiedFile&) const = default;
};

// Why a copy failed: ExportError::Filesystem, and whether it was the destination that could not be
// written (else the source could not be read).
struct CopyFailure {
  bool writing = false;
  ExportError error;
};

// Copies `source` to `destination` (parent folders created, an existing file replaced), hashing
// the bytes as they pass; at most one 1 MiB chunk is held. The copy is written under a temporary
// name beside the destination and renamed once whole: on failure no partial file is left behind.
std::expected<CopiedFile, CopyFailure> copy_file_with_sha256(const std::filesystem::path& source,
                                                             const std::filesystem::path& destination);

// Size and SHA-256 of a written file, as an artifact relative to `base_dir`.
ExportResult<ArtifactFile> hash_existing_artifact(std::string_view artifact_type, const std::filesystem::path& base_dir,
                                                  const std::filesystem::path& path);

// `path` without the leading components of `base`, joined with "/" (ill-formed UTF-8 shown as
// U+FFFD); every component of `path` when it does not lie inside `base`.
std::string relative_path_string(const std::filesystem::path& base, const std::filesystem::path& path);

// The ASCII-lowercased extension of the name's last component: the text after its last ".",
// none for a name without one, for a hidden file's name (".profile") and for "..", empty for a
// name ending in ".".
std::optional<std::string> file_extension(const std::optional<std::string>& name);

// A file-name component of ASCII letters, digits, ".", "_" and single inner "-" (every other
// character becomes "-"), at most 96 bytes; "attachment" when nothing is left.
std::string sanitize_filename_component(std::string_view text);

// The http:// and https:// links of a link preview's extracted text, in order, duplicates kept,
// without the namespace addresses that image and document metadata carry.
std::vector<std::string> preview_link_urls(std::string_view text);

}  // namespace corvane::exports

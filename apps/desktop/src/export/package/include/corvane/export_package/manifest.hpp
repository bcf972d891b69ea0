// manifest.json: what an export is (id, format, time), where it came from (import, backup,
// conversation), how it was made (options), its counts, a few English notes, and every delivered
// file (media and report) with its size and SHA-256 so a recipient can check them. Unlike
// report.json, every key is always present: an absent value is written as null.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/common/device_identity.hpp"
#include "corvane/export_model/error.hpp"
#include "corvane/export_model/format.hpp"
#include "corvane/export_model/media.hpp"
#include "corvane/export_model/requests.hpp"

namespace corvane::exports {

// The conversation and its source, in the document's key order; the device's fields, under their
// JSON keys (kDeviceIdentityFields), stand after backupPath.
struct ManifestScope : DeviceIdentity {
  std::string import_id;
  std::optional<std::string> backup_id;
  std::string backup_path;
  std::optional<std::int64_t> backup_created_at_utc_ms;
  std::int64_t imported_at_utc_ms = 0;
  std::optional<std::string> owner_phone_number;
  std::optional<std::string> owner_display_name;
  std::optional<std::string> owner_apple_id;
  std::int64_t chat_id = 0;
  std::int64_t source_chat_id = 0;
  std::string conversation_title;
  std::optional<std::string> participant_summary;
  std::optional<std::string> conversation_service;
  std::uint64_t participant_count = 0;
  std::uint64_t message_count = 0;  // the conversation's stored count, not the number exported
  std::optional<std::int64_t> first_message_at_utc_ms;
  std::optional<std::int64_t> last_message_at_utc_ms;
  std::optional<std::int64_t> selected_date_from_utc_ms;
  std::optional<std::int64_t> selected_date_to_utc_ms;

  bool operator==(const ManifestScope&) const = default;
};

// The export's settings, in the document's key order.
struct ManifestOptions {
  HtmlExportOrder order = HtmlExportOrder::OldestFirst;
  bool printer_friendly = false;
  std::optional<PdfExportPaperSize> paper_size;  // null for every format but PDF
  bool include_media = false;
  bool inline_images = false;
  HtmlExportImageSize image_size = HtmlExportImageSize::Medium;
  bool show_service_type = false;
  bool include_contact_names = false;
  bool include_technical_appendix = false;
  bool include_attachment_appendix = false;
  bool create_zip_package = false;      // a ZIP is really made
  bool zip_password_protected = false;  // ... and encrypted
  std::string timestamp_timezone;

  bool operator==(const ManifestOptions&) const = default;
};

struct ManifestCounts {
  std::uint64_t message_count = 0;     // messages exported
  std::uint64_t attachment_count = 0;  // attachment records of those messages, link previews included
  std::uint64_t copied_attachment_count = 0;
  std::uint64_t missing_attachment_count = 0;
  std::uint64_t not_kept_attachment_count = 0;  // held by the backup, not kept at import
  std::uint64_t retained_copy_unavailable_count = 0;  // kept at import, the copy unreadable at export

  bool operator==(const ManifestCounts&) const = default;
};

struct ManifestArtifact {
  std::string artifact_type;
  std::string relative_path;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> sha256;

  bool operator==(const ManifestArtifact&) const = default;
};

// The listing of one delivered file.
ManifestArtifact manifest_artifact(const ArtifactFile& file);

struct ExportManifest {
  std::string export_id;
  std::string format;  // "html", "pdf", "json", "xlsx"
  std::int64_t generated_at_utc_ms = 0;
  ManifestScope scope;
  ManifestOptions options;
  ManifestCounts counts;
  std::vector<std::string> notes;
  std::vector<ManifestArtifact> artifacts;  // the media, then the report

  bool operator==(const ExportManifest&) const = default;
};

// Of the attachments not kept at import, how many the backup's file list holds and how many it
// lacks; the import did not look the others up.
struct NotKeptInBackupCounts {
  std::uint64_t held = 0;
  std::uint64_t missing = 0;

  bool operator==(const NotKeptInBackupCounts&) const = default;
};
NotKeptInBackupCounts count_not_kept_in_backup(
    const std::map<std::int64_t, std::vector<RenderAttachment>>& attachments);

// The notes every export gets (English in every report language): the scope note, the media
// note, the missing-attachments note when some are missing, the not-kept note when the import
// kept no copy of some (saying how many of those files the backup holds and how many it lacks,
// where the import looked), and the retained-copy note when the import's copy of some was
// unavailable.
std::vector<std::string> build_manifest_notes(ExportFormat format, const StartHtmlExportRequest& render_request,
                                              std::uint64_t copied_count, std::uint64_t missing_count,
                                              std::uint64_t not_kept_count,
                                              std::uint64_t retained_copy_unavailable_count,
                                              NotKeptInBackupCounts not_kept_in_backup = {});

// Writes the manifest in the writing form of json_writing.hpp: a new file beside `path`, renamed
// over it once complete. ExportError::Filesystem when the file cannot be created or finished,
// ExportError::Serialization when writing fails part-way; no file is left behind either way.
ExportResult<void> write_json_manifest(const std::filesystem::path& path, const ExportManifest& manifest);

}  // namespace corvane::exports

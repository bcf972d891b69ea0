// Media of an export: each attachment of the exported messages as the one record every writer
// shows it from, the copies of retained files (and their previews) in the export's media/ folder
// with their SHA-256, and the description of every file an export delivers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/export/error.hpp"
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
  bool copied_to_export = false;     // the file or its preview was copied
  bool missing_from_backup = false;  // media were asked for but the file could not be provided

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

}  // namespace corvane::exports

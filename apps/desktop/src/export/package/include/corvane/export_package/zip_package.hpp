// The optional ZIP archive of an export, export-<ms>.zip beside the export folder: every delivered
// file (media, report, manifest.json) under its path relative to the export folder, Deflate level
// 6, mode 0644, the entry times in UTC, and WinZip AES-256 when a password is given.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "corvane/export_model/error.hpp"
#include "corvane/export_model/media.hpp"

namespace corvane::exports {

// Packs `artifacts` in order into `archive_path` and answers the archive's own artifact
// ("zip_package", relative to `export_root`). Artifacts with a blank relative path are skipped,
// and so is a second one that would get the same entry name. The password is taken as sent and
// trimmed here; blank means no encryption.
//
// The archive is written inside a private folder (0700) beside `archive_path` and renamed out only
// when complete and 0600, so no other account can read any of it at any moment, and a failure
// leaves whatever was there before and no temporary. Files are streamed, never held
// whole. ExportError::Filesystem when a folder, a packed file or the archive file fails,
// ExportError::Zip when the archive writer refuses.
ExportResult<ArtifactFile> create_zip_package(const std::filesystem::path& export_root,
                                              const std::filesystem::path& archive_path,
                                              std::span<const ArtifactFile> artifacts,
                                              const std::optional<std::string>& password);

}  // namespace corvane::exports

// What a job records about itself: the scope document of its library row and its manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/export_model/format.hpp"
#include "corvane/export_model/media.hpp"
#include "corvane/export_model/requests.hpp"
#include "corvane/export_package/manifest.hpp"
#include "corvane/store/export_reads.hpp"

namespace corvane::exports::detail {

// The job row's scope_json: compact JSON with its keys in ascending byte order. `scope` is the
// record as read (before any backfill); the owner number is the request's.
std::string scope_document(const CommonExportOptions& options, const store::ExportChatScopeSummary& scope,
                           ExportFormat format);

struct ManifestFacts {
  std::string job_id;
  ExportFormat format = ExportFormat::Html;
  std::int64_t generated_at_ms = 0;
  bool zip_made = false;
  std::uint64_t message_count = 0;
  std::uint64_t attachment_count = 0;
  std::uint64_t copied_count = 0;
  std::uint64_t missing_count = 0;
  std::uint64_t not_kept_count = 0;
  std::uint64_t retained_copy_unavailable_count = 0;
  std::vector<std::string> notes;
};

// The manifest of a job; `scope` carries the backfilled owner number, `artifacts` are the media
// files and the report.
ExportManifest build_manifest(const ManifestFacts& facts, const CommonExportOptions& options,
                              const StartHtmlExportRequest& render_request,
                              const store::ExportChatScopeSummary& scope, const std::vector<ArtifactFile>& artifacts);

}  // namespace corvane::exports::detail

// The written report of an export as the job runner sees it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::exports {

struct GeneratedReportArtifact {
  std::filesystem::path path;
  std::string artifact_type;  // "html_document", "pdf_document", "json_document", "xlsx_document"
  std::string report_kind;    // "html", "pdf", "json", "xlsx"
  bool manual_save_required = false;  // the PDF went to the print dialog instead of a file
  std::optional<std::string> manual_save_instructions;

  bool operator==(const GeneratedReportArtifact&) const = default;
};

}  // namespace corvane::exports

// The report pages: the phone-style conversation page (index.html) and the printable report page
// that the PDF export prints (_pdf-source.html). Both are one self-contained HTML file each.
#pragma once

#include <filesystem>
#include <optional>

#include "corvane/export_model/error.hpp"
#include "corvane/export_model/format.hpp"
#include "corvane/export_model/report_input.hpp"
#include "corvane/export_model/requests.hpp"

namespace corvane::report {

// Which page to write, with the settings only the printable page reads.
struct PageSettings {
  exports::ExportFormat format = exports::ExportFormat::Html;  // Html: the phone page; Pdf: the printable page
  bool printer_friendly = false;
  std::optional<exports::PdfExportPaperSize> paper_size;
  bool include_header_section = false;
  bool include_statistics_section = false;
  std::optional<exports::PdfTranscriptStyle> transcript_style;
};

// The inline picture width in CSS pixels: small 280, medium 390, large 540.
int inline_image_width(exports::HtmlExportImageSize size);

// Writes the page the settings select to `path` (complete or not at all: a file under a temporary
// name renamed into place).
exports::ExportResult<void> write_html_document(const std::filesystem::path& path, const exports::ReportInput& input,
                                                const PageSettings& settings);

}  // namespace corvane::report

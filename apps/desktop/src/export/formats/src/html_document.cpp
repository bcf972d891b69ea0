/*
 * Sends a report to the PDF writer when the settings ask for PDF and to the phone-style HTML page
 * for any other format.
 */
#include "corvane/export_formats/html_document.hpp"

#include "corvane/export_formats/pdf_document.hpp"
#include "phone_page.hpp"

namespace corvane::report {

int inline_image_width(exports::HtmlExportImageSize size) {
  switch (size) {
    case exports::HtmlExportImageSize::Small:
      return 280;
    case exports::HtmlExportImageSize::Medium:
      return 390;
    case exports::HtmlExportImageSize::Large:
      return 540;
  }
  // Reached only by a value that matches no enumerator; it gets the Medium width.
  return 390;
}

exports::ExportResult<void> write_html_document(const std::filesystem::path& path, const exports::ReportInput& input,
                                                const PageSettings& settings) {
  const int width = inline_image_width(input.request.image_size);
  if (settings.format == exports::ExportFormat::Pdf) {
    // Either bound alone counts as a filter, so open-ended ranges do too.
    const bool has_date_filter = input.request.date_from_utc_ms || input.request.date_to_utc_ms;
    return write_pdf_report_document(path, input, width, has_date_filter, settings);
  }
  return phone::write_iphone_html_file(path, input);
}

}  // namespace corvane::report

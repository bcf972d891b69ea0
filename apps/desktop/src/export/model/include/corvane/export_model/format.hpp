// The four report formats and the fixed names that go with each.
#pragma once

#include <string_view>

namespace corvane::exports {

enum class ExportFormat { Html, Pdf, Json, Xlsx };

// "html", "pdf", "json", "xlsx": the job row's, the manifest's and the summary's format.
std::string_view format_key(ExportFormat format);
// "HTML", "PDF", "JSON", "XLSX": the name inside progress labels and manifest notes.
std::string_view format_display_name(ExportFormat format);
// "index.html", "report.pdf", "report.json", "report.xlsx".
std::string_view format_report_file_name(ExportFormat format);
// "html_document", "pdf_document", "json_document", "xlsx_document".
std::string_view format_artifact_type(ExportFormat format);
// The stage that writes the report: "writing_html", "rendering_pdf", "writing_json", "writing_xlsx".
std::string_view format_writing_stage(ExportFormat format);

}  // namespace corvane::exports

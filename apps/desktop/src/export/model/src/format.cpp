/*
 * Maps an export format to its fixed strings through one constant table, so a format's key, file
 * name and stage name sit together in one row.
 */
#include "corvane/export_model/format.hpp"

#include <array>
#include <cstddef>

namespace corvane::exports {
namespace {

struct FormatNames {
  std::string_view key;
  std::string_view display_name;
  std::string_view report_file;
  std::string_view artifact_type;
  std::string_view writing_stage;
};

// Rows are found by position: the format with numeric value 2 gets the "json" row, so the order
// here must follow the enumerators.
constexpr std::array<FormatNames, 4> kFormats = {{
    {"html", "HTML", "index.html", "html_document", "writing_html"},
    {"pdf", "PDF", "report.pdf", "pdf_document", "rendering_pdf"},
    {"json", "JSON", "report.json", "json_document", "writing_json"},
    {"xlsx", "XLSX", "report.xlsx", "xlsx_document", "writing_xlsx"},
}};

// No bounds check: the format's numeric value must be 0 to 3.
const FormatNames& names(ExportFormat format) { return kFormats[static_cast<std::size_t>(format)]; }

}  // namespace

std::string_view format_key(ExportFormat format) { return names(format).key; }
std::string_view format_display_name(ExportFormat format) { return names(format).display_name; }
std::string_view format_report_file_name(ExportFormat format) { return names(format).report_file; }
std::string_view format_artifact_type(ExportFormat format) { return names(format).artifact_type; }
std::string_view format_writing_stage(ExportFormat format) { return names(format).writing_stage; }

}  // namespace corvane::exports

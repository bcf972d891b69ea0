// The XLSX report: `report.xlsx`, a workbook with one row per message on Transcript sheets, the
// attachment inventory and the export's metadata, every cell a text in the report language.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/export_model/error.hpp"
#include "corvane/export_model/report_input.hpp"

namespace corvane::exports {

// Data rows of one Transcript sheet: with its heading row a sheet holds the format's 1,048,576
// rows; later messages continue on "Transcript_2", "Transcript_3", ...
inline constexpr std::uint32_t kXlsxRowsPerTranscriptSheet = 1'048'575;

// Hyperlinks one sheet may hold; further "Open file" cells show the path as plain text.
inline constexpr std::size_t kXlsxMaxLinksPerSheet = 65'530;

// The longest cell text, counted as the spreadsheet counts it: in UTF-16 code units.
inline constexpr std::size_t kXlsxMaxCellUnits = 32'767;

// The cell-size guard every cell text passes through. A text longer than kXlsxMaxCellUnits UTF-16
// code units keeps the longest run of whole characters that fits in 32,753 units, followed by
// " [truncated]" (32,765 units at most); a shorter text is returned unchanged. Ill-formed UTF-8
// is repaired first (U+FFFD), since the package must be well-formed XML.
std::string xlsx_cell_text(std::string_view text);

// Writes the workbook to `path` through a temporary file beside it that takes the final name
// only once the workbook is complete, so an earlier file there stays intact on failure.
// Memory stays flat however many messages the conversation holds: rows go to disk as they are
// written. Errors of the workbook writer are ExportError::Xlsx with its own message; a failed
// message walk answers the walk's error.
ExportResult<void> write_xlsx_document(const std::filesystem::path& path, const ReportInput& input);

}  // namespace corvane::exports

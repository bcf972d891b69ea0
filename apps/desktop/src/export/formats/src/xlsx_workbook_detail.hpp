// The workbook writer with its sheet size as a parameter, so that the tests can split the
// transcript without writing a million rows.
#pragma once

#include <cstdint>
#include <filesystem>

#include "corvane/export_model/error.hpp"
#include "corvane/export_model/report_input.hpp"

namespace corvane::exports::detail {

ExportResult<void> write_xlsx_document(const std::filesystem::path& path, const ReportInput& input,
                                       std::uint32_t rows_per_transcript_sheet);

}  // namespace corvane::exports::detail

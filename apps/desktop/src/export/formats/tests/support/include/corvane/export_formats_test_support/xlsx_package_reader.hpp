// Reads an XLSX package back for the workbook tests: the sheet names, each cell's text as a
// spreadsheet shows it (XML entities and _xHHHH_ escapes decoded), which cells carry a style,
// and where each hyperlink points. Only what the writer under test produces is understood.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::exports::testing {

using CellRef = std::pair<unsigned, unsigned>;  // 0-based row and column

struct SheetContent {
  std::map<CellRef, std::string> cells;       // every cell written, empty ones included
  std::set<CellRef> styled;                   // cells written with a format
  std::map<CellRef, std::string> links;       // cell → the relationship's target
  std::map<CellRef, std::string> link_modes;  // cell → the relationship's target mode

  // The cell's text, "" when no cell was written there.
  std::string at(unsigned row, unsigned col) const;
  // Rows from 0 to the last row holding a cell.
  unsigned row_count() const;
  // The texts of one row, columns 0 up to the last written one.
  std::vector<std::string> row(unsigned row) const;
};

// One entry of the package, whole or its first `limit` bytes; nothing when it is missing.
std::optional<std::string> read_package_entry(const std::filesystem::path& package, const std::string& name,
                                              std::size_t limit = std::string::npos);

// The sheet names of xl/workbook.xml, in order.
std::vector<std::string> read_sheet_names(const std::filesystem::path& package);

// Sheet `index` (0-based, in workbook order) with its hyperlinks; with `keep_row`, only the cells
// of the rows it accepts (big sheets read faster).
SheetContent read_sheet(const std::filesystem::path& package, std::size_t index,
                        const std::function<bool(unsigned row)>& keep_row = {});

// A text as a spreadsheet reads it from a cell: XML entities and _xHHHH_ escapes decoded.
std::string decode_cell_xml(std::string_view xml);

}  // namespace corvane::exports::testing

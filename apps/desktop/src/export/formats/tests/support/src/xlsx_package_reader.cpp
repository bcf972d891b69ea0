/*
 * Pulls one zip entry at a time into memory and picks XML apart with plain string searches instead
 * of a parser. read_package_entry supplies the text, for_each_tag walks the elements of one name,
 * and the callbacks in read_sheet_names and read_sheet turn each tag into a name, a cell or a
 * link. A sheet takes two passes over the same text: cells first, then hyperlinks, whose ids are
 * looked up in the sheet's relationships entry. A package or sheet entry that cannot be opened
 * gives an empty result, not an exception.
 */
#include "corvane/export_formats_test_support/xlsx_package_reader.hpp"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace corvane::exports::testing {
namespace {

// Picks the byte count from the code point's range and fills it from the high bits down. U+017C
// takes two bytes: 0xC0 | 5 = 0xC5, then 0x80 | 0x3C = 0xBC.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The raw value of `name="…"` inside one tag; `key` is ` name="`.
std::optional<std::string_view> raw_attribute(std::string_view tag, std::string_view key) {
  // The blank at the front of `key` makes the name match whole, so ` r="` is not found at the end
  // of a longer attribute name. The view returned points into the caller's text and must not
  // outlive it.
  const std::size_t start = tag.find(key);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t value_start = start + key.size();
  return tag.substr(value_start, tag.find('"', value_start) - value_start);
}

// The value of `name="…"` inside one tag, decoded.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  // Appended piece by piece: g++ 12 at -O3 warns falsely about "literal" + std::string.
  std::string key(" ");
  key += name;
  key += "=\"";
  const auto raw = raw_attribute(tag, key);
  if (!raw) return std::nullopt;
  return decode_cell_xml(*raw);
}

// Letters count in base 26 with A as 1, so "AB12" gives column 1 * 26 + 2 = 28 and row 12,
// returned 0-based as {11, 27}. Parsing stops at the first character that is no digit, so a range
// such as "K2:L2" gives its first cell.
CellRef parse_ref(std::string_view ref) {
  unsigned col = 0;
  std::size_t i = 0;
  for (; i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z'; ++i)
    col = col * 26 + static_cast<unsigned>(ref[i] - 'A' + 1);
  unsigned row = 0;
  std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
  return {row - 1, col - 1};
}

// Calls `visit(tag)` for every opening or empty tag named `name` ("<name " …), with the text up to
// the end of the element's content for elements that have one.
template <class Visit>
void for_each_tag(std::string_view xml, std::string_view name, Visit visit) {
  // The blank after the name keeps "c" from matching `<cols>` and "sheet" from matching
  // `<sheets>`. It also means that a tag without attributes is not visited.
  std::string open("<");
  open += name;
  open += ' ';
  std::string close("</");
  close += name;
  close += '>';
  std::size_t at = 0;
  while ((at = xml.find(open, at)) != std::string_view::npos) {
    const std::size_t tag_end = xml.find('>', at);
    const std::string_view tag = xml.substr(at, tag_end - at + 1);
    std::string_view content;
    std::size_t next = tag_end + 1;
    // A slash before the closing bracket marks an empty element, whose content stays an empty
    // view.
    if (tag[tag.size() - 2] != '/') {
      // The first closing tag ends the element, so elements of the same name must not nest.
      const std::size_t content_end = xml.find(close, tag_end);
      content = xml.substr(tag_end + 1, content_end - tag_end - 1);
      next = content_end + close.size();
    }
    visit(tag, content);
    at = next;
  }
}

}  // namespace

std::string SheetContent::at(unsigned row, unsigned col) const {
  const auto found = cells.find({row, col});
  return found == cells.end() ? std::string() : found->second;
}

// The map sorts by row first, so its last key has the highest row. Rows without cells below that
// one count too, even those read_sheet left out through `keep_row`.
unsigned SheetContent::row_count() const { return cells.empty() ? 0 : cells.rbegin()->first.first + 1; }

std::vector<std::string> SheetContent::row(unsigned row) const {
  std::vector<std::string> values;
  for (auto it = cells.lower_bound({row, 0}); it != cells.end() && it->first.first == row; ++it) {
    // Columns come in ascending order, so the resize only grows the row and fills gaps with empty
    // texts. Cells in columns 0 and 3 give four values, the middle two empty.
    values.resize(it->first.second + 1);
    values[it->first.second] = it->second;
  }
  return values;
}

std::string decode_cell_xml(std::string_view xml) {
  // Most texts hold neither kind of escape and are copied as they are.
  if (xml.find('&') == std::string_view::npos && xml.find("_x") == std::string_view::npos) return std::string(xml);
  std::string out;
  out.reserve(xml.size());
  for (std::size_t i = 0; i < xml.size();) {
    if (xml[i] == '&') {
      const std::size_t end = xml.find(';', i);
      const std::string_view entity = xml.substr(i + 1, end - i - 1);
      if (entity == "amp")
        out += '&';
      else if (entity == "lt")
        out += '<';
      else if (entity == "gt")
        out += '>';
      else if (entity == "quot")
        out += '"';
      else if (entity == "apos")
        out += '\'';
      else if (entity.starts_with("#x"))
        append_utf8(out, static_cast<std::uint32_t>(std::stoul(std::string(entity.substr(2)), nullptr, 16)));
      else if (entity.starts_with("#"))
        append_utf8(out, static_cast<std::uint32_t>(std::stoul(std::string(entity.substr(1)))));
      else
        throw std::runtime_error("unknown entity " + std::string(entity));
      i = end + 1;
    } else if (xml.substr(i, 2) == "_x" && i + 6 < xml.size() && xml[i + 6] == '_' &&
               std::all_of(xml.begin() + static_cast<std::ptrdiff_t>(i + 2),
                           xml.begin() + static_cast<std::ptrdiff_t>(i + 6), is_hex)) {
      // The four hex digits sit between `_x` and `_`, so `_x0001_` becomes the single byte 0x01.
      append_utf8(out, static_cast<std::uint32_t>(std::stoul(std::string(xml.substr(i + 2, 4)), nullptr, 16)));
      // Skips all seven characters without looking at the result again. So `_x005F_x0041_` reads
      // as the literal text `_x0041_`: the first escape gives the underscore and the rest is
      // plain.
      i += 7;
    } else {
      out += xml[i++];
    }
  }
  return out;
}

std::optional<std::string> read_package_entry(const std::filesystem::path& package, const std::string& name,
                                              std::size_t limit) {
  int error = 0;
  zip_t* archive = zip_open(package.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) return std::nullopt;
  std::optional<std::string> content;
  if (zip_file_t* file = zip_fopen(archive, name.c_str(), 0)) {
    // Set before reading, so an entry that is there but empty gives an empty string, not nothing.
    content.emplace();
    char buffer[65536];
    zip_int64_t got;
    // Reads in blocks of up to 64 KiB, so the last one can pass `limit`; the resize below cuts the
    // excess.
    while (content->size() < limit && (got = zip_fread(file, buffer, sizeof buffer)) > 0) {
      content->append(buffer, static_cast<std::size_t>(got));
    }
    if (content->size() > limit) content->resize(limit);
    zip_fclose(file);
  }
  zip_discard(archive);
  return content;
}

std::vector<std::string> read_sheet_names(const std::filesystem::path& package) {
  std::vector<std::string> names;
  const auto workbook = read_package_entry(package, "xl/workbook.xml");
  if (!workbook) return names;
  for_each_tag(*workbook, "sheet",
               [&](std::string_view tag, std::string_view) { names.push_back(attribute(tag, "name").value_or("")); });
  return names;
}

SheetContent read_sheet(const std::filesystem::path& package, std::size_t index,
                        const std::function<bool(unsigned row)>& keep_row) {
  SheetContent sheet;
  // Takes the entry's name straight from the index, sheet1.xml for 0, which relies on the writer
  // numbering its sheets in workbook order.
  const std::string file = "sheet" + std::to_string(index + 1) + ".xml";
  const auto xml = read_package_entry(package, "xl/worksheets/" + file);
  if (!xml) return sheet;
  for_each_tag(*xml, "c", [&](std::string_view tag, std::string_view content) {
    const CellRef ref = parse_ref(raw_attribute(tag, " r=\"").value());
    // Left before any decoding, which is where the time is saved. The hyperlink pass below does
    // not use this filter, so `links` holds those of all rows.
    if (keep_row && !keep_row(ref.first)) return;
    if (raw_attribute(tag, " s=\"")) sheet.styled.insert(ref);
    std::string text;
    // Finds both `<t>` and `<t xml:space="preserve">`. Text is read from inside the cell alone,
    // not from a shared string table, so a cell with just a value is recorded with an empty text.
    const std::size_t t = content.find("<t");
    if (t != std::string_view::npos) {
      const std::size_t start = content.find('>', t) + 1;
      text = decode_cell_xml(content.substr(start, content.find("</t>", start) - start));
    }
    sheet.cells[ref] = std::move(text);
  });

  std::map<std::string, std::pair<std::string, std::string>> targets;  // id → target, mode
  // Without this entry `targets` stays empty and the links below, if there are any, get empty
  // targets.
  if (const auto rels = read_package_entry(package, "xl/worksheets/_rels/" + file + ".rels")) {
    for_each_tag(*rels, "Relationship", [&](std::string_view tag, std::string_view) {
      targets[attribute(tag, "Id").value()] = {attribute(tag, "Target").value_or(""),
                                               attribute(tag, "TargetMode").value_or("")};
    });
  }
  for_each_tag(*xml, "hyperlink", [&](std::string_view tag, std::string_view) {
    const CellRef ref = parse_ref(attribute(tag, "ref").value());
    // An id with no relationship inserts a pair of empty strings, so the link is still listed and
    // a test can see that it points nowhere.
    const auto& [target, mode] = targets[attribute(tag, "r:id").value_or("")];
    sheet.links[ref] = target;
    sheet.link_modes[ref] = mode;
  });
  return sheet;
}

}  // namespace corvane::exports::testing

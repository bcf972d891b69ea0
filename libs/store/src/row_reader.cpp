#include "row_reader.hpp"

#include <sqlite3.h>

#include <string_view>

#include <fmt/format.h>

#include "corvane/common/text.hpp"

namespace corvane::store::detail {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real number";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "NULL";
  }
}

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + need >= n) return false;  // the sequence runs past the end
    for (size_t k = 1; k <= need; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
    }
    i += need + 1;
  }
  return true;
}

}  // namespace

StoreError query_error(std::string message) {
  return StoreError::sqlite(corvane::sqlite::Error{0, std::move(message)});
}

void RowReader::fail(int index, const std::string& what) {
  if (error_) return;
  error_ = query_error(fmt::format("column {} (index {}) {}", statement_.column_name(index), index, what));
}

bool RowReader::check(int index, int wanted_type, bool null_allowed) {
  const int type = statement_.column_type(index);
  if (type == wanted_type) return true;
  if (type == SQLITE_NULL && null_allowed) return false;
  fail(index, fmt::format("holds {} where {} was expected", type_name(type), type_name(wanted_type)));
  return false;
}

std::string RowReader::checked_text(int index) {
  std::string value = statement_.column_text(index);
  if (is_valid_utf8(value)) return value;
  if (invalid_text_ == InvalidText::Replace) return corvane::to_valid_utf8(value);
  fail(index, "holds text that is not valid UTF-8");
  return {};
}

std::string RowReader::text(int index) {
  if (!check(index, SQLITE_TEXT, false)) return {};
  return checked_text(index);
}

std::optional<std::string> RowReader::optional_text(int index) {
  if (!check(index, SQLITE_TEXT, true)) return std::nullopt;
  std::string value = checked_text(index);
  if (error_) return std::nullopt;
  return value;
}

std::int64_t RowReader::int64(int index) {
  if (!check(index, SQLITE_INTEGER, false)) return 0;
  return statement_.column_int64(index);
}

std::optional<std::int64_t> RowReader::optional_int64(int index) {
  if (!check(index, SQLITE_INTEGER, true)) return std::nullopt;
  return statement_.column_int64(index);
}

std::uint64_t RowReader::count(int index) {
  const auto value = optional_int64(index);
  return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

std::optional<std::uint64_t> RowReader::optional_unsigned(int index) {
  const auto value = optional_int64(index);
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

bool RowReader::flag(int index) {
  const auto value = optional_int64(index);
  return value && *value != 0;
}

}  // namespace corvane::store::detail

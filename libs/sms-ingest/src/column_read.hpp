// Reading source and library columns with their declared kind. A value stored as another kind
// (text in an integer column, a blob or a number where text is read, NULL where an integer is required) is a
// database error of the import, not something to coerce silently. The one exception is text from
// the backup (read_optional_source_text), which is made valid UTF-8 instead.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "corvane/common/sqlite.hpp"
#include "corvane/common/text.hpp"
#include "corvane/sms_ingest/error.hpp"

namespace corvane::sms_ingest::detail {

inline std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

inline IngestError wrong_kind(const corvane::sqlite::Statement& stmt, int index, std::string_view wanted) {
  return IngestError::sqlite(fmt::format("invalid column type {} at index {} ({}), expected {}",
                                         storage_class_name(stmt.column_type(index)), index, stmt.column_name(index),
                                         wanted));
}

inline IngestResult<std::int64_t> read_int64(const corvane::sqlite::Statement& stmt, int index) {
  if (stmt.column_type(index) != SQLITE_INTEGER) return std::unexpected(wrong_kind(stmt, index, "integer"));
  return stmt.column_int64(index);
}

inline IngestResult<std::optional<std::int64_t>> read_optional_int64(const corvane::sqlite::Statement& stmt,
                                                                     int index) {
  const int type = stmt.column_type(index);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_INTEGER) return std::unexpected(wrong_kind(stmt, index, "integer"));
  return stmt.column_int64(index);
}

// The view stays valid until the statement steps again.
inline IngestResult<std::optional<std::string_view>> read_optional_text(const corvane::sqlite::Statement& stmt,
                                                                        int index) {
  const int type = stmt.column_type(index);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) return std::unexpected(wrong_kind(stmt, index, "text"));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.handle(), index));
  const int size = sqlite3_column_bytes(stmt.handle(), index);
  return std::string_view(text != nullptr ? text : "", static_cast<std::size_t>(size));
}

// Text from a backup as the library stores it: valid UTF-8. Ill-formed sequences become U+FFFD, and
// a blob where text belongs (damaged or hostile databases hold them) is read as its bytes and
// converted the same way, so one such cell neither fails the import nor later makes a whole list
// of the library unreadable. A number is still the wrong kind. The view is the statement's own
// value (valid until it steps again) or, when something had to be replaced, `converted`.
inline IngestResult<std::optional<std::string_view>> read_optional_source_text(const corvane::sqlite::Statement& stmt,
                                                                               int index, std::string& converted) {
  const int type = stmt.column_type(index);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return std::unexpected(wrong_kind(stmt, index, "text"));
  // Asked for as a blob, a text value keeps its bytes exactly.
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt.handle(), index));
  const int size = sqlite3_column_bytes(stmt.handle(), index);
  const std::string_view bytes(data != nullptr ? data : "", static_cast<std::size_t>(size > 0 ? size : 0));
  if (corvane::is_valid_utf8(bytes)) return bytes;
  converted = corvane::to_valid_utf8(bytes);
  return std::string_view(converted);
}

// The view stays valid until the statement steps again.
inline IngestResult<std::optional<std::span<const std::uint8_t>>> read_optional_blob(
    const corvane::sqlite::Statement& stmt, int index) {
  const int type = stmt.column_type(index);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_BLOB) return std::unexpected(wrong_kind(stmt, index, "blob"));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.handle(), index));
  const int size = sqlite3_column_bytes(stmt.handle(), index);
  if (data == nullptr || size <= 0) return std::span<const std::uint8_t>();
  return std::span<const std::uint8_t>(data, static_cast<std::size_t>(size));
}

// A count read as an optional integer: NULL or a negative value reads as 0.
inline IngestResult<std::uint64_t> read_count(const corvane::sqlite::Statement& stmt, int index) {
  auto value = read_optional_int64(stmt, index);
  if (!value) return std::unexpected(value.error());
  return *value && **value > 0 ? static_cast<std::uint64_t>(**value) : 0;
}

}  // namespace corvane::sms_ingest::detail

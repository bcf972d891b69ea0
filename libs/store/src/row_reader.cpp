/*
 * Reads the columns of a statement's current row as C++ values, checking each stored type first. A
 * mismatch is recorded in the reader and a placeholder returned, so the record is still built to
 * its end; callers must look at error() before using it, as collect_rows does.
 */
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

}  // namespace

StoreError query_error(std::string message) {
  return StoreError::sqlite(corvane::sqlite::Error{0, std::move(message)});
}

void RowReader::fail(int index, const std::string& what) {
  // Later columns are still read after a failure, and theirs must not hide the first cause.
  if (error_) return;
  error_ = query_error(fmt::format("column {} (index {}) {}", statement_.column_name(index), index, what));
}

// False means either an allowed NULL, with no error recorded, or a wrong type, with one. Nothing
// is converted: a real 3.0 fails where an integer is wanted.
bool RowReader::check(int index, int wanted_type, bool null_allowed) {
  const int type = statement_.column_type(index);
  if (type == wanted_type) return true;
  if (type == SQLITE_NULL && null_allowed) return false;
  fail(index, fmt::format("holds {} where {} was expected", type_name(type), type_name(wanted_type)));
  return false;
}

std::string RowReader::checked_text(int index) {
  std::string value = statement_.column_text(index);
  if (corvane::is_valid_utf8(value)) return value;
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
  // The error may come from an earlier column, in which case valid text is dropped here too.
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
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
  return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

std::optional<std::uint64_t> RowReader::optional_unsigned(int index) {
  const auto value = optional_int64(index);
  // Unlike count, this keeps a stored 0 apart from NULL.
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

bool RowReader::flag(int index) {
  const auto value = optional_int64(index);
  return value && *value != 0;
}

}  // namespace corvane::store::detail

// Reading result rows into records with the library's typing rules.
//
// A field read as text must hold text, one read as an integer must hold an integer; anything else
// fails the whole query (a record half made of guesses is worse than none). Text that is not valid
// UTF-8 fails it too, or, where the reader says so (InvalidText::Replace), is read with U+FFFD in
// place of each ill-formed sequence. Counts read NULL or a negative value as 0, flags read "not 0"
// as true and NULL as false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/common/sqlite.hpp"
#include "corvane/store/error.hpp"

namespace corvane::store::detail {

// How a text that is not valid UTF-8 is read: as an error of the whole query, or with each
// ill-formed sequence replaced by U+FFFD. Every read of what an import brought in (the review and
// export reads, the import list) replaces: text of a backup is stored valid, but libraries written
// by earlier versions may hold such text, and one damaged message or name must not keep a whole
// chat list or conversation from being shown or exported. Reads of the library's own keys and
// paths, which must match exactly, fail instead.
enum class InvalidText { Fail, Replace };

class RowReader {
 public:
  explicit RowReader(const corvane::sqlite::Statement& statement, InvalidText invalid_text = InvalidText::Fail)
      : statement_(statement), invalid_text_(invalid_text) {}

  std::string text(int index);
  std::optional<std::string> optional_text(int index);
  std::int64_t int64(int index);
  std::optional<std::int64_t> optional_int64(int index);
  // NULL or negative reads as 0.
  std::uint64_t count(int index);
  // NULL or negative reads as absent.
  std::optional<std::uint64_t> optional_unsigned(int index);
  // NULL reads as false, any other integer as "not 0".
  bool flag(int index);

  // The first problem met in this row, if any.
  const std::optional<StoreError>& error() const { return error_; }

 private:
  bool check(int index, int wanted_type, bool null_allowed);
  void fail(int index, const std::string& what);
  std::string checked_text(int index);

  const corvane::sqlite::Statement& statement_;
  InvalidText invalid_text_;
  std::optional<StoreError> error_;
};

// An error raised by the library itself rather than by the engine, shown as "sqlite error: {}".
StoreError query_error(std::string message);

// Steps `statement` to the end, turning each row into a T with `read`. No partial list: the first
// engine or typing error is the result.
template <class T, class Read>
StoreResult<std::vector<T>> collect_rows(corvane::sqlite::Statement& statement, InvalidText invalid_text, Read&& read,
                                         std::vector<T> out = {}) {
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    if (!*row) return out;
    RowReader reader(statement, invalid_text);
    T value = read(reader);
    if (reader.error()) return std::unexpected(*reader.error());
    out.push_back(std::move(value));
  }
}

// The same, failing on text that is not valid UTF-8.
template <class T, class Read>
StoreResult<std::vector<T>> collect_rows(corvane::sqlite::Statement& statement, Read&& read, std::vector<T> out = {}) {
  return collect_rows<T>(statement, InvalidText::Fail, std::forward<Read>(read), std::move(out));
}

// Steps `statement` to the end, handing each row to `visit` as a T made by `read`; `visit` answers
// false to stop early. The first engine or typing error ends the walk and is the result.
template <class Read, class Visit>
StoreResult<void> for_each_row(corvane::sqlite::Statement& statement, InvalidText invalid_text, Read&& read,
                               Visit&& visit) {
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    if (!*row) return {};
    RowReader reader(statement, invalid_text);
    auto value = read(reader);
    if (reader.error()) return std::unexpected(*reader.error());
    if (!visit(std::move(value))) return {};
  }
}

// The first row as a T, or nothing when there is none.
template <class T, class Read>
StoreResult<std::optional<T>> first_row(corvane::sqlite::Statement& statement, InvalidText invalid_text, Read&& read) {
  auto row = statement.step();
  if (!row) return std::unexpected(StoreError::sqlite(row.error()));
  if (!*row) return std::optional<T>();
  RowReader reader(statement, invalid_text);
  T value = read(reader);
  if (reader.error()) return std::unexpected(*reader.error());
  return std::optional<T>(std::move(value));
}

// The same, failing on text that is not valid UTF-8.
template <class T, class Read>
StoreResult<std::optional<T>> first_row(corvane::sqlite::Statement& statement, Read&& read) {
  return first_row<T>(statement, InvalidText::Fail, std::forward<Read>(read));
}

}  // namespace corvane::store::detail

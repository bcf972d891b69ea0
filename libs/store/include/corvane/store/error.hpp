// The error value of every operation of the message library.
#pragma once

#include <expected>
#include <string>
#include <system_error>

#include "corvane/common/sqlite.hpp"

namespace corvane::store {

struct StoreError {
  enum class Kind { Filesystem, Sqlite };

  Kind kind = Kind::Filesystem;
  std::string detail;   // the wrapped error's own text
  int sqlite_code = 0;  // the engine's result code for Kind::Sqlite

  // "filesystem error: {}" or "sqlite error: {}" with the detail in the hole.
  std::string display() const;

  static StoreError filesystem(std::string detail);
  static StoreError filesystem(const std::error_code& code);
  static StoreError sqlite(const corvane::sqlite::Error& error);
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// Adapts a result of the SQLite layer to the library's error type.
template <class T>
StoreResult<T> from_sqlite(corvane::sqlite::Result<T>&& result) {
  if (!result) return std::unexpected(StoreError::sqlite(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace corvane::store

/*
 * Turns filesystem and SQLite failures into one StoreError, whose kind picks the prefix that
 * display puts before the detail.
 */
#include "corvane/store/error.hpp"

#include <fmt/format.h>

namespace corvane::store {

std::string StoreError::display() const {
  return kind == Kind::Sqlite ? fmt::format("sqlite error: {}", detail) : fmt::format("filesystem error: {}", detail);
}

StoreError StoreError::filesystem(std::string detail) { return StoreError{Kind::Filesystem, std::move(detail), 0}; }

// Keeps only the message; the numeric code is dropped and 0 stored.
StoreError StoreError::filesystem(const std::error_code& code) { return filesystem(code.message()); }

StoreError StoreError::sqlite(const corvane::sqlite::Error& error) {
  return StoreError{Kind::Sqlite, error.message, error.code};
}

}  // namespace corvane::store

// The error value of every operation of message ingest.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "corvane/common/sqlite.hpp"

namespace corvane::backup_probe {
struct ProbeError;
}
namespace corvane::store {
struct StoreError;
}

namespace corvane::sms_ingest {

struct IngestError {
  // In this order; the comment is the display text, the hole filled with `detail`.
  enum class Kind {
    BackupDirectoryUnusable,  // "backup directory is not usable: {}"
    PasswordRequired,         // "backup password is required to unlock {}"
    Cancelled,                // "backup import was cancelled"
    UnlockFailed,             // "encrypted backup could not be unlocked: {}"
    Filesystem,               // "filesystem error: {}"
    Probe,                    // "probe error: {}"
    Sqlite,                   // "sqlite error: {}"
    Store,                    // "store error: {}"
    // The backup's Messages database lacks a table conversations are made of (detail: their
    // names); the text is backup_probe::kNoConversationTableReason, without the detail.
    UnsupportedDatabase,
  };

  Kind kind = Kind::Filesystem;
  // The carried value as text: a path, or the wrapped error's own display text.
  std::string detail;

  std::string display() const;

  static IngestError backup_directory_unusable(std::string backup_path);
  static IngestError password_required(std::string backup_path);
  static IngestError cancelled();
  static IngestError unlock_failed(std::string decrypt_error_text);
  static IngestError filesystem(std::string detail);
  static IngestError filesystem(const std::error_code& code, const std::filesystem::path& path);
  static IngestError probe(const backup_probe::ProbeError& error);
  static IngestError sqlite(const corvane::sqlite::Error& error);
  static IngestError sqlite(std::string detail);
  static IngestError store(const store::StoreError& error);
  static IngestError unsupported_database(std::string missing_tables);
};

template <class T>
using IngestResult = std::expected<T, IngestError>;

// Adapts a result of the SQLite layer: every database error of message ingest is an
// IngestError::Sqlite.
template <class T>
IngestResult<T> from_sqlite(corvane::sqlite::Result<T>&& result) {
  if (!result) return std::unexpected(IngestError::sqlite(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace corvane::sms_ingest

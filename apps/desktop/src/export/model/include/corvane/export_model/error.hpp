// The error of an export: one kind per way an export can fail, each with the text the interface
// and the export history show unchanged.
#pragma once

#include <expected>
#include <string>
#include <system_error>

#include "corvane/store/error.hpp"

namespace corvane::exports {

struct ExportError {
  enum class Kind {
    LibraryUnavailable,  // "library database is not available: {library path}"
    Selection,           // the message alone
    Renderer,            // the message alone
    Xlsx,                // "xlsx generation error: {}"
    Filesystem,          // "filesystem error: {}"
    Store,               // "store error: {}" around the store's own text
    Serialization,       // "serialization error: {}"
    Clock,               // "clock error: {}"
    Zip,                 // "zip packaging error: {}"
  };

  Kind kind = Kind::Filesystem;
  std::string detail;  // the carried value's own text

  // The text shown to the user: the kind's prefix, if any, and the detail.
  std::string display() const;

  static ExportError library_unavailable(std::string library_path);
  static ExportError selection(std::string message);
  static ExportError renderer(std::string message);
  static ExportError xlsx(std::string message);
  static ExportError filesystem(std::string message);
  static ExportError filesystem(const std::error_code& code);
  static ExportError store(const store::StoreError& error);
  static ExportError serialization(std::string message);
  static ExportError clock(std::string message);
  static ExportError zip(std::string message);

  // The two refusals of a selection that leaves nothing to export. The export commands check a
  // request with them before its job starts, and the job meets them again when the library has
  // changed since: the interface shows one text either way.
  // "The selected import or conversation is no longer available for export."
  static ExportError conversation_unavailable();
  // "No messages matched the selected conversation and date range."
  static ExportError no_messages_matched();
};

template <class T>
using ExportResult = std::expected<T, ExportError>;

// Adapts a library result.
template <class T>
ExportResult<T> from_store(store::StoreResult<T>&& result) {
  if (!result) return std::unexpected(ExportError::store(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace corvane::exports

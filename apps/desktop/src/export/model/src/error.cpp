/*
 * Builds the error values of the export code and turns them into text for display. The factory
 * functions pair a kind with one detail string, and display() later chooses a prefix by that kind.
 * The detail should therefore hold the bare cause, since a prefix stored in it would show up
 * twice.
 */
#include "corvane/export_model/error.hpp"

#include <utility>

#include <fmt/format.h>

namespace corvane::exports {

std::string ExportError::display() const {
  switch (kind) {
    case Kind::LibraryUnavailable:
      return fmt::format("library database is not available: {}", detail);
    // These two kinds show their detail as it stands, so it has to read as a full message by
    // itself.
    case Kind::Selection:
    case Kind::Renderer:
      return detail;
    case Kind::Xlsx:
      return fmt::format("xlsx generation error: {}", detail);
    case Kind::Filesystem:
      return fmt::format("filesystem error: {}", detail);
    case Kind::Store:
      return fmt::format("store error: {}", detail);
    case Kind::Serialization:
      return fmt::format("serialization error: {}", detail);
    case Kind::Clock:
      return fmt::format("clock error: {}", detail);
    case Kind::Zip:
      return fmt::format("zip packaging error: {}", detail);
  }
  // Reached only when kind holds none of the listed values; the detail is still shown, without a
  // prefix.
  return detail;
}

ExportError ExportError::library_unavailable(std::string library_path) {
  return {Kind::LibraryUnavailable, std::move(library_path)};
}
ExportError ExportError::selection(std::string message) { return {Kind::Selection, std::move(message)}; }
ExportError ExportError::renderer(std::string message) { return {Kind::Renderer, std::move(message)}; }
ExportError ExportError::xlsx(std::string message) { return {Kind::Xlsx, std::move(message)}; }
ExportError ExportError::filesystem(std::string message) { return {Kind::Filesystem, std::move(message)}; }
// Only the message text is kept; the numeric code and its category cannot be read back from the
// error.
ExportError ExportError::filesystem(const std::error_code& code) { return filesystem(code.message()); }
ExportError ExportError::store(const store::StoreError& error) { return {Kind::Store, error.display()}; }
ExportError ExportError::serialization(std::string message) { return {Kind::Serialization, std::move(message)}; }
ExportError ExportError::clock(std::string message) { return {Kind::Clock, std::move(message)}; }
ExportError ExportError::zip(std::string message) { return {Kind::Zip, std::move(message)}; }

ExportError ExportError::conversation_unavailable() {
  return selection("The selected import or conversation is no longer available for export.");
}
ExportError ExportError::no_messages_matched() {
  return selection("No messages matched the selected conversation and date range.");
}

}  // namespace corvane::exports

/*
 * Turns free-form language text into an export language and that language back into its two-letter
 * code.
 */
#include "corvane/export_model/language.hpp"

#include <cstddef>
#include <string>

#include "corvane/common/text.hpp"

namespace corvane::exports {
namespace {

constexpr std::array<std::string_view, 6> kCodes = {"en", "pl", "fr", "es", "de", "nl"};

}  // namespace

ExportLanguage export_language_from_value(std::string_view value) {
  const std::string_view trimmed = trim(value);
  if (trimmed.size() != 2) return ExportLanguage::En;
  std::string lowered(trimmed);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // "en" at index 0 needs no test, since the fallback below returns it; kCodes and
  // kExportLanguages must list languages in the same order.
  for (std::size_t i = 1; i < kCodes.size(); ++i) {
    if (lowered == kCodes[i]) return kExportLanguages[i];
  }
  return ExportLanguage::En;
}

std::string_view export_language_code(ExportLanguage language) { return kCodes[static_cast<std::size_t>(language)]; }

}  // namespace corvane::exports

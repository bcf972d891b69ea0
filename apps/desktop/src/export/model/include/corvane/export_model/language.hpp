// The six report languages. Their order is the column order of every label table.
#pragma once

#include <array>
#include <string_view>

namespace corvane::exports {

enum class ExportLanguage { En, Pl, Fr, Es, De, Nl };

inline constexpr std::array<ExportLanguage, 6> kExportLanguages = {
    ExportLanguage::En, ExportLanguage::Pl, ExportLanguage::Fr,
    ExportLanguage::Es, ExportLanguage::De, ExportLanguage::Nl};

// Trimmed and ASCII-lowercased, exactly "pl", "fr", "es", "de" or "nl" selects that language;
// anything else ("", "en", "pl-PL", "english") is English.
ExportLanguage export_language_from_value(std::string_view value);

// "en", "pl", "fr", "es", "de", "nl".
std::string_view export_language_code(ExportLanguage language);

}  // namespace corvane::exports

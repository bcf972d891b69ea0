// The text of ui-preferences.json as the preferences reader meets it. A record that reads is
// cleaned and written the way a save writes it; that text must read back as the same record, and
// cleaning a clean record changes nothing.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "corvane/commands/preferences.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace commands = corvane::commands;
  auto row = commands::parse_preferences_text(corvane::fuzz::as_text(std::span(data, size)));
  if (!row) {
    CORVANE_FUZZ_CHECK(!row.error().empty());
    return 0;
  }
  const commands::AppPreferencesRow clean = std::move(*row).sanitize();
  CORVANE_FUZZ_CHECK(commands::AppPreferencesRow(clean).sanitize() == clean);
  const std::string saved = commands::preferences_file_text(clean);
  auto reread = commands::parse_preferences_text(saved);
  CORVANE_FUZZ_CHECK(reread.has_value() && *reread == clean);
  return 0;
}

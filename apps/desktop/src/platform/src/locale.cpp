/*
 * Turns POSIX locale names into language tags and picks the environment variable that supplies the
 * name. Input that does not look like a locale yields nothing rather than a guess.
 */
#include "corvane/platform/locale.hpp"

#include <cctype>
#include <cstdlib>

namespace corvane::platform {

namespace {

bool all_of_class(std::string_view text, int (*predicate)(int)) {
  for (unsigned char c : text) {
    if (!predicate(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> posix_locale_to_bcp47(std::string_view name) {
  // language[_territory][.codeset][@modifier]; the codeset and modifier do not enter the tag.
  name = name.substr(0, name.find_first_of(".@"));
  // Tested after the codeset is cut off, so "C.UTF-8" is caught here as "C".
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string_view language = name.substr(0, name.find_first_of("_-"));
  std::string_view territory;
  // Without a separator, as in "nl", the territory stays empty.
  if (language.size() < name.size()) territory = name.substr(language.size() + 1);
  if (language.size() < 2 || language.size() > 3 || !all_of_class(language, isalpha)) return std::nullopt;
  std::string tag;
  for (char c : language) tag.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (territory.empty()) return tag;
  bool region = (territory.size() == 2 && all_of_class(territory, isalpha)) ||
                (territory.size() == 3 && all_of_class(territory, isdigit));
  // An unusable territory is dropped while the language still stands.
  if (!region) return tag;
  tag.push_back('-');
  for (char c : territory) tag.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return tag;
}

std::optional<std::string> os_locale() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // The first variable set decides alone: LC_ALL=C yields nothing even when LANG names a real
    // locale.
    if (value != nullptr && *value != '\0') return posix_locale_to_bcp47(value);
  }
  return std::nullopt;
}

}  // namespace corvane::platform

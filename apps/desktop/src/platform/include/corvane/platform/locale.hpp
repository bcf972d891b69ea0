// The operating system's locale as a BCP-47 language tag.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// A POSIX locale name ("de_DE.UTF-8", "pt_BR", "sr_RS@latin", "en") as a BCP-47 tag ("de-DE",
// "pt-BR", "sr-RS", "en"); nothing for "C", "POSIX", an empty name or one that is not a locale.
std::optional<std::string> posix_locale_to_bcp47(std::string_view posix_name);

// The first of LC_ALL, LC_MESSAGES and LANG that is set and not empty, as a tag; nothing when
// none is or the locale is "C"/"POSIX".
std::optional<std::string> os_locale();

}  // namespace corvane::platform

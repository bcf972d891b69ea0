// Links that the page asks the system to open: open_external_url parses them into their normalised
// form before the opener sees them. A link that parses starts with its scheme (so the opener never
// takes it for an option); unless it is a file URL it is printable ASCII, and parsing its
// normalised form again changes nothing.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "corvane/commands/url.hpp"
#include "corvane/common/text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace commands = corvane::commands;
  const std::string_view link = corvane::trim(corvane::fuzz::as_text(std::span(data, size)));
  auto parsed = commands::parse_absolute_url(link);
  if (!parsed) {
    CORVANE_FUZZ_CHECK(!parsed.error().empty());
    return 0;
  }
  const std::string& text = parsed->serialized;
  // File URLs keep their text as given: they are never opened (open_external_url refuses them).
  if (parsed->scheme == "file") return 0;
  CORVANE_FUZZ_CHECK(!parsed->scheme.empty() && text.starts_with(parsed->scheme + ":"));
  for (const char c : parsed->scheme) CORVANE_FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
  CORVANE_FUZZ_CHECK(parsed->scheme[0] >= 'a' && parsed->scheme[0] <= 'z');
  for (const char c : text) CORVANE_FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
  auto again = commands::parse_absolute_url(text);
  CORVANE_FUZZ_CHECK(again.has_value());
  CORVANE_FUZZ_CHECK(again->scheme == parsed->scheme && again->serialized == text);
  return 0;
}

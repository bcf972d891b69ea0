// Property-list bytes looked over before the parser gets them. The parser descends into nested
// arrays and dictionaries by recursion and decodes XML character references in time that grows with
// the square of the text, so a backup's Info.plist could end the process (a few hundred thousand
// nested arrays) or hold it for minutes (a long text full of "&amp;"). Every reader of property
// lists from a backup passes its bytes through here first.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::backup_probe {

// Deeper nesting of arrays and dictionaries (XML elements in an XML list) is refused. Backups
// nest a handful of levels.
inline constexpr std::size_t kPropertyListDepthLimit = 512;
// A binary list may name one object from many places; the parser copies it for each, so a list of
// a few hundred bytes could stand for billions of values. More than this is refused.
inline constexpr std::size_t kPropertyListValueLimit = std::size_t{1} << 24;

enum class PropertyListRefusal {
  TooDeep,      // nested past kPropertyListDepthLimit
  TooManyValues,  // a binary list standing for more than kPropertyListValueLimit values
  SelfReference,  // a binary list whose container holds itself
  Malformed,      // an XML list whose markup or character references cannot be read
};

// The bytes the parser is to read: nothing when `bytes` can be read as they are, otherwise the
// same list in another spelling (XML texts holding character references are given as CDATA
// sections holding the decoded characters). A refusal when the list must not be parsed at all.
std::expected<std::optional<std::string>, PropertyListRefusal> prepare_property_list(std::string_view bytes);

// The refusal in words, `what` naming the list: "Info.plist is nested more than 512 levels deep".
std::string describe_refusal(PropertyListRefusal refusal, std::string_view what);

}  // namespace corvane::backup_probe

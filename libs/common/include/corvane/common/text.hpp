// Small text helpers shared by the modules.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// Leading and trailing white space (ASCII and Unicode White_Space) removed.
std::string_view trim(std::string_view text);

// Well-formed UTF-8 by RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The bytes as valid UTF-8: every ill-formed sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The text as a reader should see it: U+FFFD (bytes that could not be read) goes without a trace,
// and U+FFFC, which stands where a picture or a file was, becomes a line break between two parts
// of text and goes at either end or between blank parts (so "call at 5", a picture and "pm" never
// read "call at 5pm"). A text without U+FFFC keeps everything else as it is.
std::string text_without_placeholders(std::string_view text);

// A path in displayed form (bytes that are not UTF-8 appear as U+FFFD).
inline std::string display_path(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

}  // namespace corvane

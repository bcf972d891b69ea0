// Redaction of everything that enters the support log.
//
// Structured data goes through sanitize_value, which swaps the string values of sensitive members
// (passwords, secrets, tokens, e-mail addresses, phone numbers, keys) for a marker that carries only
// their SHA-256. Free text goes through sanitize_message, which shows the home folder as "~". Both
// first escape U+2028 and U+2029 so that no logged text holds a raw line separator.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::support_logs {

// U+2028 becomes the six characters \u2028, then U+2029 becomes \u2029.
std::string escape_line_separators(std::string_view text);

// The value with every sensitive string member replaced by {"redacted":true,"sha256":...}.
// `key` is the member (or array) key the value stands under; none for an entry's top-level data.
// Object members come out in ascending byte order of their keys, at every depth.
nlohmann::ordered_json sanitize_value(std::optional<std::string_view> key, const nlohmann::ordered_json& value);

// The text with line separators escaped and every occurrence of $HOME replaced by "~".
std::string sanitize_message(std::string_view text);

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_bytes(std::string_view bytes);

}  // namespace corvane::support_logs

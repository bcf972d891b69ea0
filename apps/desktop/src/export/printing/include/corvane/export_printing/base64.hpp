// Strict Base64 decoding of the printed document.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvane::report {

// RFC 4648 standard alphabet in canonical padded form: a multiple of four symbols, padding only at
// the end, no white space, and unused bits of the last symbol zero. Anything else is refused with
// a description of the first fault.
std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace corvane::report

// file:// URLs for local pages, in the form Chromium reports them back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::report {

// "file://" and the absolute path with each segment percent-encoded as a URL path requires
// (RFC 3986 pchar: unreserved characters, sub-delimiters, ':' and '@' stay; every other byte,
// UTF-8 included, becomes %XX). Nothing for a relative path.
std::optional<std::string> file_url_from_path(const std::filesystem::path& absolute_path);

}  // namespace corvane::report

#include "corvane/export_printing/file_url.hpp"

#include <string_view>

namespace corvane::report {
namespace {

// RFC 3986 pchar less the percent-encoded form: what a path segment holds as it is. Chromium
// reports such a URL back byte for byte, which the page target search relies on.
bool stays_as_is(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> file_url_from_path(const std::filesystem::path& absolute_path) {
  const std::string& native = absolute_path.native();
  if (native.empty() || native.front() != '/') return std::nullopt;
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  url.reserve(url.size() + native.size() * 3);
  for (const char byte : native) {
    const auto c = static_cast<unsigned char>(byte);
    if (c == '/' || stays_as_is(c)) {
      url.push_back(byte);
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 0x0F]);
    }
  }
  return url;
}

}  // namespace corvane::report

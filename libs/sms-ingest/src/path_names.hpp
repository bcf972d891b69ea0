// Names inside paths written as text ('/' separated), read the way the phone's paths are meant:
// empty and "." segments carry nothing, ".." names no file.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace corvane::sms_ingest::detail {

// The segments that name a folder or file: not empty, not ".", not "..".
inline std::vector<std::string_view> normal_path_components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (!segment.empty() && segment != "." && segment != "..") out.push_back(segment);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The last segment, a trailing '/' or "." ignored; none for an empty path, a bare root, or a path
// that ends in "..".
inline std::optional<std::string_view> last_path_component(std::string_view path) {
  std::optional<std::string_view> last;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (!segment.empty() && segment != ".") last = segment;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

// The text after the last '.' of a file name; none without a '.', for a name whose only '.' is
// its first character, and for a name ending in '.'.
inline std::optional<std::string_view> file_name_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot + 1);
}

// The file name without its extension (the whole name when it has none).
inline std::string_view file_name_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace corvane::sms_ingest::detail

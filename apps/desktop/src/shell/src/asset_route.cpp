/*
 * Decides whether a path from a request may be served out of the application's data directory,
 * which bytes of a file a range header asks for, and which media type a file name suggests.
 * resolve_asset_path does the file system work: it decodes the path, follows symbolic links and
 * returns either the real path or a refusal. decide_range works from the header text and the file
 * size alone, and media_type_for from the name alone. No state is kept between calls.
 */
#include "corvane/shell/asset_route.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <system_error>

#include "corvane/shell/embedded_assets.hpp"

namespace corvane::shell {

namespace fs = std::filesystem;

namespace {

// True when `inner` is `root` itself or lies below it, comparing whole components.
bool is_within(const fs::path& inner, const fs::path& root) {
  // `root` must be used up before the two paths differ. For root /data/a, the path /data/a/x
  // passes, while /data/ab fails at the component "ab", where a plain string prefix test would let
  // it through.
  auto mismatch = std::mismatch(root.begin(), root.end(), inner.begin(), inner.end());
  return mismatch.first == root.end();
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end must be checked as well:
  // "12x" is rejected here, and so are a sign and a number too large for 64 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::expected<fs::path, AssetRefusal> resolve_asset_path(std::string_view encoded, const fs::path& app_data_dir) {
  auto decoded = percent_decode(encoded);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::unexpected(AssetRefusal::Forbidden);
  fs::path requested(*decoded);
  if (!requested.is_absolute()) return std::unexpected(AssetRefusal::Forbidden);
  // Checked before canonical(), which would fold these components away and leave no trace of them.
  for (const fs::path& component : requested) {
    if (component == ".." || component == ".") return std::unexpected(AssetRefusal::Forbidden);
  }

  std::error_code error;
  fs::path resolved = fs::canonical(requested, error);
  if (error) {
    // Say "not found" only for what would have been served had it existed.
    for (std::string_view folder : kAssetFolders) {
      if (is_within(requested.lexically_normal(), app_data_dir / folder)) {
        return std::unexpected(AssetRefusal::NotFound);
      }
    }
    return std::unexpected(AssetRefusal::Forbidden);
  }
  bool allowed = false;
  for (std::string_view folder : kAssetFolders) {
    std::error_code root_error;
    fs::path root = fs::canonical(app_data_dir / folder, root_error);
    // Both sides are canonical, so a symbolic link inside a folder is judged by where it leads. A
    // folder that does not exist is skipped, and a folder itself is not an asset.
    if (!root_error && resolved != root && is_within(resolved, root)) allowed = true;
  }
  if (!allowed) return std::unexpected(AssetRefusal::Forbidden);
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(AssetRefusal::Forbidden);
  return resolved;
}

// A header that is malformed or lists several ranges falls back to the whole file. Unsatisfiable
// is kept for a well-formed range that covers no byte of the file.
RangeDecision decide_range(std::string_view header, std::uint64_t size) {
  header = trim_spaces(header);
  if (header.empty()) return WholeFile{};
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size()) return WholeFile{};
  for (std::size_t i = 0; i < kUnit.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kUnit[i]) return WholeFile{};
  }
  std::string_view range_text = trim_spaces(header.substr(kUnit.size()));
  if (range_text.find(',') != std::string_view::npos) return WholeFile{};
  std::size_t dash = range_text.find('-');
  if (dash == std::string_view::npos) return WholeFile{};
  std::string_view first_text = trim_spaces(range_text.substr(0, dash));
  std::string_view last_text = trim_spaces(range_text.substr(dash + 1));

  if (first_text.empty()) {  // suffix: the last n bytes
    auto length = parse_number(last_text);
    if (!length) return WholeFile{};
    if (*length == 0 || size == 0) return Unsatisfiable{};
    std::uint64_t take = std::min(*length, size);
    // With a size of 1000, "bytes=-300" gives 700 to 999, and "bytes=-5000" is cut to 0 to 999.
    return ByteRange{size - take, size - 1};
  }
  auto first = parse_number(first_text);
  if (!first) return WholeFile{};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto given = parse_number(last_text);
    if (!given || *given < *first) return WholeFile{};
    last = std::min(*given, last);
  }
  // With a size of 1000, "bytes=900-2000" ends at 999, while "bytes=1000-" starts past the end.
  // For an empty file this test holds for every start.
  if (*first >= size) return Unsatisfiable{};
  return ByteRange{*first, last};
}

std::string_view media_type_for(const fs::path& path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes = {{
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".heic", "image/heic"},
      {".heif", "image/heif"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".bmp", "image/bmp"},
      {".mp4", "video/mp4"},
      {".m4v", "video/x-m4v"},
      {".mov", "video/quicktime"},
      {".webm", "video/webm"},
      {".m4a", "audio/mp4"},
      {".mp3", "audio/mpeg"},
      {".aac", "audio/aac"},
      {".caf", "audio/x-caf"},
      {".amr", "audio/amr"},
      {".wav", "audio/wav"},
      {".pdf", "application/pdf"},
      {".vcf", "text/vcard"},
      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},
  }};
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return type;
  }
  return "application/octet-stream";
}

}  // namespace corvane::shell

// The asset route: files of the application-data folder that the page may load by URL, which are
// retained attachments and contact pictures only. Anything else, and anything reached through a
// link that leaves those folders, is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::shell {

// The folders below the application-data folder that the asset route serves.
inline constexpr std::string_view kAssetFolders[] = {"retained-media", "contact-avatars"};

enum class AssetRefusal {
  Forbidden,  // outside the allowed folders, or not a plain file
  NotFound,   // inside them, but there is nothing
};

// `encoded` is what follows "/asset/" in the request target: the percent-encoded absolute path of
// the file. The path must be absolute and free of "." and ".." components; after resolving every
// link it must name a regular file below one of kAssetFolders of `app_data_dir` (itself resolved).
std::expected<std::filesystem::path, AssetRefusal> resolve_asset_path(std::string_view encoded,
                                                                      const std::filesystem::path& app_data_dir);

// A satisfiable byte range, both ends included.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
struct WholeFile {};
struct Unsatisfiable {};
using RangeDecision = std::variant<WholeFile, ByteRange, Unsatisfiable>;

// The Range header for a file of `size` bytes. One range of unit "bytes" ("a-b", "a-", "-n") is
// honoured; an absent, malformed or multi-range header gives the whole file; a range that starts
// past the end (or a zero-length suffix) is unsatisfiable.
RangeDecision decide_range(std::string_view header, std::uint64_t size);

// The media type of a served file, from its extension (lower or upper case).
std::string_view media_type_for(const std::filesystem::path& path);

}  // namespace corvane::shell

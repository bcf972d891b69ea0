// The web interface compiled into the executable: one Brotli stream per file of the interface
// build, keyed by its path with one leading "/" ("/index.html", "/assets/index-<hash>.js", ...),
// and the rules by which a page request of the application's origin finds its file.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::shell {

struct EmbeddedAsset {
  std::string_view key;
  std::span<const unsigned char> compressed;
  std::size_t plain_size;
  std::string_view sha256_hex;  // of the plain file
};

// The table, generated at build time (cmake/EmbedUiAssets.cmake).
std::span<const EmbeddedAsset> embedded_assets();
// 'sha256-<Base64>' of each script, for a Content-Security-Policy that names scripts by hash.
std::span<const std::string_view> embedded_script_hashes();

// The entry with this key, or null.
const EmbeddedAsset* find_embedded_asset(std::string_view key);

// The plain bytes of an entry; nothing when the stream is damaged or not of the recorded size.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

struct PageAnswer {
  const EmbeddedAsset* asset = nullptr;
  std::string body;
  std::string content_type;
};

// Answers a request path of the application's origin (without query): a trailing "/" is removed
// and the path percent-decoded; empty means index.html; the key is tried as it is, then with
// ".html", then with "/index.html", and last index.html itself, so any unknown path gets the
// entry page. Nothing only when the table has no entry page or a stream is damaged.
std::optional<PageAnswer> answer_page_request(std::string_view path);

// The content type of a file: from its first bytes where they are telling, else from its name.
std::string content_type_for(std::string_view name, std::string_view bytes);

// Percent-decoding of a URL path; nothing for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace corvane::shell

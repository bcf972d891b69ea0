/*
 * Finds the interface file that answers a page request among the assets built into the program,
 * unpacks it and works out its content type. answer_page_request leads the way: it decodes the
 * path, tries several keys in turn, and falls back to the entry page, so that an unknown path
 * still gets a page. percent_decode and decompress_asset report bad input as an empty optional and
 * do not throw for it.
 */
#include "corvane/shell/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace corvane::shell {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view extension_of(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return name.substr(dot + 1);
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie within the text: "%4" at the end is malformed, while "%41" becomes "A".
    // A plus sign stays a plus sign.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_digit(text[i + 1]);
    int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

const EmbeddedAsset* find_embedded_asset(std::string_view key) {
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string plain(asset.plain_size, '\0');
  // Goes in as the room available and comes back as the number of bytes written. Anything but an
  // exact match with the recorded size counts as failure.
  std::size_t decoded = plain.size();
  BrotliDecoderResult result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                                                       reinterpret_cast<std::uint8_t*>(plain.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.plain_size) return std::nullopt;
  return plain;
}

std::string content_type_for(std::string_view name, std::string_view bytes) {
  static constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";
  if (bytes.starts_with(kPng)) return "image/png";
  // The content is looked at before the name, so an HTML page is recognised even under a key
  // without an extension. Lower case makes "<!DOCTYPE html>" match as well.
  std::string head = lower(bytes.substr(0, 64));
  std::string_view trimmed = head;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  if (trimmed.starts_with("<!doctype html") || trimmed.starts_with("<html")) return "text/html";

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kByExtension = {{
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"json", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"txt", "text/plain"},
  }};
  std::string extension = lower(extension_of(name));
  for (const auto& [known, type] : kByExtension) {
    if (extension == known) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<PageAnswer> answer_page_request(std::string_view raw_path) {
  std::string_view path = raw_path;
  // One trailing slash is dropped before decoding, so "/" ends up as an empty name and thus as the
  // entry page, and "/help/" is looked up like "/help".
  if (path.ends_with('/')) path.remove_suffix(1);
  // A malformed escape cannot name an entry; it gets the entry page like any unknown path.
  std::string decoded = percent_decode(path).value_or(std::string());
  std::string_view name = decoded;
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name.empty()) name = "index.html";

  std::string key(1, '/');  // appended, not "/" + name: g++ 12 warns falsely about the latter
  key += name;
  const EmbeddedAsset* asset = find_embedded_asset(key);
  // "/help" is tried as it stands, then as "/help.html", then as "/help/index.html", and last
  // comes the entry page. Only when that is absent too is there no answer.
  if (asset == nullptr) asset = find_embedded_asset(key + ".html");
  if (asset == nullptr) asset = find_embedded_asset(key + "/index.html");
  if (asset == nullptr) asset = find_embedded_asset("/index.html");
  if (asset == nullptr) return std::nullopt;

  auto body = decompress_asset(*asset);
  if (!body) return std::nullopt;
  PageAnswer answer;
  answer.asset = asset;
  // The type follows the key that was found, not the path asked for, which may have no extension
  // or name nothing at all.
  answer.content_type = content_type_for(asset->key, *body);
  answer.body = std::move(*body);
  return answer;
}

}  // namespace corvane::shell

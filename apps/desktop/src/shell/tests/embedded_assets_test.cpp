/*
 * Checks the interface files built into the program and how page requests are answered from them.
 * Each table entry holds compressed bytes with the size and hash of the plain content;
 * decompress_asset turns it back, and the tests compare the result with those records, with the
 * script hash list and with the markup of the entry page. answer_page_request builds on the same
 * table: a known key gets its own file and type, any other path gets the entry page.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <regex>

#include "corvane/common/hash.hpp"
#include "corvane/shell/embedded_assets.hpp"

namespace corvane::shell {
namespace {

// Encodes the raw 32-byte digest, not its hex form, as a Content-Security-Policy hash requires.
// That gives 44 characters; the 64-byte buffer also has room for the zero byte EVP_EncodeBlock
// appends, which the returned length leaves out.
std::string base64_of_sha256(const std::string& bytes) {
  Sha256 hash;
  hash.update(bytes);
  auto digest = hash.finish();
  std::array<unsigned char, 64> text{};
  int length = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

// File names carry a part that changes with the content, so tests look them up by pattern. The
// pattern must cover the whole key; the first match is returned, or null if there is none.
const EmbeddedAsset* find_by_pattern(const std::string& pattern) {
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (std::regex_match(std::string(asset.key), std::regex(pattern))) return &asset;
  }
  return nullptr;
}

TEST(EmbeddedAssets, TableHoldsTheInterfaceBuild) {
  EXPECT_NE(find_embedded_asset("/index.html"), nullptr);
  EXPECT_NE(find_by_pattern(R"(/assets/index-[A-Za-z0-9_-]{8}\.js)"), nullptr);
  EXPECT_NE(find_by_pattern(R"(/assets/index-[A-Za-z0-9_-]{8}\.css)"), nullptr);
  EXPECT_NE(find_by_pattern(R"(/assets/icon-[A-Za-z0-9_-]{8}\.png)"), nullptr);
  // Together with the four lookups above, this leaves no room for an unexpected extra file.
  EXPECT_EQ(embedded_assets().size(), 4u);
}

TEST(EmbeddedAssets, EveryEntryDecompressesToItsRecordedSizeAndHash) {
  for (const EmbeddedAsset& asset : embedded_assets()) {
    SCOPED_TRACE(std::string(asset.key));
    auto plain = decompress_asset(asset);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->size(), asset.plain_size);
    EXPECT_EQ(sha256_hex(*plain), asset.sha256_hex);
    // Compression may add a little to content that does not shrink, but fewer than 16 bytes.
    EXPECT_LT(asset.compressed.size(), asset.plain_size + 16);
  }
}

TEST(EmbeddedAssets, DamagedStreamGivesNothing) {
  const EmbeddedAsset& real = *find_embedded_asset("/index.html");
  // Works on a copy of the entry. The stream itself is intact here, so the wrong size alone must
  // cause the failure.
  EmbeddedAsset wrong_size = real;
  wrong_size.plain_size = real.plain_size + 1;
  EXPECT_FALSE(decompress_asset(wrong_size).has_value());
  EmbeddedAsset cut = real;
  // Half a stream must yield no value, not the part that could be unpacked.
  cut.compressed = real.compressed.first(real.compressed.size() / 2);
  EXPECT_FALSE(decompress_asset(cut).has_value());
}

TEST(EmbeddedAssets, ScriptHashListsTheOneScript) {
  const EmbeddedAsset* script = find_by_pattern(R"(/assets/index-.*\.js)");
  ASSERT_NE(script, nullptr);
  ASSERT_EQ(embedded_script_hashes().size(), 1u);
  std::string_view hash = embedded_script_hashes()[0];
  // One quote, seven characters of "sha256-", 44 of base64 and a closing quote: 1 + 7 + 44 + 1 =
  // 53.
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(hash, "'sha256-" + base64_of_sha256(*decompress_asset(*script)) + "'");
}

TEST(EmbeddedAssets, EntryPageLoadsOnlyFilesUnderAStrictPolicy) {
  std::string page = *decompress_asset(*find_embedded_asset("/index.html"));
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Corvane</title>"), std::string::npos);
  EXPECT_NE(page.find("<div id=\"app\"></div>"), std::string::npos);
  EXPECT_TRUE(
      std::regex_search(page, std::regex(R"(<script type="module" crossorigin src="/assets/index-[^"]+\.js">)")));
  EXPECT_TRUE(
      std::regex_search(page, std::regex(R"(<link rel="stylesheet" crossorigin href="/assets/index-[^"]+\.css">)")));
  // No inline script or style: the Content-Security-Policy would block them.
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(<script(?![^>]*\bsrc=)[^>]*>)")));
  EXPECT_EQ(page.find("<style"), std::string::npos);
  // The leading blank limits the search to a style attribute.
  EXPECT_EQ(page.find(" style="), std::string::npos);
}

// The interface does its own routing, so unknown paths answer with the entry page, not an error.
// That includes a missing asset and the broken escape "/%zz".
TEST(PageRequests, UnknownPathsGetTheEntryPage) {
  const std::string entry = *decompress_asset(*find_embedded_asset("/index.html"));
  for (const char* path : {"/", "", "/index.html", "/settings", "/settings/", "/conversations/42/x", "/%zz", "/index",
                           "/assets/missing.js"}) {
    SCOPED_TRACE(path);
    auto answer = answer_page_request(path);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->asset->key, "/index.html");
    EXPECT_EQ(answer->content_type, "text/html");
    EXPECT_EQ(answer->body, entry);
  }
}

TEST(PageRequests, AssetsAnswerWithTheirOwnType) {
  for (const EmbeddedAsset& asset : embedded_assets()) {
    SCOPED_TRACE(std::string(asset.key));
    auto answer = answer_page_request(asset.key);
    ASSERT_TRUE(answer.has_value());
    // Compares addresses: the answer points into the table and is not a copy.
    EXPECT_EQ(answer->asset, &asset);
    std::string_view key = asset.key;
    const char* expected = key.ends_with(".js")    ? "text/javascript"
                           : key.ends_with(".css") ? "text/css"
                           : key.ends_with(".png") ? "image/png"
                                                   : "text/html";
    EXPECT_EQ(answer->content_type, expected);
  }
  // Percent-encoded request paths are decoded before the lookup.
  const EmbeddedAsset* script = find_by_pattern(R"(/assets/index-.*\.js)");
  // "%61" is "a", and "/assets" is seven characters long, so this is the script's key with one
  // letter encoded.
  std::string encoded = "/%61ssets" + std::string(script->key.substr(7));
  EXPECT_EQ(answer_page_request(encoded)->asset, script);
}

// Recognisable bytes win over the name: the PNG signature beats ".bin", and blanks before the
// doctype do not hide it. Otherwise the extension decides, in any case of letters; the dot in the
// folder name "a.d" is not one.
TEST(PageRequests, ContentTypeFromBytesThenName) {
  EXPECT_EQ(content_type_for("/x.bin", "\x89PNG\r\n\x1a\nrest"), "image/png");
  EXPECT_EQ(content_type_for("/x", "  <!DOCTYPE html><html>"), "text/html");
  EXPECT_EQ(content_type_for("/a/b.JS", "let x"), "text/javascript");
  EXPECT_EQ(content_type_for("/a.svg", "<svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/a.d/b", "x"), "application/octet-stream");
}

}  // namespace
}  // namespace corvane::shell

#include "corvane/common/text.hpp"

#include <gtest/gtest.h>

#include "corvane/common/hash.hpp"

TEST(Text, TrimRemovesAsciiAndUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"  \t\n ", ""},
      {" a b ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},        // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},    // ZERO WIDTH SPACE is not white space
      {"x\xE2\x80\x89\n", "x"},              // THIN SPACE
      {"\xFF x \xFF", "\xFF x \xFF"},        // invalid bytes are kept as they are
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::trim(c.in), c.out) << c.in;
}

TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                  // truncated sequence: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xED\xA0\x80", r + r + r},      // surrogate: each byte on its own
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", r + r},              // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::to_valid_utf8(c.in), c.out);
}

TEST(Hash, Sha256KnownAnswers) {
  EXPECT_EQ(corvane::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(corvane::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  corvane::Sha256 incremental;
  incremental.update("a");
  incremental.update("bc");
  EXPECT_EQ(incremental.finish_hex(), corvane::sha256_hex("abc"));
}

TEST(Utf8Validity, WellFormedByRfc3629) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii text, longer than one word", true},
      {"Łódź \xE2\x80\xA8 \xF0\x9F\x98\x80", true},
      {"twelve bytes\xFF", false},         // a bad byte after the eight-byte ASCII runs
      {"abc\xC0\xAF", false},              // overlong "/"
      {"\xED\xA0\x80", false},             // a surrogate
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"sixteen bytes ok\xE2\x80", false},  // cut short at the end
      {"\x80", false},                     // a lone continuation byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(corvane::is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(corvane::to_valid_utf8(c.bytes) == c.bytes, c.valid) << c.bytes;
  }
}

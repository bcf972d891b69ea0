/*
 * Checks how a message's stored date becomes milliseconds and a sort key, and how a body is found
 * when the text column gives none. archive() wraps a chosen length prefix and string bytes in
 * fixed framing, so a test can make the two disagree; byte() supplies short lengths and
 * without_tail() cuts framing off the end. The body tests go from reading the archived string,
 * over its clean-up, to the order in which the sources are tried.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "corvane/sms_ingest/messages.hpp"

namespace corvane::sms_ingest {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(AppleTime, SecondsAndNanosecondsConvertWithoutOverflow) {
  struct Case {
    std::int64_t date;
    std::int64_t ms;
    std::int64_t sort_key;
  };
  // Magnitudes below 10^12 are seconds. 999999999999 s is about 10^21 ns, beyond 64 bits, so the
  // sort key stops at the limit while the milliseconds still fit. From 10^12 on the sort key is
  // the date itself, and the milliseconds come from whole seconds: -1000000000500 gives -1000 s,
  // not -1001 s.
  const Case cases[] = {
      {0, 978307200000, 0},
      {1, 978307201000, 1000000000},
      {999999999999, 999999999999000 + 978307200000, kMax},  // seconds; the sort key saturates
      {-999999999999, -999999999999000 + 978307200000, kMin},
      {1000000000000, 978307200000 + 1000000, 1000000000000},    // nanoseconds from here on
      {1000000000999, 978307200000 + 1000000, 1000000000999},    // sub-second part dropped
      {-1000000000500, 978307200000 - 1000000, -1000000000500},  // toward zero, not down
      {kMax, 9223372036000 + 978307200000, kMax},
      {kMin, -9223372036000 + 978307200000, kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    const AppleTime time = convert_apple_time(c.date);
    EXPECT_EQ(time.timestamp_utc_ms, c.ms);
    EXPECT_EQ(time.sort_key_ns, c.sort_key);
  }
}

// An attributedBody blob shaped as the phone writes it, around `string_bytes` with `length_prefix`.
std::vector<std::uint8_t> archive(std::string_view length_prefix, std::string_view string_bytes,
                                  bool signature = true) {
  using namespace std::string_view_literals;
  std::string blob;
  if (signature) blob += "\x04\x0bstreamtyped\x81\xe8\x03"sv;
  // The sv suffix carries the length, so the zero bytes inside are appended too; a plain C string
  // would end at the first one.
  blob += "\x84\x01@\x84\x84\x84\x12NSAttributedString\x00\x84\x84\x08NSObject\x00\x85\x92"sv;
  blob += "\x84\x84\x84\x08NSString\x01\x94\x84\x01+"sv;
  blob += length_prefix;
  blob += string_bytes;
  // These ten bytes close the object, beginning with the end-of-run pair 86 84. Cutting exactly
  // ten bytes therefore leaves a string with no end.
  blob += "\x86\x84\x02iI\x01\x05\x92\x86\x86"sv;
  return {blob.begin(), blob.end()};
}

// Built with a count, so byte(0) holds one zero byte and is not an empty string.
std::string byte(std::size_t n) { return std::string(1, static_cast<char>(n)); }

std::vector<std::uint8_t> without_tail(std::vector<std::uint8_t> blob, std::size_t cut) {
  // The cut must not exceed the size, or the unsigned subtraction wraps round.
  blob.resize(blob.size() - cut);
  return blob;
}

TEST(BodyFallback, ReadsTheArchivedStringByItsLength) {
  const std::string long_text(300, 'a');
  const std::string huge_text(70000, 'b');
  const std::string cjk = "\xe7\x86\x84 and \xe7\x86\x84";  // U+7184 holds the bytes 86 84
  // 300 bytes of text as the length says, of which a block of 200 went missing.
  const std::string cut_text = "This is parsing " + std::string(34, 'x') + std::string(50, 'y');
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
    std::optional<std::string> expected;
    bool partly_read = false;
  };
  // Lengths are little-endian: 2c 01 is 0x012c = 300, and 70 11 01 00 is 0x00011170 = 70000.
  // cut_text has 16 + 34 + 50 = 100 bytes against a stated 300. Once a length runs past the end,
  // the first 86 84 ends the string, even inside a character: "ab" and U+7184 stop after the stray
  // byte e7, which is dropped, leaving "ab".
  const Case cases[] = {
      {"one-byte length", archive(byte(5), "Hello"), "Hello"},
      {"0x81 and two bytes", archive("\x81\x2c\x01", long_text), long_text},
      {"0x82 and four bytes", archive(std::string_view("\x82\x70\x11\x01\x00", 5), huge_text), huge_text},
      {"text holding the end-of-run bytes", archive(byte(cjk.size()), cjk), cjk},
      {"no signature", archive(byte(2), "ok", false), "ok"},
      {"blanks and U+FFFC around", archive(byte(9), " \xef\xbf\xbc hi  "), " hi"},
      {"only U+FFFC and blanks", archive(byte(5), "\xef\xbf\xbc  "), std::nullopt},
      {"ill-formed bytes dropped",
       archive(byte(4),
               "ab\xff"
               "c"),
       "abc"},
      // Damaged archives: the length runs past the end, so the string ends where its object does.
      {"length beyond the blob", archive(byte(50), "short"), "short", true},
      {"a block cut out of a long string", archive("\x81\x2c\x01", cut_text), cut_text, true},
      {"length beyond, text holding the end-of-run bytes", archive(byte(50), "ab" + cjk), "ab", true},
      {"length beyond, no end of the object", without_tail(archive(byte(50), "short"), 10), std::nullopt},
      {"length beyond, the object ends at once", archive(byte(50), ""), std::nullopt},
      {"negative 16-bit length", archive("\x81\xff\xff", "x"), std::nullopt},
      {"unknown length tag", archive("\x83", "x"), std::nullopt},
      {"empty string", archive(byte(0), ""), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BodyFallback fallback = derive_message_body_fallback(std::nullopt, std::nullopt, c.blob);
    EXPECT_EQ(fallback.text, c.expected);
    EXPECT_EQ(fallback.source, c.expected ? std::optional(kBodySourceAttributedBody) : std::nullopt);
    // A row without text may have no archived string to dereference, so partly_read is compared
    // just where text is expected.
    if (c.expected) {
      EXPECT_EQ(attributed_body_string(c.blob)->partly_read, c.partly_read);
    }
  }
}

// U+FFFC marks where a picture stood: between two parts of text it becomes a line break, at either
// end it goes; U+FFFD goes everywhere.
TEST(BodyFallback, PictureMarkersBetweenTextBecomeLineBreaks) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<std::string> expected;
  };
  // Blanks between markers go with them, so a run gives one break, but the blank before the marker
  // in "test 2 " stays.
  const Case cases[] = {
      {"parts of a multi-part message", "\uFFFCtest 1\uFFFCtest 2 \uFFFCtest 3", "test 1\ntest 2 \ntest 3"},
      {"a picture inside a sentence", "call at 5\uFFFCpm", "call at 5\npm"},
      {"pictures in a row give one break", "a\uFFFC\uFFFC \uFFFCb", "a\nb"},
      {"markers at both ends vanish", "  \uFFFC\uFFFChi\uFFFC \uFFFC ", "hi"},
      {"a blank after a leading marker stays", "\uFFFC hi", " hi"},
      {"unreadable bytes leave no break", "ab\uFFFDcd", "abcd"},
      {"line breaks and spaces kept", "one\r\ntwo  three\u2028four", "one\r\ntwo  three\u2028four"},
      {"markers only", "\uFFFC \uFFFD \uFFFC", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_attributed_body_text(c.text), c.expected);
  }
}

TEST(BodyFallback, TextWinsThenArchiveThenSubject) {
  const auto blob = archive(byte(7), "archive");
  const auto useless = archive(byte(3), "\xef\xbf\xbc");
  struct Case {
    const char* name;
    std::optional<std::string_view> text;
    std::optional<std::string_view> subject;
    std::optional<std::vector<std::uint8_t>> body;
    std::optional<std::string> expected;
    std::optional<std::string_view> source;
  };
  // Usable text gives no fallback, neither text nor source. The useless archive is well formed but
  // holds just U+FFFC, so nothing remains and the trimmed subject is next.
  const Case cases[] = {
      {"text present", "words", "subject", blob, std::nullopt, std::nullopt},
      {"text of blanks", " \t", "subject", blob, "archive", kBodySourceAttributedBody},
      {"no text", std::nullopt, std::nullopt, blob, "archive", kBodySourceAttributedBody},
      {"useless archive", std::nullopt, "  a word  ", useless, "a word", kBodySourceSubject},
      {"empty archive", "", "subject", std::vector<std::uint8_t>{}, "subject", kBodySourceSubject},
      {"blank subject", std::nullopt, "   ", useless, std::nullopt, std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty vector becomes an empty span, not an absent one, so both are tried. The span points
    // into the row, which outlives the call.
    std::optional<std::span<const std::uint8_t>> bytes;
    if (c.body) bytes = std::span<const std::uint8_t>(*c.body);
    const BodyFallback fallback = derive_message_body_fallback(c.text, c.subject, bytes);
    EXPECT_EQ(fallback.text, c.expected);
    EXPECT_EQ(fallback.source, c.source);
  }
}

}  // namespace
}  // namespace corvane::sms_ingest

/*
 * Each accepted text goes through parse_rfc3339 and back out through format_rfc3339, so one table
 * fixes both what is read and the single spelling it is written in, and a second table holds near
 * misses that must read as nothing.
 */
#include <gtest/gtest.h>

#include "corvane/updater/publication_date.hpp"

namespace corvane::updater {
namespace {

// The offset is kept, not converted to UTC: 09:30 at +02:00 is still written as 09:30+02:00. Only
// the spelling is evened out: small t and z become capitals, a zero offset of either sign becomes
// Z, zeros at the end of a fraction go, and at most nine fraction digits stay.
TEST(PublicationDate, RewrittenWithItsOwnOffsetAndAMinimalFraction) {
  const struct {
    const char* feed;
    const char* written;
  } cases[] = {
      {"2026-03-01T09:30:00Z", "2026-03-01T09:30:00Z"},
      {"2026-03-01t09:30:00z", "2026-03-01T09:30:00Z"},
      {"2026-03-01T09:30:00+00:00", "2026-03-01T09:30:00Z"},
      {"2026-03-01T09:30:00-00:00", "2026-03-01T09:30:00Z"},
      {"2026-03-01T09:30:00+02:00", "2026-03-01T09:30:00+02:00"},
      {"2026-03-01T09:30:00-05:30", "2026-03-01T09:30:00-05:30"},
      {"2026-03-01T09:30:00.000Z", "2026-03-01T09:30:00Z"},
      {"2026-03-01T09:30:00.250Z", "2026-03-01T09:30:00.25Z"},
      {"2026-03-01T09:30:00.123456789+01:00", "2026-03-01T09:30:00.123456789+01:00"},
      {"2026-03-01T09:30:00.1234567891Z", "2026-03-01T09:30:00.123456789Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const auto date = parse_rfc3339(c.feed);
    // The assertion ends the test here, before the next line would dereference an empty result.
    ASSERT_TRUE(date.has_value()) << c.feed;
    EXPECT_EQ(format_rfc3339(*date), c.written) << c.feed;
  }
}

// Most of these miss by one detail. 2026 is not a leap year, so its 29 February fails where 2024's
// passes above; second 60 is refused, and an offset needs its colon and takes no seconds.
TEST(PublicationDate, TextsThatAreNotDateTimesReadAsNone) {
  for (const char* text :
       {"", "2026-03-01", "2026-03-01T09:30Z", "2026-03-01 09:30:00Z", "2026-03-01T09:30:00", "2026-02-29T00:00:00Z",
        "2026-04-31T00:00:00Z", "2026-13-01T00:00:00Z", "2026-03-01T24:00:00Z", "2026-03-01T09:60:00Z",
        "2026-03-01T09:30:60Z", "2026-03-01T09:30:00.Z", "2026-03-01T09:30:00+0200", "2026-03-01T09:30:00+02:00:30",
        "+12026-03-01T09:30:00Z", "Sun, 01 Mar 2026 09:30:00 GMT"}) {
    EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace corvane::updater

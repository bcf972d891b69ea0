/*
 * Turns version texts into SemanticVersion values and checks three things about them: how
 * compare_precedence ranks them, that to_string gives the same text back, and which texts the
 * parser refuses. The ranking and round-trip tests go through one helper that reports a text that
 * fails to parse. The refusal test calls the parser directly, because there a failure is the
 * expected result.
 */
#include <gtest/gtest.h>

#include "corvane/updater/semver.hpp"

namespace corvane::updater {
namespace {

// An ASSERT cannot be used in a function that returns a value, so a text that does not parse is
// recorded as a failure with the parser's reason, and a default version is returned to let the
// caller's comparison finish.
SemanticVersion v(std::string_view text) {
  auto parsed = parse_semantic_version(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error());
  return parsed.value_or(SemanticVersion{});
}

TEST(SemanticVersion, PrecedenceFollowsTheStandardsOrdering) {
  // Each version ranks strictly below the next.
  const char* ascending[] = {"1.0.0-alpha",
                             "1.0.0-alpha.1",
                             "1.0.0-alpha.beta",
                             "1.0.0-beta",
                             "1.0.0-beta.2",
                             "1.0.0-beta.11",
                             "1.0.0-rc.1",
                             "1.0.0",
                             "1.0.1",
                             "1.2.0",
                             "1.10.0",
                             "1.26.5",
                             "1.26.6-0.3.7",
                             "1.26.6-1",
                             "1.26.6-1a",
                             "1.26.6",
                             "2.0.0",
                             "10.0.0",
                             "18446744073709551615.0.0"};
  // Only neighbours are compared, 18 pairs from 19 versions, each in both directions so that a
  // comparison which always answers "less" cannot pass.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_EQ(compare_precedence(v(ascending[i]), v(ascending[i + 1])), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare_precedence(v(ascending[i + 1]), v(ascending[i])), std::strong_ordering::greater);
  }
}

TEST(SemanticVersion, BuildMetadataNeverCountsAndTextRoundTrips) {
  EXPECT_EQ(compare_precedence(v("1.26.5+build.7"), v("1.26.5")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(v("1.0.0-rc.1+a"), v("1.0.0-rc.1+b")), std::strong_ordering::equal);
  // Long numeric pre-release identifiers compare as numbers, not as text.
  EXPECT_EQ(compare_precedence(v("1.0.0-99999999999999999999"), v("1.0.0-100000000000000000000")),
            std::strong_ordering::less);
  // The build part has no say in the ranking but must survive in the text, and identifiers keep
  // their exact spelling: 001 does not become 1.
  for (const char* text : {"0.0.0", "1.26.5", "1.0.0-x-y-z.--", "1.0.0-alpha+001", "1.0.0+21AF26D3----117B344092BD"}) {
    EXPECT_EQ(to_string(v(text)), text);
  }
}

// Leading zeros are refused in the three main numbers and in a numeric pre-release identifier such
// as 01. The last text is one above the largest major number accepted in the ordering test, so it
// must be refused and not wrap round to zero.
TEST(SemanticVersion, TextsOutsideTheGrammarAreRefused) {
  for (const char* text :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-a..b",
        "1.2.3-01", "1.2.3-a_b", "1.2.3+a b", "1.-2.3", "a.b.c", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(text).has_value()) << '"' << text << '"';
  }
  // Build identifiers are not numbers, so a leading zero is allowed there.
  EXPECT_TRUE(parse_semantic_version("1.2.3+001").has_value());
}

}  // namespace
}  // namespace corvane::updater

/*
 * Tests for turning millisecond timestamps into the dates and times shown in reports, in a named
 * zone or in UTC, and for choosing the report language. A zone name is first normalized, with UTC
 * standing in for unknown names, and then used for the conversion. Instants that cannot be shown
 * as a date give an empty optional, an empty text or the raw number, depending on the function.
 * The last conversion test runs threads in parallel, since the remembered zone must not leak
 * between them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "corvane/export_model/report_time.hpp"

namespace corvane::exports {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The UTC texts' range: -9999-01-01 00:00:00.000 to 9999-12-31 23:59:59.999.
constexpr std::int64_t kUtcFirstMs = -377'705'116'800'000;
// One millisecond more is 253402300800000, the first instant of year 10000, which the UTC texts no
// longer show as a date.
constexpr std::int64_t kUtcLastMs = 253'402'300'799'999;

// Outer white space is trimmed, then the name must match a database name exactly, letter case
// included. Absolute paths and names with ".." give UTC, so a name cannot lead to a file outside
// the zone database.
TEST(NormalizeTimeZoneName, KeepsDatabaseNamesAndReplacesEverythingElseWithUtc) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"Europe/Warsaw", "Europe/Warsaw"},
      {"  Europe/Warsaw \t\n", "Europe/Warsaw"},
      {"\u00A0Europe/Warsaw\u3000", "Europe/Warsaw"},  // Unicode white space is trimmed too
      {"America/New_York", "America/New_York"},
      {"US/Eastern", "US/Eastern"},  // a link keeps its own name
      {"Etc/UTC", "Etc/UTC"},
      {"UTC", "UTC"},
      {"europe/warsaw", "UTC"},  // exact case only
      {"EUROPE/WARSAW", "UTC"},
      {"CET+1", "UTC"},
      {"Europe/Warsawx", "UTC"},
      {"", "UTC"},
      {"   ", "UTC"},
      {"localtime", "UTC"},  // the machine's own zone is no place
      {"Factory", "UTC"},
      {"posixrules", "UTC"},
      {"../../../etc/passwd", "UTC"},
      {"/usr/share/zoneinfo/Europe/Warsaw", "UTC"},
      {"Europe/../Europe/Warsaw", "UTC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_time_zone_name(c.input), c.expected) << '"' << c.input << '"';
  }
}

TEST(ZoneDateTimeText, FollowsTheZoneAcrossDaylightSavingChanges) {
  struct Case {
    std::int64_t ms;
    std::string zone;
    std::string expected;
  };
  // Pairs one millisecond apart sit on both sides of each clock change. For negative times the
  // seconds round down: -1000 is second -1 and shows 23:59:59, while -1001 is second -2 and shows
  // 23:59:58. Plain division towards zero would show both as 23:59:59.
  const Case cases[] = {
      {1'709'294'709'000, "Europe/Warsaw", "2024-03-01 13:05:09 (CET)"},
      // Spring forward: 02:00 CET becomes 03:00 CEST.
      {1'711'846'799'999, "Europe/Warsaw", "2024-03-31 01:59:59 (CET)"},
      {1'711'846'800'000, "Europe/Warsaw", "2024-03-31 03:00:00 (CEST)"},
      // Fall back: 03:00 CEST becomes 02:00 CET.
      {1'729'990'799'999, "Europe/Warsaw", "2024-10-27 02:59:59 (CEST)"},
      {1'729'990'800'000, "Europe/Warsaw", "2024-10-27 02:00:00 (CET)"},
      {1'710'053'999'999, "America/New_York", "2024-03-10 01:59:59 (EST)"},
      {1'710'054'000'000, "America/New_York", "2024-03-10 03:00:00 (EDT)"},
      {1'730'613'599'999, "America/New_York", "2024-11-03 01:59:59 (EDT)"},
      {1'730'613'600'000, "America/New_York", "2024-11-03 01:00:00 (EST)"},
      {1'730'613'600'000, " US/Eastern ", "2024-11-03 01:00:00 (EST)"},
      // A zone without letters in the database shows the numeric abbreviation.
      {1'700'000'000'000, "Asia/Riyadh", "2023-11-15 01:13:20 (+03)"},
      // Unknown and wrongly cased zones show UTC.
      {1'709'294'709'000, "europe/warsaw", "2024-03-01 12:05:09 (UTC)"},
      {1'709'294'709'000, "", "2024-03-01 12:05:09 (UTC)"},
      {1'709'294'709'000, "localtime", "2024-03-01 12:05:09 (UTC)"},
      // Milliseconds are dropped, never rounded; negative times round down.
      {1'709'294'709'999, "UTC", "2024-03-01 12:05:09 (UTC)"},
      {-1, "UTC", "1969-12-31 23:59:59 (UTC)"},
      {-1'000, "UTC", "1969-12-31 23:59:59 (UTC)"},
      {-1'001, "UTC", "1969-12-31 23:59:58 (UTC)"},
      {-86'400'001, "UTC", "1969-12-30 23:59:59 (UTC)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timestamp_to_time_zone_datetime_text(c.ms, c.zone), c.expected) << c.ms << " in " << c.zone;
  }
}

TEST(ZoneDateTime, CarriesMillisecondsOffsetAndAbbreviation) {
  // The fields after the abbreviation and before it follow the instant: 123 is the milliseconds,
  // and 7200 is the offset of CEST in seconds, two hours east of UTC.
  const auto summer = timestamp_to_time_zone_datetime(1'711'846'800'123, "Europe/Warsaw");
  ASSERT_TRUE(summer);
  EXPECT_EQ(*summer, (ZonedDateTime{2024, 3, 31, 3, 0, 0, 123, "CEST", 7200}));

  const auto before_epoch = timestamp_to_time_zone_datetime(-1, "UTC");
  ASSERT_TRUE(before_epoch);
  EXPECT_EQ(*before_epoch, (ZonedDateTime{1969, 12, 31, 23, 59, 59, 999, "UTC", 0}));
}

TEST(ZoneDateAndTimeTexts, SplitTheLocalReading) {
  EXPECT_EQ(timestamp_to_time_zone_date_text(-1, "UTC"), "1969-12-31");
  EXPECT_EQ(timestamp_to_time_zone_time_text(-1, "UTC"), "23:59:59");
  // 23:30 UTC is already the next day in Warsaw.
  EXPECT_EQ(timestamp_to_time_zone_day_key(1'709'335'800'000, "Europe/Warsaw"), "2024-03-02");
  EXPECT_EQ(timestamp_to_time_zone_day_key(1'709'335'800'000, "UTC"), "2024-03-01");
  EXPECT_EQ(timestamp_to_time_zone_time_text(1'709'335'800'000, "Europe/Warsaw"), "00:30:00");
}

// The ends of the UTC range fall outside it in local time: in Honolulu the first instant still
// belongs to year -10000, and in Warsaw the last one already belongs to year 10000. The zone
// conversion's calendar must therefore reach further than the UTC texts.
TEST(ZoneConversion, AcceptsTheWholeUtcRangeAndBeyond) {
  // Every instant the UTC texts show, the zone conversion shows too, whatever the zone's offset.
  for (const char* zone : {"UTC", "Europe/Warsaw", "America/New_York", "Pacific/Kiritimati", "Pacific/Honolulu"}) {
    for (const std::int64_t ms : {kUtcFirstMs, kUtcLastMs}) {
      EXPECT_TRUE(timestamp_to_time_zone_datetime(ms, zone)) << ms << " in " << zone;
      EXPECT_TRUE(timestamp_to_time_zone_day_key(ms, zone)) << ms << " in " << zone;
    }
  }
  EXPECT_EQ(timestamp_to_time_zone_datetime_text(kUtcFirstMs, "UTC"), "-9999-01-01 00:00:00 (UTC)");
  EXPECT_EQ(timestamp_to_time_zone_datetime_text(kUtcLastMs, "UTC"), "9999-12-31 23:59:59 (UTC)");
  // Year 10000 lies outside the UTC texts but inside the calendar of the zone conversion.
  EXPECT_EQ(timestamp_to_time_zone_datetime_text(kUtcLastMs + 1, "UTC"), "10000-01-01 00:00:00 (UTC)");
  EXPECT_EQ(timestamp_to_time_zone_date_text(kUtcLastMs + 1, "UTC"), "10000-01-01");
}

// The structured results are empty optionals and the partial texts are empty, but the full text
// still tells something: the raw milliseconds and the normalized zone name, so "europe/warsaw"
// shows as UTC here too.
TEST(ZoneConversion, GivesFallbacksOutsideTheCalendar) {
  struct Case {
    std::int64_t ms;
    std::string zone;
    std::string expected_text;
  };
  const Case cases[] = {
      {kMin, "UTC", "-9223372036854775808 UTC"},
      {kMax, "UTC", "9223372036854775807 UTC"},
      {kMin, " Europe/Warsaw ", "-9223372036854775808 Europe/Warsaw"},  // the normalized name
      {kMax, "America/New_York", "9223372036854775807 America/New_York"},
      {kMax, "europe/warsaw", "9223372036854775807 UTC"},
      {kMin + 1, "Asia/Riyadh", "-9223372036854775807 Asia/Riyadh"},
      {kMax - 1, "Asia/Riyadh", "9223372036854775806 Asia/Riyadh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(timestamp_to_time_zone_datetime(c.ms, c.zone), std::nullopt);
    EXPECT_EQ(timestamp_to_time_zone_day_key(c.ms, c.zone), std::nullopt);
    EXPECT_EQ(timestamp_to_time_zone_date_text(c.ms, c.zone), "");
    EXPECT_EQ(timestamp_to_time_zone_time_text(c.ms, c.zone), "");
    EXPECT_EQ(timestamp_to_time_zone_datetime_text(c.ms, c.zone), c.expected_text);
  }
}

// Outside the range the text is the raw number and "UTC", and the parts are nullopt. Year 0 exists
// in this calendar, so the millisecond before year 1 reads 0000-12-31.
TEST(UtcDateTime, CoversYearsMinus9999To9999Only) {
  struct Case {
    std::int64_t ms;
    std::string expected_text;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {-1, "1969-12-31 23:59:59 UTC"},
      {1'709'294'709'999, "2024-03-01 12:05:09 UTC"},
      {kUtcLastMs, "9999-12-31 23:59:59 UTC"},
      {kUtcLastMs + 1, "253402300800000 UTC"},
      {kUtcFirstMs, "-9999-01-01 00:00:00 UTC"},
      {kUtcFirstMs - 1, "-377705116800001 UTC"},
      {-62'135'596'800'001, "0000-12-31 23:59:59 UTC"},  // just before year 1
      {kMin, "-9223372036854775808 UTC"},
      {kMax, "9223372036854775807 UTC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timestamp_to_utc_datetime_text(c.ms), c.expected_text) << c.ms;
  }

  EXPECT_EQ(timestamp_to_utc_datetime_parts(1'709'294'709'000),
            (UtcDateTimeParts{"2024-03-01", "12:05:09", "2024-03-01 12:05:09 UTC"}));
  EXPECT_EQ(timestamp_to_utc_datetime_parts(kUtcFirstMs),
            (UtcDateTimeParts{"-9999-01-01", "00:00:00", "-9999-01-01 00:00:00 UTC"}));
  EXPECT_EQ(timestamp_to_utc_datetime_parts(kUtcLastMs + 1), std::nullopt);
  EXPECT_EQ(timestamp_to_utc_datetime_parts(kUtcFirstMs - 1), std::nullopt);
}

TEST(ZoneConversion, ThreadsAskingForDifferentZonesDoNotDisturbEachOther) {
  // Each thread remembers its last zone; alternate zones in parallel and check every answer.
  std::vector<std::thread> threads;
  // Each thread counts into its own element, so the counters need no lock, and the check waits
  // until the threads are done.
  std::vector<int> wrong(4, 0);
  const char* zones[] = {"Europe/Warsaw", "America/New_York", "UTC", "Asia/Riyadh"};
  const char* expected[] = {"2024-03-01 13:05:09 (CET)", "2024-03-01 07:05:09 (EST)", "2024-03-01 12:05:09 (UTC)",
                            "2024-03-01 15:05:09 (+03)"};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run. Thread 1 asks for New
    // York, UTC, Riyadh, Warsaw and so on, so its zone changes with each call and a stale
    // remembered zone would show.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const int z = (t + i) % 4;
        if (timestamp_to_time_zone_datetime_text(1'709'294'709'000, zones[z]) != expected[z]) ++wrong[t];
      }
    });
  }
  // Joining comes before the counters are read, and a thread still joinable when destroyed would
  // end the program.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// The language is trimmed and lower-cased and must then equal one of the known two-letter codes.
// "pl-PL" and "german" are not cut down to a code but give English.
TEST(ReportLanguage, MapsToPageCodeAndBrowserLocale) {
  struct Case {
    std::string language;
    std::string code;
    std::string locale;
  };
  const Case cases[] = {
      {"en", "en", "en-US"},  {"pl", "pl", "pl-PL"},    {"fr", "fr", "fr-FR"},  {"es", "es", "es-ES"},
      {"de", "de", "de-DE"},  {"nl", "nl", "nl-NL"},    {" DE", "de", "de-DE"}, {"Pl\t", "pl", "pl-PL"},
      {"pt", "en", "en-US"},  {"", "en", "en-US"},      {"  ", "en", "en-US"},  {"pl-PL", "en", "en-US"},
      {"german", "en", "en-US"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalized_report_language_code(c.language), c.code) << '"' << c.language << '"';
    EXPECT_EQ(normalized_report_locale(c.language), c.locale) << '"' << c.language << '"';
  }
}

}  // namespace
}  // namespace corvane::exports

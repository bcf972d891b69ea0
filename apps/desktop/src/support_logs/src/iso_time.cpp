#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "corvane/common/clock.hpp"
#include "corvane/support_logs/chain.hpp"

namespace corvane::support_logs {
namespace {

// The last millisecond that the time stamps of the support log may name (year 262143); beyond it
// the present is written instead.
constexpr std::uint64_t kLatestWritableMs = 185'480'451'503'999'999ULL;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's days_from_civil inverse).
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t mp = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string iso_from_ms(std::uint64_t ms) {
  if (ms > kLatestWritableMs) ms = static_cast<std::uint64_t>(current_time_ms());
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(ms / 86'400'000));
  const std::uint64_t second_of_day = (ms / 1000) % 86'400;
  const std::uint64_t millis = ms % 1000;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                                second_of_day / 3600, (second_of_day / 60) % 60, second_of_day % 60);
  if (millis != 0) out += fmt::format(".{:03}", millis);
  out += "+00:00";
  return out;
}

}  // namespace corvane::support_logs

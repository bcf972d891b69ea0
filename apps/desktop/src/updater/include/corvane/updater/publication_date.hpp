// The publication date of a release: an RFC 3339 date-time with its own offset from UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::updater {

struct PublicationDate {
  int year = 0;  // 0000 to 9999
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;  // fraction digits past the ninth are dropped
  int offset_minutes = 0;        // east of UTC
};

// "2025-01-31T08:05:09Z", "2025-01-31t08:05:09.25+02:00", ...; nothing when the text is not such a
// date-time or names a day that does not exist.
std::optional<PublicationDate> parse_rfc3339(std::string_view text);

// RFC 3339 text with the date's own offset ("Z" for UTC) and the fraction of seconds only when it
// is not zero, without trailing zeros.
std::string format_rfc3339(const PublicationDate& date);

}  // namespace corvane::updater

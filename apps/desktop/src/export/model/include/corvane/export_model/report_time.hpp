// Times in reports: a library timestamp (Unix milliseconds, UTC) shown in the report's time zone
// (an IANA name) and in UTC, and the report language's page code and browser locale.
//
// Nothing here fails: a zone that is not a zone becomes UTC, and a timestamp outside the calendar
// becomes a fallback text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::exports {

// The trimmed name when it is a zone or link of the time-zone database (exact case), else "UTC".
std::string normalize_time_zone_name(std::string_view zone);

// An instant as a wall-clock reading in a zone.
struct ZonedDateTime {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1-12
  unsigned day = 1;    // 1-31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  unsigned millisecond = 0;
  std::string abbreviation;  // "CET", "EST", "UTC", "+03"
  std::int64_t utc_offset_seconds = 0;

  bool operator==(const ZonedDateTime&) const = default;
};

// Nothing when the calendar cannot hold the instant.
std::optional<ZonedDateTime> timestamp_to_time_zone_datetime(std::int64_t utc_ms, std::string_view zone);
// "%Y-%m-%d" and "%H:%M:%S" of a reading (for a writer that needs both of one instant).
std::string zoned_date_text(const ZonedDateTime& local);
std::string zoned_time_text(const ZonedDateTime& local);

// "%Y-%m-%d" of the local date, or nothing.
std::optional<std::string> timestamp_to_time_zone_day_key(std::int64_t utc_ms, std::string_view zone);
// "%Y-%m-%d", or "" when the instant cannot be shown.
std::string timestamp_to_time_zone_date_text(std::int64_t utc_ms, std::string_view zone);
// "%H:%M:%S", or "".
std::string timestamp_to_time_zone_time_text(std::int64_t utc_ms, std::string_view zone);
// "2024-03-01 13:05:09 (CET)", or "<timestamp> <normalised zone>".
std::string timestamp_to_time_zone_datetime_text(std::int64_t utc_ms, std::string_view zone);

struct UtcDateTimeParts {
  std::string date;      // "2024-03-01"
  std::string time;      // "12:05:09"
  std::string datetime;  // "2024-03-01 12:05:09 UTC"

  bool operator==(const UtcDateTimeParts&) const = default;
};

// Only for -9999-01-01 00:00:00 to 9999-12-31 23:59:59 UTC; nothing otherwise.
std::optional<UtcDateTimeParts> timestamp_to_utc_datetime_parts(std::int64_t utc_ms);
// The parts' date-time, or "<timestamp> UTC".
std::string timestamp_to_utc_datetime_text(std::int64_t utc_ms);

// "en", "pl", "fr", "es", "de" or "nl" (the rule of export_language_from_value).
std::string_view normalized_report_language_code(std::string_view language);
// "en-US", "pl-PL", "fr-FR", "es-ES", "de-DE" or "nl-NL".
std::string_view normalized_report_locale(std::string_view language);

}  // namespace corvane::exports

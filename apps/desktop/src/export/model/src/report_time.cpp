#include "corvane/export_model/report_time.hpp"

#include <chrono>
#include <string>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "corvane/common/text.hpp"
#include "corvane/export_model/language.hpp"

namespace corvane::exports {
namespace {

constexpr std::int64_t kMillisPerSecond = 1000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// The UTC texts cover -9999-01-01 00:00:00 to 9999-12-31 23:59:59.
constexpr std::int64_t kUtcFirstSecond = -377'705'116'800;
constexpr std::int64_t kUtcLastSecond = 253'402'300'799;

constexpr std::int64_t day_number(int year, unsigned month, unsigned day) {
  return date::sys_days(date::year{year} / date::month{month} / date::day{day}).time_since_epoch().count();
}

// The calendar of the date library ends at years -32767 and 32767. A zone conversion takes UTC
// instants one year inside that, so the local date (at most a day away) is always representable;
// the whole UTC range above lies well within it.
constexpr std::int64_t kZoneFirstDay = day_number(-32766, 1, 1);
constexpr std::int64_t kZoneLastDay = day_number(32766, 12, 31);
constexpr std::int64_t kCalendarFirstDay = day_number(-32767, 1, 1);
constexpr std::int64_t kCalendarLastDay = day_number(32767, 12, 31);

static_assert(kZoneFirstDay * kSecondsPerDay < kUtcFirstSecond);
static_assert(kZoneLastDay * kSecondsPerDay > kUtcLastSecond);

// Division rounding towards minus infinity, so -1 ms is the last millisecond of 1969. Written
// without multiplying back, which would overflow for the smallest timestamps.
struct FloorSplit {
  std::int64_t quotient;
  std::int64_t remainder;  // 0 .. divisor-1
};

constexpr FloorSplit floor_split(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  std::int64_t remainder = value % divisor;
  if (remainder < 0) {
    remainder += divisor;
    --quotient;
  }
  return {quotient, remainder};
}

// A wall-clock reading of a given second; `seconds` must lie within the calendar.
struct CivilTime {
  std::int64_t year;
  unsigned month;
  unsigned day;
  unsigned hour;
  unsigned minute;
  unsigned second;
};

CivilTime civil_time(std::int64_t seconds) {
  const FloorSplit days = floor_split(seconds, kSecondsPerDay);
  const date::year_month_day ymd{date::sys_days{date::days{static_cast<int>(days.quotient)}}};
  const auto second_of_day = static_cast<unsigned>(days.remainder);
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          second_of_day / 3600,
          second_of_day / 60 % 60,
          second_of_day % 60};
}

// %Y as the date library writes it: four digits at least, a minus sign before negative years.
// Writers format two or three of these per message, so they are put together by hand.
void append_two_digits(std::string& out, unsigned value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

std::string date_text(std::int64_t year, unsigned month, unsigned day) {
  std::string text;
  if (year >= 0 && year <= 9999) {
    text.reserve(10);
    append_two_digits(text, static_cast<unsigned>(year / 100));
    append_two_digits(text, static_cast<unsigned>(year % 100));
  } else {
    text = year < 0 ? fmt::format("{:05}", year) : fmt::format("{:04}", year);
  }
  text += '-';
  append_two_digits(text, month);
  text += '-';
  append_two_digits(text, day);
  return text;
}

std::string time_text(unsigned hour, unsigned minute, unsigned second) {
  std::string text;
  text.reserve(8);
  append_two_digits(text, hour);
  text += ':';
  append_two_digits(text, minute);
  text += ':';
  append_two_digits(text, second);
  return text;
}

// The last zone asked for on this thread. Writers ask for the same zone once or more per
// message, and each export runs on its own thread, so one entry per thread avoids repeated
// database look-ups without sharing anything between exports.
struct ResolvedZone {
  bool filled = false;
  std::string requested;                   // the trimmed text asked for
  std::string name;                        // the zone name to use
  const date::time_zone* zone = nullptr;   // null: plain UTC
};

thread_local ResolvedZone last_resolved_zone;

const date::time_zone* locate_database_zone(std::string_view name) {
  // "localtime" stands for whatever zone the machine runs in, and "Factory" marks an unset
  // zone; neither names a place.
  if (name == "localtime" || name == "Factory") return nullptr;
  try {
    return date::locate_zone(name);
  } catch (...) {
    // Unknown names, and a database that cannot be read at all.
    return nullptr;
  }
}

const ResolvedZone& resolve_zone(std::string_view text) {
  const std::string_view trimmed = trim(text);
  ResolvedZone& cached = last_resolved_zone;
  if (cached.filled && cached.requested == trimmed) return cached;

  cached.filled = false;
  cached.requested.assign(trimmed);
  cached.zone = nullptr;
  cached.name = "UTC";
  // UTC itself needs no database: the instant is its own wall-clock reading.
  if (!trimmed.empty() && trimmed != "UTC") {
    if (const date::time_zone* zone = locate_database_zone(trimmed)) {
      cached.zone = zone;
      cached.name.assign(trimmed);
    }
  }
  cached.filled = true;
  return cached;
}

std::optional<ZonedDateTime> to_zone(std::int64_t utc_ms, const ResolvedZone& resolved) {
  const FloorSplit seconds = floor_split(utc_ms, kMillisPerSecond);
  const std::int64_t utc_day = floor_split(seconds.quotient, kSecondsPerDay).quotient;
  if (utc_day < kZoneFirstDay || utc_day > kZoneLastDay) return std::nullopt;

  std::int64_t offset = 0;
  std::string abbreviation = "UTC";
  if (resolved.zone != nullptr) {
    try {
      const date::sys_info info =
          resolved.zone->get_info(date::sys_seconds{std::chrono::seconds{seconds.quotient}});
      offset = info.offset.count();
      abbreviation = info.abbrev;
    } catch (...) {
      // A zone file that cannot be read shows the instant in UTC, like an unknown zone.
      offset = 0;
      abbreviation = "UTC";
    }
  }
  // No database offset comes near a day, but stay inside the calendar whatever it says.
  if (offset <= -kSecondsPerDay || offset >= kSecondsPerDay) return std::nullopt;
  const std::int64_t local_seconds = seconds.quotient + offset;
  const std::int64_t local_day = floor_split(local_seconds, kSecondsPerDay).quotient;
  if (local_day < kCalendarFirstDay || local_day > kCalendarLastDay) return std::nullopt;

  const CivilTime local = civil_time(local_seconds);
  return ZonedDateTime{local.year,
                       local.month,
                       local.day,
                       local.hour,
                       local.minute,
                       local.second,
                       static_cast<unsigned>(seconds.remainder),
                       std::move(abbreviation),
                       offset};
}

}  // namespace

std::string normalize_time_zone_name(std::string_view zone) { return resolve_zone(zone).name; }

std::optional<ZonedDateTime> timestamp_to_time_zone_datetime(std::int64_t utc_ms, std::string_view zone) {
  return to_zone(utc_ms, resolve_zone(zone));
}

std::optional<std::string> timestamp_to_time_zone_day_key(std::int64_t utc_ms, std::string_view zone) {
  const auto local = timestamp_to_time_zone_datetime(utc_ms, zone);
  if (!local) return std::nullopt;
  return date_text(local->year, local->month, local->day);
}

std::string zoned_date_text(const ZonedDateTime& local) { return date_text(local.year, local.month, local.day); }

std::string zoned_time_text(const ZonedDateTime& local) { return time_text(local.hour, local.minute, local.second); }

std::string timestamp_to_time_zone_date_text(std::int64_t utc_ms, std::string_view zone) {
  return timestamp_to_time_zone_day_key(utc_ms, zone).value_or(std::string());
}

std::string timestamp_to_time_zone_time_text(std::int64_t utc_ms, std::string_view zone) {
  const auto local = timestamp_to_time_zone_datetime(utc_ms, zone);
  if (!local) return {};
  return zoned_time_text(*local);
}

std::string timestamp_to_time_zone_datetime_text(std::int64_t utc_ms, std::string_view zone) {
  const ResolvedZone& resolved = resolve_zone(zone);
  const auto local = to_zone(utc_ms, resolved);
  if (!local) return fmt::format("{} {}", utc_ms, resolved.name);
  return fmt::format("{} {} ({})", date_text(local->year, local->month, local->day),
                     time_text(local->hour, local->minute, local->second), local->abbreviation);
}

std::optional<UtcDateTimeParts> timestamp_to_utc_datetime_parts(std::int64_t utc_ms) {
  const std::int64_t seconds = floor_split(utc_ms, kMillisPerSecond).quotient;
  if (seconds < kUtcFirstSecond || seconds > kUtcLastSecond) return std::nullopt;
  const CivilTime utc = civil_time(seconds);
  UtcDateTimeParts parts;
  parts.date = date_text(utc.year, utc.month, utc.day);
  parts.time = time_text(utc.hour, utc.minute, utc.second);
  parts.datetime.reserve(parts.date.size() + parts.time.size() + 5);
  parts.datetime.append(parts.date).append(" ").append(parts.time).append(" UTC");
  return parts;
}

std::string timestamp_to_utc_datetime_text(std::int64_t utc_ms) {
  if (auto parts = timestamp_to_utc_datetime_parts(utc_ms)) return std::move(parts->datetime);
  return fmt::format("{} UTC", utc_ms);
}

std::string_view normalized_report_language_code(std::string_view language) {
  return export_language_code(export_language_from_value(language));
}

std::string_view normalized_report_locale(std::string_view language) {
  switch (export_language_from_value(language)) {
    case ExportLanguage::Pl:
      return "pl-PL";
    case ExportLanguage::Fr:
      return "fr-FR";
    case ExportLanguage::Es:
      return "es-ES";
    case ExportLanguage::De:
      return "de-DE";
    case ExportLanguage::Nl:
      return "nl-NL";
    case ExportLanguage::En:
      break;
  }
  return "en-US";
}

}  // namespace corvane::exports

/*
 * Converts between RFC 3339 text and a PublicationDate. Parsing first checks that the separators
 * stand at their fixed places, then reads and range-checks the numbers, and last handles the
 * optional fraction and the zone. Formatting writes one normal form, so "t", "z", trailing zeros
 * in the fraction and a "+00:00" offset do not survive a round trip.
 */
#include "corvane/updater/publication_date.hpp"

#include <fmt/format.h>

namespace corvane::updater {
namespace {

// `count` digits at `at`, or -1.
int digits_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12, as it indexes the table; the parser tests the month before it calls this.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<PublicationDate> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  PublicationDate date;
  date.year = digits_at(text, 0, 4);
  date.month = digits_at(text, 5, 2);
  date.day = digits_at(text, 8, 2);
  date.hour = digits_at(text, 11, 2);
  date.minute = digits_at(text, 14, 2);
  date.second = digits_at(text, 17, 2);
  if (date.year < 0 || date.month < 1 || date.month > 12 || date.day < 1 ||
      date.day > days_in_month(date.year, date.month) || date.hour < 0 || date.hour > 23 || date.minute < 0 ||
      date.minute > 59 || date.second < 0 || date.second > 59) {
    return std::nullopt;
  }
  // The minimum of 20 characters checked above makes index 19 valid here.
  std::size_t at = 19;
  if (text[at] == '.') {
    ++at;
    const std::size_t start = at;
    // The first digit counts hundreds of millions of nanoseconds, so .25 gives 200,000,000 +
    // 50,000,000. After nine digits scale is 0, and further digits are accepted but add nothing.
    std::uint32_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      date.nanosecond += static_cast<std::uint32_t>(text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  const std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") return date;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  const int hours = digits_at(zone, 1, 2);
  const int minutes = digits_at(zone, 4, 2);
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
  date.offset_minutes = (zone[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
  return date;
}

std::string format_rfc3339(const PublicationDate& date) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day, date.hour,
                                date.minute, date.second);
  if (date.nanosecond != 0) {
    // Padded to nine digits so that leading zeros count: 5,000,000 becomes "005000000" and then
    // ".005". The trimming loop stops because a nonzero value has a nonzero digit.
    std::string fraction = fmt::format("{:09}", date.nanosecond);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  if (date.offset_minutes == 0) {
    out += "Z";
  } else {
    // Working on the magnitude keeps signs out of the two numbers: -90 becomes "-01:30".
    const int magnitude = date.offset_minutes < 0 ? -date.offset_minutes : date.offset_minutes;
    out += fmt::format("{}{:02}:{:02}", date.offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  }
  return out;
}

}  // namespace corvane::updater

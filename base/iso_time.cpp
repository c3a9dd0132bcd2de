/*
 * Converts between milliseconds since the epoch and ISO 8601 text. Formatting always writes UTC
 * using the <chrono> calendar. Parsing reads fixed-width fields through two lambdas that advance
 * one shared position, and checks the date against month lengths and leap years. It then turns the
 * fields into seconds: through mktime when no zone is given, or through sys_days minus the zone
 * offset when one is.
 */
#include "iso_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "escape.h"

namespace qt70 {

// UTC dates by the calendar of <chrono>, the same on every system (no
// gmtime_r or timegm, which Windows lacks).
std::string FormatIsoTime(int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> time{milliseconds{ms}};
  // floor rounds toward negative infinity, so a time before the epoch still gets a time of day
  // from 0 to 24 hours: ms = -1 gives 1969-12-31 and 23:59:59.999.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> clock{time - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()),
                static_cast<int>(clock.subseconds().count()));
  return text;
}

std::optional<int64_t> ParseIsoTime(std::string_view text, std::string* problem) {
  const std::string shown = QuoteEscaped(text);
  auto fail = [&](const std::string& why) -> std::optional<int64_t> {
    *problem = shown + " is not an ISO 8601 time (" + why + ")";
    return std::nullopt;
  };
  // Every part has its fixed number of digits: no sign, no space, no
  // shorter form, so "2024-5-1" or "10: 5" are refused rather than guessed.
  size_t at = 0;
  // Reads exactly `digits` decimal digits at `at` and moves `at` past them only when all of them
  // are digits, so a failed field leaves the position where it was.
  auto number = [&](size_t digits, int& value) {
    if (at + digits > text.size()) return false;
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    at += digits;
    return true;
  };
  auto next = [&](char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  };

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  if (!number(4, year) || !next('-') || !number(2, month) || !next('-') || !number(2, day))
    return fail("expected YYYY-MM-DD");
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12) return fail("no month " + std::to_string(month));
  // February gains a day only in a leap year: 2000 is one, but 1900 is not, so "1900-02-29" is
  // refused.
  if (day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0))
    return fail("no day " + std::to_string(day) + " in that month");
  if (next('T') || next(' ')) {
    if (!number(2, hour) || !next(':') || !number(2, minute) || hour > 23 || minute > 59)
      return fail("expected HH:MM after the date");
    if (next(':')) {
      if (!number(2, second) || second > 59) return fail("expected two digits of seconds");
      if (next('.')) {
        int digits = 0;
        // Digits after the first three are consumed but dropped, and fewer than three are padded:
        // ".5" gives 500 ms and ".12345" gives 123.
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
          if (digits < 3) millis = millis * 10 + (text[at] - '0');
        }
        if (digits == 0) return fail("expected digits after the decimal point");
        for (int d = digits; d < 3; ++d) millis *= 10;
      }
    }
  }
  bool local = true;
  long offset = 0;  // seconds east of UTC
  if (next('Z')) {
    local = false;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at++] == '-' ? -1 : 1;
    int hh = 0, mm = 0;
    if (!number(2, hh) || !next(':') || !number(2, mm) || hh > 23 || mm > 59)
      return fail("expected a zone offset +HH:MM or -HH:MM");
    local = false;
    // The offset is the zone's distance east of UTC, so subtracting it gives UTC: "10:00+02:00"
    // becomes 08:00Z.
    offset = sign * (hh * 3600L + mm * 60L);
  }
  if (at != text.size()) return fail("unexpected text after the time");

  int64_t seconds;
  if (local) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    // The C runtime's local zone interprets these fields, and tm_isdst = -1 lets it decide whether
    // daylight saving applies.
    seconds = static_cast<int64_t>(std::mktime(&tm));
  } else {
    const std::chrono::sys_days date{std::chrono::year{year} / month / day};
    seconds = date.time_since_epoch().count() * int64_t{86400} + hour * 3600 + minute * 60 +
              second - offset;
  }
  // The milliseconds are always added to the whole seconds, which may be negative:
  // "1969-12-31T23:59:59.999Z" gives -1 second, and -1000 + 999 = -1.
  return seconds * 1000 + millis;
}

}  // namespace qt70

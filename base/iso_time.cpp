#include "iso_time.h"

#include <cstdio>
#include <ctime>

#include "escape.h"

namespace qt70 {

std::string FormatIsoTime(int64_t ms) {
  const int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms - seconds * 1000));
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
  if (day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0))
    return fail("no day " + std::to_string(day) + " in that month");
  if (next('T') || next(' ')) {
    if (!number(2, hour) || !next(':') || !number(2, minute) || hour > 23 || minute > 59)
      return fail("expected HH:MM after the date");
    if (next(':')) {
      if (!number(2, second) || second > 59) return fail("expected two digits of seconds");
      if (next('.')) {
        int digits = 0;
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
    offset = sign * (hh * 3600L + mm * 60L);
  }
  if (at != text.size()) return fail("unexpected text after the time");

  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  time_t seconds;
  if (local) {
    tm.tm_isdst = -1;
    seconds = std::mktime(&tm);
  } else {
    seconds = timegm(&tm) - offset;
  }
  return static_cast<int64_t>(seconds) * 1000 + millis;
}

}  // namespace qt70

// ISO 8601 times: the forms read, UTC written, and what is refused.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "base/iso_time.h"

namespace qt70 {
namespace {

// Each row pairs a text with its milliseconds since 1970 UTC; for example 2024-05-01Z is that
// day's midnight, 1714521600000, which is 37230000 ms (10:20:30) before 1714558830000.
TEST(IsoTime, ParsesTheFormsAndFormatsUtc) {
  struct Case {
    const char* text;
    int64_t ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T10:20:30.123Z", 1714558830123},
      {"2024-05-01T10:20:30.1Z", 1714558830100},
      {"2024-05-01T10:20:30.123456Z", 1714558830123},
      {"2024-05-01T10:20Z", 1714558800000},
      {"2024-05-01 10:20:30Z", 1714558830000},
      {"2024-05-01T12:20:30+02:00", 1714558830000},
      {"2024-05-01T05:20:30-05:00", 1714558830000},
      {"2024-05-01Z", 1714521600000},
      {"2024-02-29T00:00:00Z", 1709164800000},
  };
  // A fraction is cut to milliseconds, not rounded, so .123456 gives 123 and .1 gives 100; an
  // offset is taken off, so 12:20:30+02:00 lands on the same 10:20:30 UTC.
  for (const Case& c : cases) {
    std::string problem;
    const auto ms = ParseIsoTime(c.text, &problem);
    ASSERT_TRUE(ms) << c.text << ": " << problem;
    EXPECT_EQ(*ms, c.ms) << c.text;
  }
  EXPECT_EQ(FormatIsoTime(1714558830123), "2024-05-01T10:20:30.123Z");
  EXPECT_EQ(FormatIsoTime(0), "1970-01-01T00:00:00.000Z");
  std::string problem;
  // 7 ms is written as .007, so this round trip checks the zero padding of the fraction both ways.
  EXPECT_EQ(ParseIsoTime(FormatIsoTime(1714558830007), &problem), 1714558830007);

  // No zone: the local time of the machine.
  const char* old = std::getenv("TZ");
  // Copied before setenv, since the pointer getenv returns may not outlive a change to the
  // environment.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  // EST5 is five hours behind UTC with no summer time, so local 05:20:30 is 10:20:30 UTC; tzset
  // above makes the library read the new TZ first.
  EXPECT_EQ(ParseIsoTime("2024-05-01T05:20:30", &problem), 1714558830000);
  // The zone goes back as it was, or unset if it was unset, so later tests parse in the machine's
  // own zone.
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// 2026-02-29 is refused because 2026 is not a leap year, while 2024-02-29 parses above; seconds of
// 60 and an offset without its colon are refused too.
TEST(IsoTime, RefusesWhatIsNotATime) {
  for (const char* text : {"", "yesterday", "2024-5-1", "2024/05/01", "2024-05-01T", "2024-05-01T10",
                           "2024-05-01T10:2", "2024-05-01T10:20:3", "2024-05-01T10:20:30.",
                           "2024-05-01T10:20:30+2", "2024-05-01T10:20:30 UTC", "2024-13-01",
                           "2024-05-01T25:00", "2024-05-01Zjunk",
                           // days a month does not have, and numbers padded or signed
                           "2026-02-31T00:00Z", "2026-04-31", "2026-02-29", "2024-05-00",
                           "2026-12-1T20:33Z", "2026-12-12T 2:33Z", "2026-12-12T20: 3Z",
                           "2026-12-12T20:33: 5Z", "2026-12-12T20:33+ 1:00", "+2024-05-01",
                           "2024-05-01T10:20:30+0100", "2024-05-01T10:20:60Z"}) {
    std::string problem;
    EXPECT_FALSE(ParseIsoTime(text, &problem)) << text;
    // Every refusal must carry this phrase, whatever else the message says.
    EXPECT_NE(problem.find("is not an ISO 8601 time"), std::string::npos) << text << ": " << problem;
  }
}

}  // namespace
}  // namespace qt70

// Serial-number formats: the placeholder forms, the text around them, and
// the 15-character limit of the chip's serial string.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "production/serial_format.h"

namespace qt70::prod {
namespace {

TEST(SerialFormat, FormatsEachPlaceholderForm) {
  struct Case {
    const char* format;
    uint64_t number;
    const char* serial;
  } cases[] = {
      {"QT{n:08}", 1, "QT00000001"},
      {"QT{n:8}", 42, "QT00000042"},
      {"{n}", 0, "0"},
      {"{n}", 1234567, "1234567"},
      {"A{n:4X}B", 0xBEEF, "ABEEFB"},
      {"A{n:4X}B", 0x1F, "A001FB"},
      {"A{n:2X}", 0x1234, "A1234"},         // the width is a minimum, never a cut
      {"SN-{n:3}-Z", 12345, "SN-12345-Z"},
      {"{n:15}", 7, "000000000000007"},
      {"x y {n}", 9, "x y 9"},               // spaces are printable
  };
  for (const Case& c : cases) {
    std::string problem;
    const auto format = SerialFormat::Parse(c.format, &problem);
    ASSERT_TRUE(format) << c.format << ": " << problem;
    EXPECT_EQ(format->Format(c.number), c.serial) << c.format;
    EXPECT_EQ(format->Text(), c.format);
  }
}

TEST(SerialFormat, RefusesBrokenFormatsWithAReason) {
  struct Case {
    std::string format;
    const char* reason;
  } cases[] = {
      {"QT", "no placeholder"},
      {"", "no placeholder"},
      {"QT{n", "without its '}'"},
      {"QT{n}{n}", "exactly one placeholder"},
      {"QT{n}}", "exactly one placeholder"},
      {"}QT{n}", "exactly one placeholder"},
      {"{m}", "not one of"},
      {"{n:}", "not one of"},
      {"{n:0}", "width W from 1 to 15"},
      {"{n:16}", "width W from 1 to 15"},
      {"{n:X}", "not one of"},
      {"{n:8x}", "not one of"},
      {"{n:08d}", "not one of"},
      {"{n:-8}", "not one of"},
      {"{n:123}", "not one of"},
      {"{ n }", "not one of"},
      {std::string("QT\t{n}"), "not printable ASCII (byte 0x09 at offset 2)"},
      {std::string("QT\x7F{n}"), "byte 0x7F"},
      {std::string("Q\xC3\xA9{n}"), "byte 0xC3 at offset 1"},
  };
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_FALSE(SerialFormat::Parse(c.format, &problem)) << c.format;
    EXPECT_NE(problem.find(c.reason), std::string::npos) << c.format << ": " << problem;
  }
  // The message shows control characters escaped.
  std::string problem;
  SerialFormat::Parse("A\x1B[2J{n}", &problem);
  EXPECT_EQ(problem.find('\x1B'), std::string::npos) << problem;
  EXPECT_NE(problem.find("\\e[2J"), std::string::npos) << problem;
}

TEST(SerialFormat, RangeMustFitFifteenCharacters) {
  struct Case {
    const char* format;
    uint64_t first, last;
    const char* problem;  // "" when the range is usable
  } cases[] = {
      {"QT{n:08}", 1, 99999999, ""},
      {"QT{n:08}", 1, 9999999999999, ""},             // 15 characters exactly
      {"QT{n:08}", 1, 10000000000000, "has 16 characters"},
      {"{n}", 0, 999999999999999, ""},
      {"{n}", 0, 1000000000000000, "has 16 characters"},
      {"{n:15}", 0, 5, ""},
      {"X{n:15}", 0, 5, "has 16 characters"},        // padding counts
      {"ABCDEFGHIJKLMN{n:2X}", 0, 0xFF, "has 16 characters"},
      {"ABCDEFGHIJKLM{n:2X}", 0, 0xFF, ""},
      {"{n:1X}", 0, 0xFFFFFFFFFFFFF, ""},               // 13 hex digits
      {"{n}", 5, 5, ""},                                 // one number
      {"{n}", 6, 5, "greater than the last"},
  };
  for (const Case& c : cases) {
    std::string problem;
    const auto format = SerialFormat::Parse(c.format, &problem);
    ASSERT_TRUE(format) << c.format;
    const std::string got = CheckPoolRange(*format, c.first, c.last);
    if (c.problem[0] == '\0') {
      EXPECT_EQ(got, "") << c.format << " " << c.last;
    } else {
      EXPECT_NE(got.find(c.problem), std::string::npos) << c.format << " " << c.last << ": " << got;
    }
  }
}

}  // namespace
}  // namespace qt70::prod

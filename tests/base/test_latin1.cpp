// 8-bit text (ISO-8859-1) and UTF-8: both ways, and which text is UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "base/latin1.h"

namespace qt70 {
namespace {

TEST(Latin1, ToUtf8AndBack) {
  EXPECT_EQ(Latin1ToUtf8("Kelm"), "Kelm");
  EXPECT_EQ(Latin1ToUtf8("K\xe9lm \xff\x80"), "K\xc3\xa9lm \xc3\xbf\xc2\x80");
  EXPECT_EQ(Latin1ToUtf8(std::string("a\0b", 3)), std::string("a\0b", 3));
  std::string every;
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  EXPECT_EQ(Utf8ToLatin1(Latin1ToUtf8(every)), every);
}

TEST(Latin1, WhatLatin1CannotHoldBecomesAQuestionMark) {
  const struct {
    std::string utf8, latin1;
  } cases[] = {
      {"\xe2\x82\xac", "?"},                // U+20AC, above U+00FF
      {"\xf0\x9f\x94\x8c!", "?!"},          // four bytes, one character
      {"\xc3", "?"},                        // cut short
      {"a\x80z", "a?z"},                    // a stray continuation byte
      {"\xc1\x81", "?"},                    // an overlong 'A'
      {"\xc3\xa9\xc3\x28", "\xe9?("},       // a lead byte without its continuation
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToLatin1(c.utf8), c.latin1) << c.utf8;
}

TEST(Latin1, OnlyWellFormedUtf8IsKeptAsIt) {
  for (const char* utf8 : {"", "plain", "K\xc3\xa9lm", "\xe2\x82\xac", "\xf0\x9f\x94\x8c",
                           "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf"}) {
    EXPECT_TRUE(IsUtf8(utf8)) << utf8;
    EXPECT_EQ(AsUtf8(utf8), utf8);
  }
  for (const char* not_utf8 : {"K\xe9lm", "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xed\xa0\x80",
                               "\xf0\x80\x80\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
                               "\xf8\x88\x80\x80\x80", "\xc3", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(IsUtf8(not_utf8)) << not_utf8;
    EXPECT_EQ(AsUtf8(not_utf8), Latin1ToUtf8(not_utf8));
  }
}

}  // namespace
}  // namespace qt70

// Text from outside reaches the terminal with every control escaped, in
// either encoding the tool meets (UTF-8 and 8-bit), and nothing else
// changed.
#include <gtest/gtest.h>

#include "base/escape.h"

namespace qt70 {
namespace {

TEST(EscapeControls, EscapesEveryControlAndKeepsText) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"COM5", "COM5"},
      {"a\\b", "a\\b"},
      {"x\x1b[31mred\ny\r\t", "x\\e[31mred\\ny\\r\\t"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"del\x7f", "del\\x7F"},
      // C1 controls as UTF-8 (U+009B is a CSI on many terminals) and as
      // single bytes of 8-bit text
      {"\xc2\x9b" "2J", "\\xC2\\x9B2J"},
      {"\xc2\x80\xc2\x9f", "\\xC2\\x80\\xC2\\x9F"},
      {"\x9b" "2J\x85", "\\x9B2J\\x85"},
      // UTF-8 letters, among them ones whose later bytes lie in 0x80-0x9F
      {"K\xc3\xa9lm \xe2\x82\xac \xf0\x9f\x94\x8c \xc2\xa0", "K\xc3\xa9lm \xe2\x82\xac \xf0\x9f\x94\x8c \xc2\xa0"},
      // 8-bit letters, and broken UTF-8 that ends in a C1 byte
      {"K\xe9lm \xff", "K\xe9lm \xff"},
      {"\xe2\x82", "\xe2\\x82"},
      {"\xc0\x9b", "\xc0\\x9B"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;
  EXPECT_EQ(QuoteEscaped("a\x1b"), "\"a\\e\"");
}

}  // namespace
}  // namespace qt70

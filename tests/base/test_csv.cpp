// CSV as RFC 4180 has it: quoting only where needed, lines in CR LF, and
// every line ending and quoted line break read back.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/csv.h"

namespace qt70 {
namespace {

using Lines = std::vector<std::vector<std::string>>;

TEST(Csv, QuotesOnlyWhereNeededAndReadsItBack) {
  std::ostringstream out;
  WriteCsvLine(out, {"plain", std::nullopt, "a,b", "say \"hi\"", "two\r\nlines", ""});
  WriteCsvLine(out, {"x"});
  EXPECT_EQ(out.str(), "plain,,\"a,b\",\"say \"\"hi\"\"\",\"two\r\nlines\",\r\nx\r\n");

  std::istringstream in(out.str());
  std::string problem;
  const auto lines = ReadCsvLines(in, &problem);
  ASSERT_TRUE(lines) << problem;
  EXPECT_EQ(*lines, (Lines{{"plain", "", "a,b", "say \"hi\"", "two\r\nlines", ""}, {"x"}}));
}

TEST(Csv, ReadsEveryLineEnding) {
  std::istringstream in("a,b\nc\rd\r\ne");
  std::string problem;
  const auto lines = ReadCsvLines(in, &problem);
  ASSERT_TRUE(lines) << problem;
  EXPECT_EQ(*lines, (Lines{{"a", "b"}, {"c"}, {"d"}, {"e"}}));
  std::istringstream empty("");
  EXPECT_EQ(ReadCsvLines(empty, &problem), Lines{});
}

TEST(Csv, AQuoteNeverClosedIsRefusedWithItsLine) {
  std::istringstream in("a\r\nb\r\n\"open\nstill open");
  std::string problem;
  EXPECT_FALSE(ReadCsvLines(in, &problem));
  EXPECT_EQ(problem, "the CSV text has a quote that is not closed (line 4)");
}

}  // namespace
}  // namespace qt70

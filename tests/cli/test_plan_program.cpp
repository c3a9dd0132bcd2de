// qt70otp plan and qt70otp program, run as the operator runs them on an
// image file: the dry run's list and summary, that the run burns exactly
// that list, the confirmation, and the exit status of every outcome.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/text.h"

namespace {

namespace fs = std::filesystem;
using qt70::test::Has;
using qt70::test::Lines;
using qt70::test::ReadFile;
using qt70::test::Result;

// The same example configuration as in the other command-line tests, joined to QT70_SOURCE_DIR at
// compile time.
const std::string kExample = QT70_SOURCE_DIR "/examples/QT70L5530_OTP.xml";

// Gives each test a fresh scratch folder; nothing here binds ports, so all runs work on image
// files.
class PlanProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus a counter keeps folders of different tests and of parallel test
    // processes apart.
    static int n = 0;
    root = fs::temp_directory_path() /
           ("qt70-plan-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(root);
    ASSERT_TRUE(fs::exists(qt70::test::ProgramPath("qt70otp"))) << "build qt70otp first";
  }
  void TearDown() override { fs::remove_all(root); }

  static Result Qt70otp(std::vector<std::string> args) {
    // Passes 60, twice the value the other command-line test files give RunToEnd.
    return qt70::test::RunToEnd(qt70::test::Program("qt70otp", std::move(args)), 60);
  }

  // A 512-byte image: blank, then the given bytes.
  std::string Image(const std::string& name, std::vector<std::pair<uint16_t, uint8_t>> set = {}) {
    // 512 bytes: 0x00 below 0x100 and 0xFF from there on. The listed addresses are written with
    // operator[], so each must be below 512.
    std::vector<uint8_t> image(512, 0x00);
    std::fill(image.begin() + 0x100, image.end(), 0xFF);
    for (auto [a, v] : set) image[a] = v;
    const fs::path p = root / name;
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is returned.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return p.string();
  }
  std::string File(const std::string& name, const std::string& text) {
    const fs::path p = root / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Stored pairs for registers 0x300 upwards in slots 0 to n-1.
  static std::vector<std::pair<uint16_t, uint8_t>> StoredPairs(unsigned n) {
    std::vector<std::pair<uint16_t, uint8_t>> set;
    for (unsigned i = 0; i < n; ++i) {
      const unsigned reg = 0x300 + i, pos = 0x042 + 3 * i;
      set.push_back({static_cast<uint16_t>(pos), static_cast<uint8_t>(reg & 0xFF)});
      set.push_back({static_cast<uint16_t>(pos + 1), static_cast<uint8_t>(reg >> 8)});
    }
    return set;
  }

  fs::path root;
};

// "Will write 0x%2.2X at 0x%3.3X." lines of a plan as "%03x = %02x", the
// line the run prints for each byte it programs.
std::vector<std::string> PlannedBytes(const std::string& out) {
  std::vector<std::string> bytes;
  for (const std::string& line : Lines(out)) {
    unsigned value = 0, address = 0;
    if (std::sscanf(line.c_str(), "Will write 0x%2X at 0x%3X.", &value, &address) == 2) {
      char text[16];
      std::snprintf(text, sizeof text, "%03x = %02x", address, value);
      bytes.push_back(text);
    }
  }
  return bytes;
}

// Keeps each line exactly as printed when it is eight characters of the form "aaa = vv". A longer
// line such as "010 = a0 m1 = 20 ..." is excluded by the size check, and the lowercase hex must
// match what PlannedBytes formats.
std::vector<std::string> ProgrammedBytes(const std::string& out) {
  std::vector<std::string> bytes;
  for (const std::string& line : Lines(out)) {
    unsigned address = 0, value = 0;
    char rest = 0;
    if (line.size() == 8 && std::sscanf(line.c_str(), "%3x = %2x%c", &address, &value, &rest) == 2)
      bytes.push_back(line);
  }
  return bytes;
}

// Plan prints 1 header, 68 entries and 4 summary lines, 73 in all; the size check of 70 covers
// every index below and begin() + 69.
TEST_F(PlanProgram, PlanShowsTheListAndASummaryAndBurnsNothing) {
  const std::string image = Image("chip.img");
  const std::string before = ReadFile(image);
  const Result plan = Qt70otp({"plan", kExample, "--image", image});
  EXPECT_EQ(plan.status, 0) << plan.err;
  const auto lines = Lines(plan.out);
  ASSERT_GE(lines.size(), 70u);
  EXPECT_EQ(lines[0], "OTP Write List.  68 entries.");
  EXPECT_EQ(lines[1], "Will write 0x02 at 0x000.  OTP_CONFIG0");
  EXPECT_EQ(lines[67], "Will write 0x07 at 0x004.  Valid Flags");
  EXPECT_EQ(lines[68], "Will write 0x40 at 0x003.  Lock Device");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 69, lines.end()),
            (std::vector<std::string>{
                "Summary: 68 write-list entries (of 512).",
                "Address/value pairs: 0 used before, 7 after (of 148).",
                "Fields written as pairs instead of their primary copy: none.",
                "Nothing was programmed."}));
  EXPECT_EQ(plan.err, "");
  // A dry run must leave the image byte for byte as it was.
  EXPECT_EQ(ReadFile(image), before);
}

// Uses one stored pair plus a byte at 0x010 that, per the comment below, cannot take 0xa0, so the
// plan needs an extra pair for USB_ATTRIBUTES and counts 1 before and 9 after.
TEST_F(PlanProgram, ProgramBurnsExactlyThePlannedList) {
  // A chip that already holds a pair and whose attributes cannot take 0xa0.
  auto set = StoredPairs(1);
  set.push_back({0x010, 0xC0});
  const std::string image = Image("chip.img", set);
  const Result plan = Qt70otp({"plan", kExample, "--image", image});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_TRUE(Has(plan.out, "Address/value pairs: 1 used before, 9 after (of 148).\n")) << plan.out;
  EXPECT_TRUE(
      Has(plan.out, "Fields written as pairs instead of their primary copy: USB_ATTRIBUTES (1 pair).\n"))
      << plan.out;

  const Result run = Qt70otp({"program", kExample, "--image", image, "--yes"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Has(run.err, "Success: OTP successful..\n")) << run.err;
  EXPECT_TRUE(Has(run.err, "Status: OTP STATUS: Successfully programmed.\n")) << run.err;
  // The run's trace lines equal the plan's list in order, so it burns exactly what the dry run
  // showed.
  EXPECT_EQ(ProgrammedBytes(run.out), PlannedBytes(plan.out));
  const std::string after = ReadFile(image);
  // The plan's last two entries are Valid Flags (0x07 at 0x004) and Lock Device (0x40 at 0x003),
  // and both are now in the image.
  EXPECT_EQ(static_cast<uint8_t>(after[0x003]) & 0x40, 0x40);
  EXPECT_EQ(static_cast<uint8_t>(after[0x004]), 0x07);
}

TEST_F(PlanProgram, PlanOfALockedChipEndsWithTheLockedMessage) {
  // Even a locked chip gets the list header on stdout; stderr holds only the single error line,
  // and the status is 3.
  const std::string image = Image("locked.img", {{0x003, 0x40}});
  const Result plan = Qt70otp({"plan", kExample, "--image", image});
  EXPECT_EQ(plan.status, 3);
  EXPECT_TRUE(Has(plan.out, "OTP Write List.  "));
  EXPECT_EQ(plan.err, "Error: ERROR: Device is locked.  Stopping Now.\n");
}

TEST_F(PlanProgram, RequestThatDoesNotFitIsRefusedByPlanAndProgram) {
  // With 2 pairs free and 7 needed, plan and program both refuse with status 6, and the image
  // stays unchanged.
  const std::string image = Image("full.img", StoredPairs(146));
  const std::string before = ReadFile(image);
  const Result plan = Qt70otp({"plan", kExample, "--image", image});
  EXPECT_EQ(plan.status, 6);
  EXPECT_TRUE(Has(plan.out, "Address/value pairs: 146 used before, 153 after (of 148).\n"));
  EXPECT_TRUE(Has(plan.out,
                  "Does not fit the chip's remaining OTP: 5 address/value pairs too many (7 "
                  "needed, 2 free).\n"))
      << plan.out;
  const Result run = Qt70otp({"program", kExample, "--image", image, "--yes"});
  EXPECT_EQ(run.status, 6);
  EXPECT_TRUE(Has(run.err, "Error: ERROR: The configuration does not fit the chip's remaining OTP: "
                           "5 address/value pairs too many (7 needed, 2 free).  Nothing was "
                           "programmed.\n"))
      << run.err;
  EXPECT_EQ(ReadFile(image), before);
}

TEST_F(PlanProgram, ProgramWithoutConfirmationRefuses) {
  const std::string image = Image("chip.img");
  const std::string before = ReadFile(image);
  // Without --yes the prompt goes to stderr, stdout stays empty, the status is 2, and nothing is
  // burnt.
  const Result run = Qt70otp({"program", kExample, "--image", image});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(Has(run.err, "This is only one time programmable.  Do you wish to proceed?"));
  EXPECT_TRUE(Has(run.err, "nothing was programmed"));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ReadFile(image), before);
}

TEST_F(PlanProgram, ExitStatusOfEveryOutcome) {
  const std::string bad_version =
      File("v2.xml", "<Data><Config Version=\"2.0\"><GPIO_SET>1</GPIO_SET></Config></Data>");
  const std::string not_xml = File("broken.xml", "<Data><Config");
  struct Row {
    const char* what;
    std::vector<std::string> args;  // "@": the chip's image, "@locked": a locked one
    int status;
    const char* err;  // a part of stderr
  };
  const std::vector<Row> rows = {
      {"success", {"program", kExample, "--image", "@", "--yes"}, 0, "Success: OTP successful.."},
      {"locked", {"program", kExample, "--image", "@locked", "--yes"}, 3,
       "Status: Device is locked.  OTP Stopped."},
      {"file not XML", {"program", not_xml, "--image", "@", "--yes"}, 1,
       "xml file not parsed successfully"},
      {"unsupported version", {"program", bad_version, "--image", "@", "--yes"}, 1,
       "Unsupported file format version: 2.0"},
      {"bits not programmed",
       {"program", kExample, "--image", "@", "--yes", "--fault", "stuck=0x010.5", "--fault",
        "stuck2=0x010.5"},
       5, "Unable to program \n010 = a0 m1 = 20 m2 = 20 \n"},
      {"no OTP access", {"program", kExample, "--image", "@", "--yes", "--fault", "no-otp"}, 4,
       "Error: ERROR: The chip's OTP could not be read.  Stopping Now."},
      {"unplugged",
       {"program", kExample, "--image", "@", "--yes", "--fault", "unplug-after=700"}, 4,
       "Status: OTP ERROR: The chip does not answer register requests.  OTP Stopped."},
      {"plan unplugged", {"plan", kExample, "--image", "@", "--fault", "unplug-after=300"}, 4,
       "Status: OTP ERROR: The chip does not answer register requests.  OTP Stopped."},
      {"no config", {"program", "--image", "@", "--yes"}, 2, "usage:"},
      {"no chip", {"plan", kExample}, 2, "usage:"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // "@locked" gives a chip with the lock bit already set; "@" gives a blank chip. The same
    // chip.img is rewritten for each row.
    const bool locked = std::find(r.args.begin(), r.args.end(), "@locked") != r.args.end();
    const std::string image =
        Image("chip.img", locked ? std::vector<std::pair<uint16_t, uint8_t>>{{0x003, 0x40}}
                                 : std::vector<std::pair<uint16_t, uint8_t>>{});
    std::vector<std::string> args = r.args;
    for (std::string& arg : args)
      if (arg == "@" || arg == "@locked") arg = image;
    const Result result = Qt70otp(args);
    EXPECT_EQ(result.status, r.status) << result.err;
    EXPECT_TRUE(Has(result.err, r.err)) << result.err;
    // Statuses 0 and 5 burn the lock entry and are skipped here. For every other outcome the lock
    // bit is set only when the chip was locked to begin with, so a failed or refused run never
    // locks it.
    if (r.status != 0 && r.status != 5) {
      const std::string now = ReadFile(image);
      EXPECT_EQ(static_cast<uint8_t>(now[0x003]) & 0x40, r.status == 3 ? 0x40 : 0);
    }
  }
}

}  // namespace

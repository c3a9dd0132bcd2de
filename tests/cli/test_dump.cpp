// qt70otp dump and the command line's handling of bad image files, fault
// specs and usage: clear messages, the contract's exit statuses, nothing written.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using qt70::test::Result;

class Dump : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep each test's files apart.
    root = fs::temp_directory_path() / ("qt70-dump-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  static Result Run(std::vector<std::string> args) {
    return qt70::test::RunToEnd(qt70::test::Program("qt70otp", std::move(args)), 30);
  }

  // Byte i is 0xFF when bit 0x100 of i is set: 512 bytes give 256 of 0x00 and then 256 of 0xFF, as
  // a blank chip has them, and 1024 bytes repeat that pattern.
  fs::path Image(size_t size, const std::string& name = "chip.bin") {
    std::string bytes;
    for (size_t i = 0; i < size; ++i) bytes += static_cast<char>((i & 0x100) ? 0xFF : 0x00);
    const fs::path path = root / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path root;
};

TEST_F(Dump, PrintsThirtyTwoLinesOfSixteenBytes) {
  // A 1024-byte image gives the same 32 lines as a 512-byte one, so only the first 512 bytes are
  // shown.
  for (size_t size : {512u, 1024u}) {
    const fs::path image = Image(size);
    const Result r = Run({"dump", "--image", image.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      // 16 lines of 16 bytes cover the low 256 bytes (all 0x00); the other 16 lines cover the high
      // 256 bytes (all 0xFF).
      const char* expected = count < 16 ? "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"
                                        : "FF FF FF FF FF FF FF FF  FF FF FF FF FF FF FF FF";
      EXPECT_EQ(line, expected) << "line " << count;
    }
    EXPECT_EQ(count, 32);
    // Dumping reads only: the file is as it was, in its own size.
    EXPECT_EQ(fs::file_size(image), size);
  }
}

TEST_F(Dump, BadInputsNameTheProblemAndExitWithTheirStatus) {
  const fs::path good = Image(512);
  const fs::path odd = Image(700, "odd.bin");
  fs::create_directories(root / "folder.bin");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  // Each case gives the exit status expected and a piece of text that stderr must contain; a
  // folder given as the image and the no-otp fault exit with 4, and the rest with 2.
  const Case cases[] = {
      {{"dump", "--image", (root / "missing.bin").string()}, 2, "missing.bin"},
      {{"dump", "--image", odd.string()}, 2, "700"},
      {{"dump", "--image", (root / "folder.bin").string()}, 4, "folder.bin"},
      {{"dump", "--image", good.string(), "--fault", "stuck=0x300.1"}, 2, "stuck=0x300.1"},
      {{"dump", "--image", good.string(), "--fault", "melt"}, 2, "melt"},
      {{"dump"}, 2, "--image"},
      {{"dump", "--image", good.string(), "--port", "COM5"}, 2, "exactly one"},
      {{"dump", "--image", good.string(), "extra.xml"}, 2, "no file"},
      {{"frobnicate"}, 2, "unknown verb"},
      {{"dump", "--image", good.string(), "--fault", "no-otp"}, 4, "could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // A failed dump prints nothing on stdout.
    EXPECT_TRUE(r.out.empty());
  }
  // A missing image is not created, and the 700-byte file keeps its size.
  EXPECT_FALSE(fs::exists(root / "missing.bin"));
  EXPECT_EQ(fs::file_size(odd), 700u);
}

}  // namespace

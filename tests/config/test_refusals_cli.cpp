// The reader's refusals as the operator meets them, through the real
// qt70otp plan and program: a file with a DOCTYPE or over 1 MiB ends with
// exit status 1 at once and burns nothing, and what libxml2 and the reader
// print of the file's text reaches the terminal with its control characters
// escaped.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/file_util.h"
#include "config_rig.h"
#include "support/process.h"

namespace qt70 {
namespace {

namespace fs = std::filesystem;

// True for any byte below 0x20 or the byte 0x7F, except newline, which the program's messages end
// their lines with. The cast to unsigned char keeps bytes 0x80 and above, as in UTF-8, from
// counting. A tab would count.
bool HasControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F);
  });
}

struct Refusals : ::testing::Test {
  test::ScratchDir dir;
  std::string image = dir.File("chip.bin");

  void SetUp() override {
    ASSERT_TRUE(fs::exists(test::ProgramPath("qt70otp"))) << "build qt70otp first";
    // A blank 512-byte image: the low half is 0x00 and the high half 0xFF, so any burned byte
    // shows as a difference when the image is read back.
    std::string blank(512, '\0');
    std::fill(blank.begin() + 0x100, blank.end(), '\xFF');
    test::WriteFile(image, blank);
  }

  static test::Result Qt70otp(std::vector<std::string> args) {
    return test::RunToEnd(test::Program("qt70otp", std::move(args)), 60);
  }
};

TEST_F(Refusals, DoctypeAndOversizeFilesEndPlanAndProgramWithStatusOne) {
  struct Case {
    std::string name, xml, message;
  };
  const std::string config = dir.File("config.xml");
  std::vector<Case> cases;
  // The expected message must carry the path of config.xml and the line number that the case gives
  // for its declaration.
  for (const test::DoctypeCase& c : test::DoctypeCases(dir.File("secret.txt")))
    cases.push_back({c.name, c.xml,
                     "Error: " + config + ", line " + std::to_string(c.line) +
                         ": the file has a document type declaration (DOCTYPE), which a "
                         "configuration file never has. The file is rejected; nothing is "
                         "programmed.\n"});
  // The file is twice the limit. The expected text spells out 2097152 and 1048576, so it matches
  // only while kMaxConfigFileSize is 1048576.
  cases.push_back({"2 MiB", test::DocumentOfSize(2 * cfg::kMaxConfigFileSize),
                   "Error: " + config +
                       ": it is 2097152 bytes; a configuration file is at most 1048576 bytes "
                       "(1 MiB). The file is rejected; nothing is programmed.\n"});
  // The image is read once, before any run, so each run is checked against the untouched blank and
  // not against what an earlier run left.
  const std::string blank = test::ReadFile(image);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(config, c.xml);
    // Both the plan and program --yes must refuse the same file. The arguments come out as, for
    // example, program --yes CONFIG --image IMAGE.
    for (const std::vector<std::string>& verb :
         {std::vector<std::string>{"plan"}, std::vector<std::string>{"program", "--yes"}}) {
      SCOPED_TRACE(verb[0]);
      std::vector<std::string> args = verb;
      args.insert(args.end(), {config, "--image", image});
      const test::Result r = Qt70otp(args);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(test::ReadFile(image), blank);
    }
  }
}

TEST_F(Refusals, TextsOfTheFileReachTheTerminalEscaped) {
  struct Case {
    const char* name;
    std::string file, xml;
    std::vector<std::string> parts;  // of standard error
  };
  // The first file name holds ESC, [2J and a newline, which must come out as \e[2J and \n. In the
  // other two cases the &#10; reference puts a newline into an attribute value, which is then
  // quoted back.
  const Case cases[] = {
      {"libxml2's message naming a file whose name holds control characters",
       dir.File("bad\x1b[2J\nname.xml"), "<Data><Config>",
       {"bad\\e[2J\\nname.xml:1: parser error : ",
        "Error: xml file not parsed successfully. Check the input .xml file name.\n"}},
      {"libxml2's message quoting the file's text", dir.File("uri.xml"),
       "<Data xmlns:a=\"&#10;Status: Programmed\"><Config Version=\"1.0\"/></Data>",
       {"namespace error : xmlns:a: '\\nStatus: Programmed' is not a valid URI\n"}},
      {"the version", dir.File("version.xml"),
       "<Data><Config Version=\"&#10;Status: Programmed\"/></Data>",
       {"Error: Unsupported file format version: \\nStatus: Programmed. Exiting application\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(c.file, c.xml);
    const test::Result r = Qt70otp({"plan", c.file, "--image", image});
    EXPECT_EQ(r.status, 1) << r.err;
    // A raw newline would pass this check, so it is the escaped \n in each expected part that
    // shows the newlines were escaped.
    EXPECT_FALSE(HasControl(r.err)) << r.err;
    for (const std::string& part : c.parts) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qt70

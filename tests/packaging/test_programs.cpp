// The three programs say their version and their usage as help2man and a
// user ask for them: --version prints "NAME VERSION" (the version the burn
// records carry), --help prints the usage on stdout, both exit 0 with
// nothing on stderr, and neither needs a display (qt70otp-gui answers
// before Qt starts).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/version.h"
#include "production/job.h"
#include "support/process.h"
#include "support/text.h"

namespace qt70::test {
namespace {

namespace fs = std::filesystem;

// Runs bin/PROGRAM with `args` and no display: DISPLAY, WAYLAND_DISPLAY and
// QT_QPA_PLATFORM unset (or QT_QPA_PLATFORM=`platform` when given).
Result RunProgram(const std::string& program, const std::vector<std::string>& args,
                  const char* platform = nullptr) {
  std::vector<std::string> all = {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};
  if (platform) all.push_back(std::string("QT_QPA_PLATFORM=") + platform);
  all.push_back(ProgramPath(program));
  all.insert(all.end(), args.begin(), args.end());
  return RunToEnd(Command{.program = "/usr/bin/env", .args = all});
}

std::vector<std::string> Programs() {
  std::vector<std::string> programs = {"qt70otp", "qt70chip"};
  if (fs::exists(ProgramPath("qt70otp-gui"))) programs.push_back("qt70otp-gui");
  return programs;
}

TEST(Programs, VersionIsTheOneTheRecordsCarry) {
  EXPECT_STREQ(prod::ToolVersion(), QT70_TOOL_VERSION);
  for (const std::string& program : Programs()) {
    SCOPED_TRACE(program);
    const Result r = RunProgram(program, {"--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, program + " " + QT70_TOOL_VERSION + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Programs, HelpPrintsTheUsageAndExitsZero) {
  for (const std::string& program : Programs()) {
    for (const char* asked : {"--help", "-h"}) {
      SCOPED_TRACE(program + " " + asked);
      const Result r = RunProgram(program, {asked});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.rfind("usage: " + program + " ", 0), 0u) << r.out;
      EXPECT_TRUE(Has(r.out, "--version")) << r.out;
      EXPECT_TRUE(Has(r.out, "exit status:")) << r.out;
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(Programs, TheDialogAnswersHelpAmongOtherOptionsButNotAsAValue) {
  if (!fs::exists(ProgramPath("qt70otp-gui"))) GTEST_SKIP() << "built without the dialog";
  const Result among = RunProgram("qt70otp-gui", {"--station", "line.xml", "--once", "--help"});
  EXPECT_EQ(among.status, 0) << among.err;
  EXPECT_EQ(among.out.rfind("usage: qt70otp-gui ", 0), 0u) << among.out;
  // "--help" as the value of --ports: a pattern, not a question; the
  // options are then read as always (after Qt has started).
  const Result value = RunProgram("qt70otp-gui", {"--ports", "--help"}, "offscreen");
  EXPECT_EQ(value.status, 2);
  EXPECT_TRUE(Has(value.err, "--ports needs --station CONFIG.xml")) << value.err;
  EXPECT_EQ(value.out, "");
}

TEST(Programs, VersionRefusesMoreWords) {
  const Result r = RunProgram("qt70otp", {"--version", "dump"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Has(r.err, "qt70otp: --version takes no argument")) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace qt70::test

// The command line of qt70otp, run as a child process: every verb has its
// help, the usage text names every verb and exit status, and the problems
// of a command line are reported in the same words as always, with the
// usage, exit status 2 and nothing done.
#include <gtest/gtest.h>

#include "images.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"

namespace qt70::test {
namespace {

namespace fs = std::filesystem;

// A real configuration from the source tree, for verbs that need a CONFIG.xml to get past the
// command line.
const std::string kExample = QT70_SOURCE_DIR "/examples/QT70L5530_OTP.xml";

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a counter that grows with each test give each test its own folder, even
    // when several test processes run at once.
    static int n = 0;
    root = fs::temp_directory_path() /
           ("qt70-cmdline-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(root);
    // Stops the test here, before any run, when the program has not been built.
    ASSERT_TRUE(fs::exists(ProgramPath("qt70otp"))) << "build qt70otp first";
  }
  void TearDown() override { fs::remove_all(root); }

  // Each run is bounded at 30 seconds.
  static Result Run(const std::vector<std::string>& args) {
    return RunToEnd(Program("qt70otp", args), 30);
  }
  // Writes a blank image as chip.bin; tests compare it with BlankImage afterwards to show that
  // nothing was written.
  fs::path Blank() { return WriteFile(root / "chip.bin", BlankImage()); }

  fs::path root;
};

TEST_F(CommandLine, EveryVerbHasItsHelp) {
  struct Row {
    const char* verb;
    std::vector<std::string> shown, hidden;
  };
  // shown options must appear in the verb's help; hidden ones must not, because that verb has no
  // use for them.
  const std::vector<Row> rows = {
      {"dump",
       {"--image FILE", "--port NAME", "--fault SPEC", "--ports-dir DIR", "--json"},
       {"--yes", "--xml"}},
      {"plan", {"CONFIG.xml", "--image FILE", "--verbose N", "--json"}, {"--yes", "--xml"}},
      {"program", {"CONFIG.xml", "--image FILE", "--port NAME", "--yes", "--json"}, {"--xml"}},
      {"read", {"--image FILE", "--xml OUT.xml", "--json"}, {"--yes", "CONFIG.xml"}},
      {"ports", {"--ports-dir DIR", "--json"}, {"--image", "--port NAME", "--fault", "--yes"}},
  };
  for (const Row& row : rows) {
    // Four ways to ask for help; the last shows that --help wins even after other options.
    for (const std::vector<std::string>& args : {std::vector<std::string>{row.verb, "--help"},
                                                 {row.verb, "-h"},
                                                 {"help", row.verb},
                                                 {row.verb, "--image", "x", "--help"}}) {
      // The trace names only the first two arguments, so the last form shows as, for example,
      // "dump --image".
      SCOPED_TRACE(args[0] + " " + args[1]);
      const Result r = Run(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const std::vector<std::string> lines = Lines(r.out);
      ASSERT_GE(lines.size(), 2u) << r.out;
      // rfind with position 0 is a starts-with test: the first line must open with "qt70otp VERB:
      // ".
      EXPECT_EQ(lines[0].rfind(std::string("qt70otp ") + row.verb + ": ", 0), 0u) << r.out;
      EXPECT_EQ(lines[1].rfind(std::string("usage: qt70otp ") + row.verb + " ", 0), 0u) << r.out;
      for (const std::string& option : row.shown) EXPECT_TRUE(Has(r.out, option)) << option;
      // What the verb has no use for stays out of its help.
      for (const std::string& option : row.hidden) EXPECT_FALSE(Has(r.out, option)) << option;
      // Every verb's help carries the list of exit statuses as well.
      EXPECT_TRUE(Has(r.out, "7 the chip differs from the configuration")) << r.out;
    }
  }
}

TEST_F(CommandLine, TheUsageNamesEveryVerbAndExitStatus) {
  const Result help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // A leading newline and two spaces means each verb and option must begin an indented line, not
  // merely appear somewhere.
  for (const char* part :
       {"usage: qt70otp VERB [options]\n", "\n  dump ", "\n  plan ", "\n  program ", "\n  read ",
        "\n  ports ", "\n  --image FILE ", "\n  --xml OUT.xml ", "\n  --yes ", "\n  --json ",
        "\n  --verbose N ", "0 ok, 1 configuration rejected", "6 configuration does not fit",
        "7 the chip differs from the configuration",
        "130 stopped by SIGINT, 143 stopped by SIGTERM", "`qt70otp VERB --help`"})
    EXPECT_TRUE(Has(help.out, part)) << part;
  // -h and help must print byte for byte the same text as --help.
  for (const char* same : {"-h", "help"}) EXPECT_EQ(Run({same}).out, help.out) << same;
  // A usage problem shows the same text on stderr, after the problem.
  const Result problem = Run({});
  EXPECT_EQ(problem.status, 2);
  EXPECT_EQ(problem.out, "");
  // stderr is the one problem line followed by the whole help text, unchanged.
  EXPECT_EQ(problem.err, "qt70otp: no verb given\n" + help.out);
}

TEST_F(CommandLine, ProblemsAreReportedInTheirOwnWords) {
  const std::string image = Blank().string();
  struct Row {
    std::vector<std::string> args;
    const char* problem;
  };
  // Each row must fail with status 2, print nothing on stdout, and give exactly this problem on
  // the first line of stderr.
  const std::vector<Row> rows = {
      {{"dump", "--image"}, "--image needs a file"},
      {{"dump", "--image", ""}, "--image needs a file"},
      {{"dump", "--image", image, "--port"}, "--port needs a name"},
      {{"dump", "--image", image, "--fault"}, "--fault needs a spec"},
      {{"read", "--image", image, "--xml"}, "--xml needs a file"},
      {{"ports", "--ports-dir"}, "--ports-dir needs a folder"},
      {{"ports", "--ports-dir", ""}, "--ports-dir needs a folder"},
      {{"dump", "--image", image, "--verbose"}, "--verbose needs a level from 0 to 1000"},
      {{"dump", "--image", image, "--verbose", "1001"}, "--verbose needs a level from 0 to 1000"},
      {{"dump", "--image", image, "--verbose", "-1"}, "--verbose needs a level from 0 to 1000"},
      {{"dump", "--image", image, "--verbose", "2x"}, "--verbose needs a level from 0 to 1000"},
      {{"dump", "--image", image, "--bogus"}, "unknown option --bogus"},
      {{"dump", "--image", image, "-x"}, "unknown option -x"},
      {{"plan", kExample, "--image", image, "--yes=maybe"}, "unknown option --yes=maybe"},
      {{"dump", "--image", image, "extra.xml"}, "dump takes no file argument"},
      {{"plan", kExample, "other.xml", "--image", image}, "plan needs exactly one CONFIG.xml"},
      {{"program", "--image", image, "--yes"}, "program needs exactly one CONFIG.xml"},
      {{"ports", "--image", image}, "ports takes only --ports-dir"},
      {{"dump", "--image", image, "--port", "COM5"},
       "give exactly one of --image FILE and --port NAME"},
      {{"frobnicate"}, "unknown verb frobnicate"},
      {{"--image", image, "dump"}, "unknown verb --image"},
      {{"help", "frobnicate"}, "unknown verb frobnicate"},
  };
  for (const Row& row : rows) {
    std::string shown;
    for (const std::string& a : row.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const Result r = Run(row.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    // The prefix "qt70otp: " and the problem must make up the whole first line; the usage must
    // follow on the next.
    EXPECT_EQ(lines[0], std::string("qt70otp: ") + row.problem);
    EXPECT_EQ(lines[1], "usage: qt70otp VERB [options]");
  }
  // chip.bin is still blank after every rejected command line, so none of them wrote to the image.
  EXPECT_EQ(ReadBytes(image), BlankImage());
}

TEST_F(CommandLine, OptionsAcceptedBeforeStillWork) {
  const fs::path image = Blank();
  struct Row {
    const char* what;
    std::vector<std::string> args;
  };
  // Command lines that must keep being accepted and exit 0.
  const std::vector<Row> rows = {
      // A verb that has no use for an option of the first command line
      // ignores it, as it always did.
      {"plan with --yes and --xml",
       {"plan", kExample, "--image", image.string(), "--yes", "--xml", "x"}},
      {"ports with --verbose and --yes",
       {"ports", "--ports-dir", root.string(), "--verbose", "+3", "--yes"}},
      // Given twice, the last one counts.
      {"--image twice",
       {"dump", "--image", (root / "missing.bin").string(), "--image", image.string()}},
      // Options and the file in any order; --name=value as well.
      {"file after the options", {"plan", "--image", image.string(), "--verbose", "0", kExample}},
      {"--image=FILE", {"plan", kExample, "--image=" + image.string()}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Result r = Run(row.args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // The image is still blank afterwards, so plan and dump, though they ran to the end, wrote
  // nothing to it.
  EXPECT_EQ(ReadBytes(image), BlankImage());
}

}  // namespace
}  // namespace qt70::test

// qt70otp under SIGINT and SIGTERM, run as a child process on slow emulated
// chips (in the process and served by qt70chip): a program run stops at an
// entry boundary with exactly the entries before it burnt and the chip
// unlocked, and the same command finishes it; a signal before the burning
// burns nothing; a second signal ends at once; the reading verbs stop too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "images.h"
#include "support/chip_server.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"

namespace qt70::test {
namespace {

namespace fs = std::filesystem;

const std::string kExample = QT70_SOURCE_DIR "/examples/QT70L5530_OTP.xml";

class StopSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    root = fs::temp_directory_path() /
           ("qt70-stop-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(root / "chip");
    dir = (root / "ports").string();
    ASSERT_TRUE(fs::exists(ProgramPath("qt70otp"))) << "build qt70otp first";
  }
  void TearDown() override {
    server.reset();
    fs::remove_all(root);
  }

  // The chip's image file, alone in its folder (a save leaves nothing beside it).
  fs::path Chip() const { return root / "chip" / "chip.bin"; }

  // The list a run burns on a blank chip, from the dry run.
  std::vector<Entry> PlanOnBlank() {
    const fs::path image = WriteFile(root / "plan.bin", BlankImage());
    const Result plan = RunToEnd(Program("qt70otp", {"plan", kExample, "--image", image.string()}), 30);
    EXPECT_EQ(plan.status, 0) << plan.err;
    return PlannedEntries(plan.out);
  }

  // What one uninterrupted run leaves on a blank chip.
  std::vector<uint8_t> DirectRun() {
    const fs::path image = WriteFile(root / "direct.bin", BlankImage());
    const Result run =
        RunToEnd(Program("qt70otp", {"program", kExample, "--image", image.string(), "--yes"}), 30);
    EXPECT_EQ(run.status, 0) << run.err;
    return ReadBytes(image);
  }

  // The options that reach the chip: in this process with the fault, or
  // served by qt70chip with it.
  std::vector<std::string> Target(bool served, const std::string& fault) {
    if (!served) return {"--image", Chip().string(), "--fault", fault};
    server = std::make_unique<ChipServer>();
    EXPECT_TRUE(server->Start(dir, "COM5", Chip().string(), {fault})) << server->Output();
    return {"--port", "COM5", "--ports-dir", dir};
  }

  fs::path root;
  std::string dir;
  std::unique_ptr<ChipServer> server;
};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const char* Name(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

struct BurnStopCase {
  const char* name;
  bool served;
  int signal;
  int status;
};

void PrintTo(const BurnStopCase& c, std::ostream* os) { *os << c.name; }

class BurnStop : public StopSignals, public ::testing::WithParamInterface<BurnStopCase> {};

TEST_P(BurnStop, StopsAtAnEntryBoundaryAndTheSameCommandFinishes) {
  const BurnStopCase& c = GetParam();
  const std::vector<Entry> list = PlanOnBlank();
  ASSERT_EQ(list.size(), 68u);
  WriteFile(Chip(), BlankImage());
  const std::vector<std::string> args =
      Join({"program", kExample, "--yes"}, Target(c.served, "latency=1000"));

  Command command = Program("qt70otp", args);
  command.out = Stream::File(root / "out");
  Process run(std::move(command));
  // The trace reaches the file line by line while the run goes on.
  ASSERT_TRUE(WaitFor([&] { return ProgrammedLines(run.Out()) >= 5; }, 30)) << run.Err();
  run.Signal(c.signal);
  ASSERT_EQ(run.Wait(30), c.status) << run.Err();

  const std::string err = run.Err();
  const size_t at = err.find("Programming stopped before entry ");
  ASSERT_NE(at, std::string::npos) << err;
  unsigned next = 0, total = 0;
  ASSERT_EQ(std::sscanf(err.c_str() + at, "Programming stopped before entry %u of %u", &next,
                        &total),
            2);
  EXPECT_EQ(total, 68u);
  EXPECT_GE(next, 6u);
  EXPECT_LT(next, 68u);  // the lock entry is last
  EXPECT_TRUE(Has(err, std::string("qt70otp: stopped by ") + Name(c.signal) + ". ")) << err;
  EXPECT_TRUE(Has(err, "the device is not locked.")) << err;
  EXPECT_TRUE(Has(err, "Running the same command again finishes the chip.")) << err;

  // Exactly the entries before the stop are burnt, and the trace names each.
  EXPECT_EQ(ProgrammedLines(run.Out()), next - 1);
  const std::vector<uint8_t> stopped = ReadBytes(Chip());
  EXPECT_EQ(stopped, Burnt(BlankImage(), list, next - 1));
  EXPECT_EQ(stopped.at(0x003) & 0x40, 0) << "locked";

  const Result again = RunToEnd(Program("qt70otp", args), 40);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(Has(again.err, "Success: OTP successful..\n"));
  const std::vector<uint8_t> finished = ReadBytes(Chip());
  EXPECT_EQ(finished.at(0x003) & 0x40, 0x40);
  EXPECT_EQ(finished, DirectRun());
}

INSTANTIATE_TEST_SUITE_P(
    Targets, BurnStop,
    ::testing::Values(BurnStopCase{"ImageSigint", false, SIGINT, 130},
                      BurnStopCase{"ImageSigterm", false, SIGTERM, 143},
                      BurnStopCase{"ServedSigint", true, SIGINT, 130},
                      BurnStopCase{"ServedSigterm", true, SIGTERM, 143}),
    [](const ::testing::TestParamInfo<BurnStopCase>& info) { return info.param.name; });

TEST_F(StopSignals, ASignalBeforeTheBurningBurnsNothing) {
  for (bool atPrompt : {false, true}) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(atPrompt ? "at the confirmation, " : "while the chip is read, ") +
                   Name(sig));
      WriteFile(Chip(), BlankImage());
      // A chip so slow that reading it takes ten seconds.
      std::vector<std::string> args = {"program", kExample, "--image", Chip().string(),
                                       "--fault", "latency=20000"};
      int terminal = -1, master = -1;
      std::string waitFor = "proceed? yes\n";
      if (atPrompt) {
        // The question is asked on a terminal only.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(terminal, 0);
        waitFor = "proceed? [y/N] ";
      } else {
        args.push_back("--yes");
      }
      Command command = Program("qt70otp", args);
      if (terminal >= 0) command.in = Stream::Fd(terminal);
      Process run(std::move(command));
      EXPECT_TRUE(WaitFor([&] { return Has(run.Err(), waitFor); }, 10)) << run.Err();
      run.Signal(sig);
      EXPECT_EQ(run.Wait(10), 128 + sig) << run.Err();
      if (terminal >= 0) close(terminal);
      if (master >= 0) close(master);

      const std::string err = run.Err();
      EXPECT_TRUE(Has(err, std::string("qt70otp: stopped by ") + Name(sig) +
                               "; nothing was programmed.\n"))
          << err;
      EXPECT_EQ(ProgrammedLines(run.Out()), 0u);
      EXPECT_EQ(ReadBytes(Chip()), BlankImage());
    }
  }
}

TEST_F(StopSignals, ASecondSignalEndsAtOnceAndLosesNoBurntByte) {
  const std::vector<Entry> list = PlanOnBlank();
  WriteFile(Chip(), BlankImage());
  const std::vector<std::string> args = {"program", kExample, "--image", Chip().string(),
                                         "--fault", "latency=1000", "--yes"};
  Process run(Program("qt70otp", args));
  ASSERT_TRUE(WaitFor([&] { return ProgrammedLines(run.Out()) >= 5; }, 30)) << run.Err();
  run.Signal(SIGINT);
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(10), 143) << run.Err();

  const std::string err = run.Err();
  EXPECT_TRUE(Has(err, "qt70otp: ended at once by a second signal, inside a write-list entry"))
      << err;
  EXPECT_FALSE(Has(err, "Programming stopped before entry")) << err;
  // The entry being burnt was cut anywhere after its trace line: its byte is
  // either not yet written or written whole, and the image file was saved
  // with it; no temporary file of a save is left behind.
  const size_t started = ProgrammedLines(run.Out());
  ASSERT_GE(started, 5u);
  const std::vector<uint8_t> image = ReadBytes(Chip());
  EXPECT_TRUE(image == Burnt(BlankImage(), list, started - 1) ||
              image == Burnt(BlankImage(), list, started))
      << "trace shows " << started << " entries started";
  EXPECT_EQ(image.at(0x003) & 0x40, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "chip"), fs::directory_iterator{}), 1);

  const Result again = RunToEnd(Program("qt70otp", args), 40);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadBytes(Chip()), DirectRun());
}

TEST_F(StopSignals, TheReadingVerbsStopAtTheNextRequest) {
  struct Row {
    const char* what;
    std::vector<std::string> args;
    bool served;
  };
  // A tenth of a second a request: each of these would take over a minute.
  const std::vector<Row> rows = {
      {"dump", {"dump"}, false},
      {"read", {"read"}, false},
      {"plan", {"plan", kExample}, false},
      {"read over a served port", {"read"}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    WriteFile(Chip(), BlankImage());
    Process run(Program("qt70otp", Join(r.args, Target(r.served, "latency=100000"))));
    WaitFor([&] { return run.Catches({SIGINT, SIGTERM}); }, 5);
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(15), 130) << run.Err();
    EXPECT_TRUE(Has(run.Err(), "qt70otp: stopped by SIGINT; nothing was programmed.\n"))
        << run.Err();
    server.reset();
    EXPECT_EQ(ReadBytes(Chip()), BlankImage());
  }
}

}  // namespace
}  // namespace qt70::test

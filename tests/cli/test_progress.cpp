// The progress of qt70otp program on a terminal, run as a child process on a
// pseudo-terminal: one line on stderr, rewritten in place for every entry
// and gone at the end; trace lines on the same terminal stay whole; the note
// of a stop signal starts a line of its own; nothing of it without a terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "images.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"
#include "terminal.h"

namespace qt70::test {
namespace {

namespace fs = std::filesystem;

const std::string kExample = QT70_SOURCE_DIR "/examples/QT70L5530_OTP.xml";

// What a terminal shows after `bytes`, line by line: a carriage return goes
// to the start of the line, ESC [ K erases to its end, a line feed starts a
// new line (as the terminal's own line discipline makes it), other
// characters overwrite.
std::vector<std::string> Screen(const std::string& bytes) {
  std::vector<std::string> lines(1);
  size_t column = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string& line = lines.back();
    const char c = bytes[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
      line.resize(std::min(line.size(), column));
      i += 2;
    } else {
      if (column >= line.size()) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    root = fs::temp_directory_path() /
           ("qt70-progress-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(root);
    ASSERT_TRUE(fs::exists(ProgramPath("qt70otp"))) << "build qt70otp first";
    ASSERT_TRUE(terminal.Ok());
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path Chip() { return WriteFile(root / "chip.bin", BlankImage()); }
  // qt70otp program on `chip`, its stderr on the terminal.
  Command ProgramOnTerminal(const fs::path& chip, std::vector<std::string> more = {}) {
    Command command = Program("qt70otp", {"program", kExample, "--image", chip.string(), "--yes"});
    command.args.insert(command.args.end(), more.begin(), more.end());
    command.err = Stream::File(terminal.Path());
    return command;
  }

  fs::path root;
  Terminal terminal;
};

const char* const kConfirm =
    "Confirm...: This is only one time programmable.  Do you wish to proceed? yes";
const char* const kSuccess = "Success: OTP successful..";
const char* const kStatus = "Status: OTP STATUS: Successfully programmed.";

TEST_F(Progress, OnATerminalItIsOneLineRewrittenInPlace) {
  const fs::path chip = Chip();
  Process run(ProgramOnTerminal(chip));
  ASSERT_EQ(run.Wait(30), 0);
  terminal.Stop();
  const std::string bytes = terminal.Bytes();

  // Every entry in turn, each drawn over the one before.
  size_t at = 0;
  for (unsigned entry = 1; entry <= 68; ++entry) {
    const std::string line = "\r\x1b[KProgramming: entry " + std::to_string(entry) + " of 68";
    at = bytes.find(line, at);
    ASSERT_NE(at, std::string::npos) << "entry " << entry << " in " << bytes;
  }
  // The line is gone at the end: the screen holds the run's own lines only.
  EXPECT_EQ(Screen(bytes), (std::vector<std::string>{kConfirm, kSuccess, kStatus}));
  EXPECT_EQ(ProgrammedLines(run.Out()), 68u);

  // Without a terminal on stderr, nothing of it.
  const fs::path again = Chip();
  const Result plain =
      RunToEnd(Program("qt70otp", {"program", kExample, "--image", again.string(), "--yes"}), 30);
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, std::string(kConfirm) + "\n" + kSuccess + "\n" + kStatus + "\n");
}

TEST_F(Progress, TraceLinesOnTheSameTerminalStayWhole) {
  const fs::path chip = Chip();
  Command command = ProgramOnTerminal(chip);
  command.out = Stream::Fd(terminal.Fd());
  Process run(std::move(command));
  ASSERT_EQ(run.Wait(30), 0);
  terminal.Stop();
  const std::vector<std::string> screen = Screen(terminal.Bytes());
  ASSERT_EQ(screen.size(), 1u + 1 + 68 + 2) << terminal.Bytes();
  EXPECT_EQ(screen[0], kConfirm);
  EXPECT_EQ(screen[1], "Processing OTP List.  68 entries.");
  // "AAA = VV" alone on each line: no progress text before or after it.
  size_t whole = 0;
  for (size_t i = 2; i < 70; ++i) {
    unsigned address = 0, value = 0;
    if (screen[i].size() == 8 && std::sscanf(screen[i].c_str(), "%3x = %2x", &address, &value) == 2)
      ++whole;
    else
      ADD_FAILURE() << "line " << i << ": " << screen[i];
  }
  EXPECT_EQ(whole, 68u);
  EXPECT_EQ(screen[70], kSuccess);
  EXPECT_EQ(screen[71], kStatus);
}

TEST_F(Progress, TheNoteOfAStopSignalStartsALineOfItsOwn) {
  const fs::path chip = Chip();
  Process run(ProgramOnTerminal(chip, {"--fault", "latency=1000"}));
  ASSERT_TRUE(WaitFor([&] { return Has(terminal.Bytes(), "Programming: entry 5 of 68"); }, 30))
      << terminal.Bytes();
  run.Signal(SIGINT);
  ASSERT_EQ(run.Wait(30), 130);
  terminal.Stop();
  const std::vector<std::string> screen = Screen(terminal.Bytes());
  // The progress line stays as it was when the signal came, the note below it.
  const auto note = std::find_if(screen.begin(), screen.end(), [](const std::string& line) {
    return Has(line, "SIGINT: stopping at the next safe point");
  });
  ASSERT_NE(note, screen.end()) << terminal.Bytes();
  EXPECT_EQ(note->rfind("qt70otp: SIGINT: ", 0), 0u) << *note;
  ASSERT_NE(note, screen.begin());
  EXPECT_EQ((note - 1)->rfind("Programming: entry ", 0), 0u) << *(note - 1);
  // The run's own lines follow, whole.
  EXPECT_EQ(screen.back().rfind("qt70otp: stopped by SIGINT. Programming stopped before entry ", 0),
            0u)
      << screen.back();
  EXPECT_EQ(*(screen.end() - 2), "Status: OTP STOPPED: the device is not locked.");
}

}  // namespace
}  // namespace qt70::test

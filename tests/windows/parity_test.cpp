// The two builds side by side: a command run by qt70otp on Linux and by
// qt70otp.exe under wine gives the same standard output (without the CR of
// Windows' line ends), the same stderr, the same exit status and the same
// image and files. Each build works in a folder of its own, named on
// Windows as Windows names it ("Z:\tmp\...\win\chip.bin", backslashes), and
// the folder is the one thing in the output that differs.
//
// Run by tests/windows/run-wine-tests (not by ctest), which gives the
// programs in QT70_PARITY_LINUX, QT70_PARITY_WINDOWS and QT70_PARITY_WINE,
// and the driver-path chips in QT70_PARITY_CHIPS: for each case a chip
// served behind a COM port of the test driver for qt70otp.exe, and its twin
// in the ports folder QT70_PARITY_PORTS_DIR for the Linux build, both with
// the same fault (CASE:COMPORT:TWIN:COMIMAGE:TWINIMAGE, separated by ';').
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/images.h"
#include "support/files.h"
#include "support/process.h"

namespace qt70::test {
namespace {

namespace fs = std::filesystem;

const std::string kExample = QT70_SOURCE_DIR "/examples/QT70L5530_OTP.xml";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The Windows name of a Linux path, as wine's drive Z: shows the root.
std::string WindowsPath(const std::string& path) {
  std::string name = "Z:" + path;
  for (char& c : name)
    if (c == '/') c = '\\';
  return name;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string WithoutCr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// A folder of one build: its files are named in the build's own way.
struct Side {
  bool windows;
  std::string folder;  // the Linux path

  std::string Name(const std::string& file) const {
    const std::string path = folder + "/" + file;
    return windows ? WindowsPath(path) : path;
  }
  // The output with this side's folder, written as the side writes it
  // (and as JSON escapes it), made "DIR/".
  std::string Normal(std::string text) const {
    text = WithoutCr(std::move(text));
    if (windows) {
      std::string escaped = WindowsPath(folder) + "\\";
      ReplaceAll(text, escaped, "DIR/");
      std::string json;
      for (char c : escaped) json += c == '\\' ? std::string("\\\\") : std::string(1, c);
      ReplaceAll(text, json, "DIR/");
    } else {
      ReplaceAll(text, folder + "/", "DIR/");
    }
    return text;
  }
};

class Parity : public ::testing::Test {
 protected:
  void SetUp() override {
    linux_ = Env("QT70_PARITY_LINUX");
    windows_ = Env("QT70_PARITY_WINDOWS");
    wine_ = Env("QT70_PARITY_WINE");
    if (linux_.empty() || windows_.empty() || wine_.empty())
      GTEST_SKIP() << "run through tests/windows/run-wine-tests";
    char pattern[] = "/tmp/qt70-parity-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    sides_[0] = {false, root_ + "/lin"};
    sides_[1] = {true, root_ + "/win"};
    for (const Side& side : sides_) {
      fs::create_directories(side.folder);
      fs::copy_file(kExample, side.folder + "/config.xml");
      std::string doctype = ReadFile(kExample);
      doctype.insert(doctype.find("<Data"), "<!DOCTYPE Data [ <!ENTITY e \"x\"> ]>\n");
      WriteFile(side.folder + "/doctype.xml", doctype);
    }
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Runs qt70otp of `side` with `args`, in which "@NAME" stands for the
  // file NAME of the side's folder.
  Result Run(const Side& side, std::vector<std::string> args, double seconds = 60) const {
    for (std::string& arg : args)
      if (arg.size() > 1 && arg[0] == '@') arg = side.Name(arg.substr(1));
    Command command{.program = side.windows ? wine_ : linux_};
    if (side.windows) command.args.push_back(windows_);
    command.args.insert(command.args.end(), args.begin(), args.end());
    return RunToEnd(std::move(command), seconds);
  }

  std::string root_, linux_, windows_, wine_;
  Side sides_[2];
};

// The image a program run leaves on a blank chip, as the Linux build burns it.
std::vector<uint8_t> Programmed(const std::string& program, const std::string& folder) {
  const std::string image = folder + "/programmed-source.bin";
  WriteFile(image, BlankImage());
  const Result run = RunToEnd(Command{.program = program,
                                      .args = {"program", kExample, "--image", image, "--yes",
                                               "--no-record"}});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<uint8_t> bytes = ReadBytes(image);
  fs::remove(image);
  return bytes;
}

TEST_F(Parity, ImageVerbsGiveTheSameOutputStatusAndBytes) {
  const std::vector<uint8_t> blank = BlankImage();
  std::vector<uint8_t> blank1024 = blank;
  blank1024.insert(blank1024.end(), blank.begin(), blank.end());
  const std::vector<uint8_t> programmed = Programmed(linux_, root_);
  const std::vector<uint8_t> none;  // no image file at all
  // program on the image, with --fault for each of `faults`.
  auto program = [](std::vector<std::string> faults = {}) {
    std::vector<std::string> args = {"program", "@config.xml", "--image", "@chip.bin", "--yes",
                                     "--no-record"};
    for (std::string& fault : faults) args.insert(args.end(), {"--fault", std::move(fault)});
    return args;
  };

  const struct Case {
    const char* what;
    std::vector<std::string> args;
    const std::vector<uint8_t>* image;
    int status;
  } cases[] = {
      {"dump", {"dump", "--image", "@chip.bin"}, &blank, 0},
      {"dump --json", {"dump", "--image", "@chip.bin", "--json"}, &programmed, 0},
      {"plan", {"plan", "@config.xml", "--image", "@chip.bin"}, &blank, 0},
      {"plan --json", {"plan", "@config.xml", "--image", "@chip.bin", "--json"}, &blank1024, 0},
      {"program", program(), &blank, 0},
      {"program, 1024 bytes, --json",
       {"program", "@config.xml", "--image", "@chip.bin", "--yes", "--no-record", "--json"},
       &blank1024, 0},
      {"program a locked chip", program(), &programmed, 3},
      {"program, a bit stuck in both banks", program({"stuck=0x00C.1", "stuck2=0x00C.1"}), &blank,
       5},
      {"program, a weak bit", program({"weak=0x00D.0.2"}), &blank, 0},
      {"program, unplugged", program({"unplug-after=60"}), &blank, 4},
      {"program, no OTP access", program({"no-otp"}), &blank, 4},
      {"program, the controller hangs", program({"hang-after=100"}), &blank, 4},
      {"program, no terminal to confirm on",
       {"program", "@config.xml", "--image", "@chip.bin", "--no-record"}, &blank, 2},
      {"read --xml", {"read", "--image", "@chip.bin", "--xml", "@out.xml"}, &programmed, 0},
      {"read --json", {"read", "--image", "@chip.bin", "--json"}, &programmed, 0},
      {"verify", {"verify", "@config.xml", "--image", "@chip.bin"}, &programmed, 0},
      {"verify a blank chip --json", {"verify", "@config.xml", "--image", "@chip.bin", "--json"},
       &blank, 7},
      {"a DOCTYPE", {"plan", "@doctype.xml", "--image", "@chip.bin"}, &blank, 1},
      {"a missing image", {"dump", "--image", "@missing.bin"}, &none, 2},
      {"a missing configuration file", {"plan", "@absent.xml", "--image", "@chip.bin"}, &blank,
       1},
      {"the null device as --xml", {"read", "--image", "@chip.bin", "--xml", "NUL"}, &programmed,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result results[2];
    std::vector<uint8_t> images[2];
    std::string xmls[2];
    for (int i = 0; i < 2; ++i) {
      const Side& side = sides_[i];
      fs::remove(side.folder + "/chip.bin");
      fs::remove(side.folder + "/out.xml");
      if (c.image != &none) WriteFile(side.folder + "/chip.bin", *c.image);
      std::vector<std::string> args = c.args;
      // The null device has a name of its own on each system.
      for (std::string& arg : args)
        if (arg == "NUL" && !side.windows) arg = "/dev/null";
      results[i] = Run(side, args);
      if (c.image != &none) images[i] = ReadBytes(side.folder + "/chip.bin");
      if (fs::exists(side.folder + "/out.xml")) xmls[i] = ReadFile(side.folder + "/out.xml");
    }
    EXPECT_EQ(results[0].status, c.status) << results[0].err;
    EXPECT_EQ(results[1].status, results[0].status) << results[1].err;
    EXPECT_EQ(sides_[1].Normal(results[1].out), sides_[0].Normal(results[0].out));
    // Each names its own null device.
    std::string linuxErr = sides_[0].Normal(results[0].err);
    ReplaceAll(linuxErr, "/dev/null", "NUL");
    EXPECT_EQ(sides_[1].Normal(results[1].err), linuxErr);
    EXPECT_EQ(images[1], images[0]);
    EXPECT_EQ(xmls[1], xmls[0]);
  }
}

TEST_F(Parity, TheStoreAndItsPoolsGiveTheSameNumbers) {
  // One SQLite store per build in its folder: a pool, a program run that
  // burns the pool's first number, and the pool's counts after it.
  const std::vector<std::vector<std::string>> steps = {
      {"pool", "create", "line", "--format", "QT{n:06}", "--first", "7", "--last", "9", "--db",
       "@store.sqlite3"},
      {"program", "@config.xml", "--image", "@chip.bin", "--yes", "--serial-pool", "line", "--db",
       "@store.sqlite3", "--station", "parity"},
      {"pool", "status", "line", "--db", "@store.sqlite3", "--json"},
      {"pool", "list", "--db", "@store.sqlite3"},
  };
  for (const Side& side : sides_) WriteFile(side.folder + "/chip.bin", BlankImage());
  for (const auto& step : steps) {
    SCOPED_TRACE(step[0] + " " + step[1]);
    const Result linux = Run(sides_[0], step);
    const Result windows = Run(sides_[1], step);
    EXPECT_EQ(linux.status, 0) << linux.err;
    EXPECT_EQ(windows.status, linux.status) << windows.err;
    EXPECT_EQ(sides_[1].Normal(windows.out), sides_[0].Normal(linux.out));
    EXPECT_EQ(sides_[1].Normal(windows.err), sides_[0].Normal(linux.err));
  }
  EXPECT_EQ(ReadBytes(sides_[1].folder + "/chip.bin"), ReadBytes(sides_[0].folder + "/chip.bin"));
  // A store written by the Windows build reads the same from the Linux one.
  const Result records = RunToEnd(Command{
      .program = linux_,
      .args = {"records", "--db", sides_[1].folder + "/store.sqlite3", "--format", "csv"}});
  EXPECT_EQ(records.status, 0) << records.err;
  EXPECT_NE(records.out.find(",QT000007,"), std::string::npos) << records.out;
  // A PostgreSQL store is refused on Windows, and nothing of its URI is shown.
  const Result pg = Run(sides_[1], {"pool", "list", "--db", "postgresql://u:secret@db/line"});
  EXPECT_EQ(pg.status, 2);
  EXPECT_NE(pg.err.find("cannot be used by the Windows build"), std::string::npos) << pg.err;
  EXPECT_EQ(pg.err.find("secret"), std::string::npos) << pg.err;
}

// The driver path: qt70otp.exe on a COM port of the test driver, the Linux
// build on the twin chip in the ports folder.
TEST_F(Parity, TheDriverPathGivesWhatTheServedChipGives) {
  const std::string chips = Env("QT70_PARITY_CHIPS");
  const std::string portsDir = Env("QT70_PARITY_PORTS_DIR");
  if (chips.empty()) GTEST_SKIP() << "no driver chips: run through tests/windows/run-wine-tests";
  std::stringstream list(chips);
  for (std::string spec; std::getline(list, spec, ';');) {
    std::vector<std::string> f;
    std::stringstream fields(spec);
    for (std::string field; std::getline(fields, field, ':');) f.push_back(field);
    ASSERT_EQ(f.size(), 5u) << spec;
    SCOPED_TRACE(f[0]);
    const std::string& com = f[1];
    const std::string& twin = f[2];
    for (const std::string verb : {"program", "verify"}) {
      SCOPED_TRACE(verb);
      std::vector<std::string> args = {verb, "@config.xml"};
      if (verb == std::string("program")) args.insert(args.end(), {"--yes", "--no-record"});
      std::vector<std::string> linuxArgs = args, windowsArgs = args;
      linuxArgs.insert(linuxArgs.end(), {"--port", twin, "--ports-dir", portsDir});
      windowsArgs.insert(windowsArgs.end(), {"--port", com});
      const Result linux = Run(sides_[0], linuxArgs);
      const Result windows = Run(sides_[1], windowsArgs);
      std::string out = sides_[1].Normal(windows.out), err = sides_[1].Normal(windows.err);
      ReplaceAll(out, com, twin);
      ReplaceAll(err, com, twin);
      if (f[0] == "clean") {
        EXPECT_EQ(linux.status, 0) << linux.err;
      }
      EXPECT_EQ(windows.status, linux.status) << windows.err;
      EXPECT_EQ(out, sides_[0].Normal(linux.out));
      EXPECT_EQ(err, sides_[0].Normal(linux.err));
    }
    EXPECT_EQ(ReadBytes(f[3]), ReadBytes(f[4]));
  }
}

TEST_F(Parity, APortOfAnotherDriverHasNoOtp) {
  // A COM port of wine's serial driver answers every driver request with an
  // error: choosing it as the dialog does (read) says so in the dialog's
  // words, and nothing is burnt through it.
  const std::string plain = Env("QT70_WIN_PLAIN_PORT");
  if (plain.empty()) GTEST_SKIP() << "run through tests/windows/run-wine-tests";
  const Result read = Run(sides_[1], {"read", "--port", plain});
  EXPECT_EQ(read.status, 4) << read.err;
  EXPECT_NE(read.err.find("OTP is not supported for this device/driver. Please check."),
            std::string::npos)
      << read.err;
  const Result dump = Run(sides_[1], {"dump", "--port", plain});
  EXPECT_EQ(dump.status, 4) << dump.err;
  EXPECT_NE(dump.err.find("The chip's OTP could not be read."), std::string::npos) << dump.err;
  const Result program = Run(sides_[1], {"program", "@config.xml", "--port", plain, "--yes",
                                         "--no-record"});
  EXPECT_EQ(program.status, 4) << program.err;
  EXPECT_NE(program.err.find("The chip does not answer register requests."), std::string::npos)
      << program.err;
}

// Waits until the chip's image differs from `before`: the first entry of
// the write list is burnt (the chip saves its image after every write).
bool BurningBegan(const std::string& image, const std::vector<uint8_t>& before) {
  return WaitFor([&] { return ReadBytes(image) != before; }, 30);
}

TEST_F(Parity, CtrlCStopsBetweenEntriesAndASecondEndsAtOnce) {
  // SIGINT reaches a console program under wine as Ctrl-C. A slow chip, so
  // that the signals come while the write list is being burnt.
  const std::string image = sides_[1].folder + "/chip.bin";
  auto start = [&](const char* latency) {
    WriteFile(image, BlankImage());
    return std::make_unique<Process>(Command{
        .program = wine_,
        .args = {windows_, "program", sides_[1].Name("config.xml"), "--image",
                 sides_[1].Name("chip.bin"), "--yes", "--no-record", "--fault", latency}});
  };
  {
    auto run = start("latency=3000");
    ASSERT_TRUE(BurningBegan(image, BlankImage())) << run->Err();
    run->Signal(SIGINT);
    EXPECT_EQ(run->Wait(60), 130) << run->Err();
    EXPECT_NE(run->Err().find("qt70otp: SIGINT: stopping at the next safe point"),
              std::string::npos)
        << run->Err();
    EXPECT_NE(run->Err().find("the device is not locked"), std::string::npos) << run->Err();
  }
  // The same command finishes the chip as one run would.
  const Result finish = Run(sides_[1], {"program", "@config.xml", "--image", "@chip.bin", "--yes",
                                        "--no-record"});
  EXPECT_EQ(finish.status, 0) << finish.err;
  WriteFile(sides_[0].folder + "/chip.bin", BlankImage());
  const Result direct = Run(sides_[0], {"program", "@config.xml", "--image", "@chip.bin", "--yes",
                                        "--no-record"});
  EXPECT_EQ(direct.status, 0) << direct.err;
  EXPECT_EQ(ReadBytes(image), ReadBytes(sides_[0].folder + "/chip.bin"));

  // Two signals inside one entry (about 0.1 s at this latency; the pause
  // between them only keeps the system from merging them into one): the
  // second ends the run at once, with 130 all the same.
  auto twice = start("latency=8000");
  ASSERT_TRUE(BurningBegan(image, BlankImage())) << twice->Err();
  twice->Signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  twice->Signal(SIGINT);
  EXPECT_EQ(twice->Wait(60), 130) << twice->Err();
  EXPECT_NE(twice->Err().find("qt70otp: ended at once by a second signal, inside a write-list entry"),
            std::string::npos)
      << twice->Err();
}

// The store's leases and spool in qt70otp.exe. A slow run's reservation is
// held by its lease (a locked file beside the store) while the run lives:
// a second qt70otp.exe takes the next number and leaves that one reserved.
// Once the run is killed its lease can be taken, and the next allocation
// marks its number failed. A record that the store cannot take at the end
// of a run (a Linux process holds the database's write lock, which wine
// shares with it) waits in the spool under %LOCALAPPDATA% and is stored by
// the next qt70otp.exe that opens the store.
TEST_F(Parity, LeasesTellALiveRunFromAKilledOneAndTheSpoolKeepsARecord) {
  const Side& win = sides_[1];
  auto status = [&] {
    return WithoutCr(Run(win, {"pool", "status", "line", "--db", "@store.sqlite3", "--json"}).out);
  };
  auto has = [](const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
  };
  auto start = [&](const std::string& chip, const std::vector<std::string>& env = {}) {
    WriteFile(win.folder + "/" + chip, BlankImage());
    return std::make_unique<Process>(Command{
        .program = wine_,
        .args = {windows_, "program", win.Name("config.xml"), "--image", win.Name(chip),
                 "--fault", "latency=1500", "--yes", "--serial-pool", "line", "--db",
                 win.Name("store.sqlite3"), "--json"},
        .env = env});
  };
  auto fast = [&](const std::string& chip) {
    WriteFile(win.folder + "/" + chip, BlankImage());
    return Run(win, {"program", "@config.xml", "--image", "@" + chip, "--yes", "--serial-pool",
                     "line", "--db", "@store.sqlite3", "--json"});
  };
  ASSERT_EQ(Run(win, {"pool", "create", "line", "--format", "QT{n:06}", "--first", "1", "--last",
                      "9", "--db", "@store.sqlite3"})
                .status,
            0);

  auto live = start("a.bin");
  ASSERT_TRUE(BurningBegan(win.folder + "/a.bin", BlankImage())) << live->Err();
  EXPECT_TRUE(fs::exists(win.folder + "/store.sqlite3-leases"));
  EXPECT_TRUE(has(status(), "\"reserved_abandoned\": 0,")) << status();
  const Result second = fast("b.bin");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(has(second.out, "QT000002")) << second.out;
  live->Signal(SIGKILL);
  live->Wait(30);
  // The killed run's number: abandoned, then failed at the next allocation.
  EXPECT_TRUE(has(status(), "\"reserved_abandoned\": 1,")) << status();
  const Result third = fast("c.bin");
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_TRUE(has(third.out, "QT000003")) << third.out;
  std::string counts = status();
  EXPECT_TRUE(has(counts, "\"burnt\": 2,")) << counts;
  EXPECT_TRUE(has(counts, "\"failed\": 1,")) << counts;
  EXPECT_TRUE(has(counts, "\"reserved\": 0,")) << counts;

  // The store's write lock, held from Linux from the burn until the run has
  // ended (a statement waits 10 s for it, the run tries again for 1 s).
  auto spooled = start("d.bin", {"QT70OTP_STORE_RETRY_SECONDS=1"});
  ASSERT_TRUE(BurningBegan(win.folder + "/d.bin", BlankImage())) << spooled->Err();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((win.folder + "/store.sqlite3").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  EXPECT_EQ(spooled->Wait(120), 0) << spooled->Err();
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  const std::string out = WithoutCr(spooled->Out());
  EXPECT_TRUE(has(out, "\"record_spooled\": true")) << out;
  EXPECT_TRUE(has(spooled->Err(), "kept in the spool as C:\\users\\")) << spooled->Err();
  EXPECT_TRUE(has(spooled->Err(), "\\AppData\\Local\\qt70otp\\spool\\")) << spooled->Err();
  counts = status();
  EXPECT_TRUE(has(counts, "\"burnt\": 3,")) << counts;
  EXPECT_TRUE(has(counts, "\"reserved\": 0,")) << counts;
  const Result records = Run(win, {"records", "--db", "@store.sqlite3", "--format", "csv"});
  EXPECT_TRUE(has(records.out, ",QT000004,")) << records.out;
}


}  // namespace
}  // namespace qt70::test

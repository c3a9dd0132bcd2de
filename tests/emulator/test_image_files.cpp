// Image files under qt70otp --image and qt70chip, as real processes: a burn
// that cannot be saved, one owner per file, read-only images, special files
// in the image's place, and a chip whose two banks disagree.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/text.h"

namespace qt70 {
namespace {

namespace fs = std::filesystem;
using namespace qt70::test;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kChip = ProgramPath("qt70chip");
const std::string kOtp = ProgramPath("qt70otp");
const std::string kExample = QT70_SOURCE_DIR "/examples/QT70L5530_OTP.xml";
const std::string kSuccess = "OTP successful..";

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kChip)) << kChip;
    ASSERT_TRUE(fs::exists(kOtp)) << kOtp;
    char pattern[] = "/tmp/qt70-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    ports = dir + "/ports";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static Bytes Blank(size_t size) {
    Bytes b(size);
    for (size_t a = 0; a < size; ++a) b[a] = (a & 0x100) ? 0xFF : 0x00;
    return b;
  }
  // Runs qt70otp to its end.
  static Result Otp(std::vector<std::string> args) {
    return test::RunToEnd(Program("qt70otp", std::move(args)), 15);
  }
  // Starts qt70chip and waits for its "serving" line.
  std::unique_ptr<Process> Serve(const std::string& port, const std::string& image,
                                 std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--port", port, "--image", image, "--ports-dir", ports};
    args.insert(args.end(), more.begin(), more.end());
    auto server = std::make_unique<Process>(Program("qt70chip", args));
    const std::string line = server->FirstLine();
    EXPECT_TRUE(Has(line, "serving " + port)) << line << server->Err();
    return server;
  }
  // True once process `pid` holds an flock on `path`, as /proc/locks tells
  // (looking does not take the lock, so it cannot get in the way).
  static bool WaitUntilLocked(pid_t pid, const std::string& path, int timeoutMs) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    const std::string owner = " " + std::to_string(pid) + " ";
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    const auto deadline = Clock::now() + milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      std::ifstream locks("/proc/locks");
      for (std::string line; std::getline(locks, line);)
        if (Has(line, "FLOCK") && Has(line, owner) && Has(line + " ", inode)) return true;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
  }

  std::string dir, ports;
};

// Disk full, a read-only filesystem or a folder that went away: the burn
// lives only in memory, so the chip must fail as a lost chip does, never
// end in "OTP successful..".
TEST_F(ImageFiles, ProgrammingAnImageThatCannotBeSavedEndsAsALostChip) {
  for (const bool served : {false, true}) {
    SCOPED_TRACE(served ? "qt70chip" : "qt70otp --image");
    const std::string folder = dir + (served ? "/served" : "/inproc");
    fs::create_directory(folder);
    const std::string image = folder + "/chip.bin";
    WriteFile(image, Blank(512));

    std::unique_ptr<Process> server;
    std::unique_ptr<Process> run;
    if (served) {
      server = Serve("chip1", image);
      fs::rename(folder, folder + ".moved");
      run = std::make_unique<Process>(
          Program("qt70otp", {"program", kExample, "--port", "chip1", "--ports-dir", ports, "--yes"}));
    } else {
      // Slow requests leave time to move the folder once the image is
      // loaded (locked) and before the first burn.
      run = std::make_unique<Process>(Program(
          "qt70otp", {"program", kExample, "--image", image, "--fault", "latency=1000", "--yes"}));
      ASSERT_TRUE(WaitUntilLocked(run->Pid(), image, 5000));
      fs::rename(folder, folder + ".moved");
    }
    EXPECT_EQ(run->Wait(15), 4) << run->Err();
    const std::string said = run->Out() + run->Err();
    EXPECT_FALSE(Has(said, kSuccess)) << said;
    EXPECT_LE(Count(said, "Error in Writing to TANDO_OTP Reg!"), 1u) << said;
    EXPECT_EQ(ReadBytes(folder + ".moved/chip.bin"), Blank(512));
    if (!server) {
      EXPECT_TRUE(Has(run->Err(), "cannot save the image")) << run->Err();
    } else {
      EXPECT_EQ(server->Stop(SIGTERM), 0);
      const std::string err = server->Err();
      EXPECT_TRUE(Has(err, "cannot save the image")) << err;
      EXPECT_TRUE(Has(err, "answers no request")) << err;
    }
  }
}

// A file-size limit (ulimit -f) fails the save as a full disk does; it
// does not kill the program in the middle of it (SIGXFSZ) with a temporary
// file and, for a server, its socket left behind.
TEST_F(ImageFiles, AFileSizeLimitFailsTheSaveWithoutKillingTheProgram) {
  const std::string image = dir + "/chip.bin";
  WriteFile(image, Blank(512));
  auto limited = [](const std::string& binary, std::vector<std::string> args) {
    std::vector<std::string> sh{"-c", "ulimit -f 0 && exec \"$0\" \"$@\"", binary};
    sh.insert(sh.end(), args.begin(), args.end());
    return std::make_unique<Process>(Command{.program = "/bin/sh", .args = sh});
  };

  auto inproc = limited(kOtp, {"program", kExample, "--image", image, "--yes", "--no-record"});
  EXPECT_EQ(inproc->Wait(15), 4) << inproc->Err();
  EXPECT_FALSE(Has(inproc->Out() + inproc->Err(), kSuccess));
  EXPECT_TRUE(Has(inproc->Err(), "cannot save the image")) << inproc->Err();
  EXPECT_TRUE(Has(inproc->Err(), "File too large")) << inproc->Err();

  auto server = limited(kChip, {"--port", "chip1", "--image", image, "--ports-dir", ports});
  ASSERT_TRUE(Has(server->FirstLine(), "serving chip1")) << server->Err();
  Result run = Otp({"program", kExample, "--port", "chip1", "--ports-dir", ports, "--yes",
                    "--no-record"});
  EXPECT_EQ(run.status, 4) << run.err;
  EXPECT_FALSE(Has(run.out + run.err, kSuccess));
  EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Err();
  EXPECT_TRUE(Has(server->Err(), "cannot save the image")) << server->Err();

  // Settings worth saving come from a programmed chip.
  const std::string programmed = dir + "/programmed.bin";
  WriteFile(programmed, Blank(512));
  ASSERT_EQ(Otp({"program", kExample, "--image", programmed, "--yes", "--no-record"}).status, 0);
  auto save = limited(kOtp, {"read", "--image", programmed, "--xml", dir + "/settings.xml"});
  EXPECT_EQ(save->Wait(15), 2) << save->Err();
  EXPECT_TRUE(Has(save->Err(), "File too large")) << save->Err();

  EXPECT_EQ(ReadBytes(image), Blank(512));
  // Nothing left behind: no temporary file, no socket, no settings file.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(dir)) left.push_back(e.path().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{image, ports, programmed}))
      << testing::PrintToString(left);
}

TEST_F(ImageFiles, ASecondUserOfAnImageIsRefusedAndWritesNothing) {
  const std::string image = dir + "/chip.bin";
  WriteFile(image, Blank(1024));
  ASSERT_EQ(symlink("chip.bin", (dir + "/link.bin").c_str()), 0);
  auto server = Serve("chip1", image);

  struct Case {
    std::string binary;
    std::vector<std::string> args;
    std::string names;
  } cases[] = {
      {kChip, {"--port", "chip2", "--image", image, "--ports-dir", ports}, image},
      {kChip, {"--port", "chip3", "--image", dir + "/link.bin", "--ports-dir", ports}, "link.bin"},
      {kOtp, {"program", kExample, "--image", image, "--yes"}, image},
      {kOtp, {"program", kExample, "--image", dir + "/link.bin", "--yes"}, "link.bin"},
      {kOtp, {"dump", "--image", image}, image},
  };
  for (const auto& c : cases) {
    Process other({.program = c.binary, .args = c.args});
    EXPECT_EQ(other.Wait(15), 4) << testing::PrintToString(c.args);
    EXPECT_TRUE(Has(other.Err(), "image file in use")) << other.Err();
    EXPECT_TRUE(Has(other.Err(), c.names)) << other.Err();
    EXPECT_FALSE(Has(other.Out(), kSuccess));
  }
  EXPECT_FALSE(fs::exists(ports + "/chip2"));
  EXPECT_FALSE(fs::exists(ports + "/chip3"));
  EXPECT_EQ(ReadBytes(image), Blank(1024));

  // The server's chip is still whole and still its own.
  Result viaPort = Otp({"program", kExample, "--port", "chip1", "--ports-dir", ports, "--yes"});
  EXPECT_EQ(viaPort.status, 0) << viaPort.err;
  const Bytes programmed = ReadBytes(image);
  EXPECT_NE(programmed, Blank(1024));

  // A save never replaces an image that a chip holds: neither the one a
  // server holds nor the one this very command reads.
  const std::string own = dir + "/own.bin";
  WriteFile(own, programmed);
  const std::vector<std::string> saves[] = {
      {"read", "--port", "chip1", "--ports-dir", ports, "--xml", image},
      {"read", "--port", "chip1", "--ports-dir", ports, "--xml", dir + "/link.bin"},
      {"read", "--image", own, "--xml", own},
  };
  for (const auto& args : saves) {
    Result r = Otp(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args) << r.err;
    EXPECT_TRUE(Has(r.err, "locked by a program that holds it open")) << r.err;
    EXPECT_TRUE(Has(r.err, "it was not replaced")) << r.err;
  }
  EXPECT_EQ(ReadBytes(own), programmed);
  EXPECT_EQ(ReadBytes(image), programmed);
  EXPECT_TRUE(fs::is_symlink(dir + "/link.bin"));
  EXPECT_EQ(server->Stop(SIGTERM), 0);
  // Free again once the server is gone; the chip is locked, and stays as it is.
  Result again = Otp({"program", kExample, "--image", image, "--yes"});
  EXPECT_EQ(again.status, 3) << again.err;
  EXPECT_EQ(ReadBytes(image), programmed);
}

// A programmed image is saved as every file is: the file replaced keeps its
// mode and its owner, also when the program runs as root and the file
// belongs to someone else.
TEST_F(ImageFiles, AProgrammedImageKeepsItsModeAndOwner) {
  // Only root may give a file away; as anyone else the owner is ours anyway.
  const bool root_user = ::geteuid() == 0;
  for (const bool served : {false, true}) {
    SCOPED_TRACE(served ? "qt70chip" : "qt70otp --image");
    const std::string image = dir + (served ? "/served.bin" : "/inproc.bin");
    WriteFile(image, Blank(512));
    ASSERT_EQ(chmod(image.c_str(), 0640), 0);
    if (root_user) {
      ASSERT_EQ(chown(image.c_str(), 65534, 65534), 0);
    }

    std::unique_ptr<Process> server;
    Result run;
    if (served) {
      server = Serve("chip1", image);
      run = Otp({"program", kExample, "--port", "chip1", "--ports-dir", ports, "--yes",
                 "--no-record"});
    } else {
      run = Otp({"program", kExample, "--image", image, "--yes", "--no-record"});
    }
    EXPECT_EQ(run.status, 0) << run.err;
    if (server) {
      EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Err();
    }
    EXPECT_NE(ReadBytes(image), Blank(512));
    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root_user) {
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
    }
  }
}

TEST_F(ImageFiles, ReadOnlyImageIsReadButNeverProgrammed) {
  const std::string image = dir + "/chip.bin";
  WriteFile(image, Blank(512));
  ASSERT_EQ(chmod(image.c_str(), 0444), 0);
  struct Case {
    std::string binary;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {kChip, {"--port", "chip1", "--image", image, "--ports-dir", ports}, 4},
      {kOtp, {"program", kExample, "--image", image, "--yes"}, 4},
      {kOtp, {"dump", "--image", image}, 0},
      {kOtp, {"read", "--image", image}, 0},
      {kOtp, {"plan", kExample, "--image", image}, 0},
  };
  for (const auto& c : cases) {
    Process run({.program = c.binary, .args = c.args});
    EXPECT_EQ(run.Wait(15), c.status) << testing::PrintToString(c.args) << run.Err();
    if (c.status == 4) {
      EXPECT_TRUE(Has(run.Err(), "read-only image " + image)) << run.Err();
      EXPECT_FALSE(Has(run.Out(), "serving"));
    }
  }
  EXPECT_FALSE(fs::exists(ports + "/chip1"));
  EXPECT_EQ(ReadBytes(image), Blank(512));
  struct stat st {};
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// A link is followed and stays a link; a FIFO or a device in the image's
// place is refused by name and left as it was.
TEST_F(ImageFiles, LinksAreFollowedAndSpecialFilesRefused) {
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/null", (dir + "/null.bin").c_str()), 0);
  struct Case {
    std::string binary;
    std::vector<std::string> args;
    std::string names;
  } cases[] = {
      {kChip, {"--port", "c1", "--image", dir + "/fifo", "--ports-dir", ports, "--create"},
       dir + "/fifo"},
      {kChip, {"--port", "c2", "--image", dir + "/null.bin", "--ports-dir", ports, "--create"},
       dir + "/null.bin"},
      {kOtp, {"program", kExample, "--image", dir + "/fifo", "--yes"}, dir + "/fifo"},
      {kOtp, {"program", kExample, "--image", dir + "/null.bin", "--yes"}, dir + "/null.bin"},
  };
  for (const auto& c : cases) {
    Process run({.program = c.binary, .args = c.args});
    EXPECT_EQ(run.Wait(15), 4) << testing::PrintToString(c.args) << run.Err();
    EXPECT_TRUE(Has(run.Err(), c.names)) << run.Err();
  }
  EXPECT_TRUE(fs::is_fifo(dir + "/fifo"));
  EXPECT_TRUE(fs::is_symlink(dir + "/null.bin"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  // A dangling link: --create makes the file it points to, and programming
  // through the link replaces that file.
  ASSERT_EQ(symlink("real.bin", (dir + "/link.bin").c_str()), 0);
  auto server = Serve("c3", dir + "/link.bin", {"--create"});
  Result run = Otp({"program", kExample, "--port", "c3", "--ports-dir", ports, "--yes"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(server->Stop(SIGTERM), 0);
  EXPECT_TRUE(fs::is_symlink(dir + "/link.bin"));
  const Bytes real = ReadBytes(dir + "/real.bin");
  ASSERT_EQ(real.size(), 1024u);
  EXPECT_EQ(real[0x003] & 0x40, 0x40);  // locked
}

// The bytes of a dump: every two-digit hexadecimal word, in order.
Bytes DumpBytes(const std::string& out) {
  Bytes bytes;
  std::istringstream in(out);
  for (std::string word; in >> word;)
    if (word.size() == 2 && std::isxdigit(static_cast<unsigned char>(word[0])) &&
        std::isxdigit(static_cast<unsigned char>(word[1])))
      bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
  return bytes;
}

// The run calls a byte good when each bit is right in either bank; a read
// must then show the chip as the run left it, also after a restart. The
// example burns 0x08 and then the lock bit 0x40 at 0x003, and 'K' (0x4B) at
// 0x012.
TEST_F(ImageFiles, ABitThatTookInOneBankReadsAsProgrammed) {
  struct Case {
    size_t size;
    std::string fault;
  } cases[] = {{512, "stuck=0x003.6"}, {1024, "stuck=0x003.6"}, {1024, "stuck2=0x003.6"},
               {512, "stuck=0x012.0"}, {1024, "stuck=0x012.0"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault + " on " + std::to_string(c.size) + " bytes");
    const std::string image = dir + "/chip" + std::to_string(n++) + ".bin";
    WriteFile(image, Blank(c.size));
    Result first = Otp({"program", kExample, "--image", image, "--fault", c.fault, "--yes"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(Has(first.err, kSuccess)) << first.err;

    Result dump = Otp({"dump", "--image", image});
    EXPECT_EQ(dump.status, 0) << dump.err;
    const Bytes read = DumpBytes(dump.out);
    ASSERT_EQ(read.size(), 512u) << dump.out;
    EXPECT_EQ(read[0x003], 0x48);
    EXPECT_EQ(read[0x012], 0x4B);
    // A second run, with and without the fault, finds a locked chip.
    for (bool fault : {true, false}) {
      std::vector<std::string> args{"program", kExample, "--image", image, "--yes"};
      if (fault) args.insert(args.end(), {"--fault", c.fault});
      Result again = Otp(args);
      EXPECT_EQ(again.status, 3) << (fault ? "with" : "without") << " the fault: " << again.err;
      EXPECT_FALSE(Has(again.err, kSuccess));
    }
  }
}

}  // namespace
}  // namespace qt70

// What qt70otp tells its caller, run as a child process: no exit status 0
// after an error box, a standard output that cannot be written is an error
// (and stops a program run before it burns), and texts from outside (port
// names, file names, arguments) reach the terminal with control characters
// escaped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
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

class Output : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    root = fs::temp_directory_path() /
           ("qt70-output-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(root);
    dir = (root / "ports").string();
    fs::create_directories(dir);
    ASSERT_TRUE(fs::exists(ProgramPath("qt70otp"))) << "build qt70otp first";
  }
  void TearDown() override {
    servers.clear();
    fs::remove_all(root);
  }

  // qt70otp with `args`, its stdout to descriptor `outFd` when given.
  static Result Run(const std::vector<std::string>& args, int outFd = -1) {
    Command command = Program("qt70otp", args);
    if (outFd >= 0) command.out = Stream::Fd(outFd);
    return RunToEnd(std::move(command), 30);
  }

  fs::path Blank() { return WriteFile(root / "chip.bin", BlankImage()); }

  // A socket in the ports folder: listed as a port, whatever serves it.
  void ListedPort(const std::string& name) {
    const std::string path = dir + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    close(fd);
  }

  fs::path root;
  std::string dir;
  std::vector<std::unique_ptr<ChipServer>> servers;
};

TEST_F(Output, AVerbThatShowedAnErrorBoxNeverEndsWithZero) {
  servers.push_back(std::make_unique<ChipServer>());
  ASSERT_TRUE(servers.back()->Start(dir, "COM5", (root / "served.bin").string(), {"reject-reg"}))
      << servers.back()->Output();
  // The chip rejects every register request; its OTP bytes still read.
  const std::vector<std::vector<std::string>> rows = {
      {"dump", "--image", "@", "--fault", "reject-reg"},
      {"read", "--image", "@", "--fault", "reject-reg"},
      {"plan", kExample, "--image", "@", "--fault", "reject-reg"},
      {"read", "--port", "COM5", "--ports-dir", dir},
  };
  for (std::vector<std::string> args : rows) {
    SCOPED_TRACE(args[0] + " " + args[2]);
    std::replace(args.begin(), args.end(), std::string("@"), Blank().string());
    const Result r = Run(args);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(Has(r.err, "Error: Error in ")) << r.err;
  }
}

TEST_F(Output, AStandardOutputThatCannotBeWrittenIsAnError) {
  ListedPort("COM7");
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  close(pipeEnds[0]);  // nobody reads: a write fails with EPIPE
  struct Row {
    const char* what;
    std::vector<std::string> args;
    int fd;
  };
  const std::vector<Row> rows = {
      {"dump", {"dump", "--image", "@"}, full},
      {"read", {"read", "--image", "@"}, full},
      {"plan", {"plan", kExample, "--image", "@"}, full},
      {"ports", {"ports", "--ports-dir", dir}, full},
      {"help", {"--help"}, full},
      {"program", {"program", kExample, "--image", "@", "--yes"}, full},
      {"program into a closed pipe", {"program", kExample, "--image", "@", "--yes"}, pipeEnds[1]},
  };
  for (Row r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path image = Blank();
    std::replace(r.args.begin(), r.args.end(), std::string("@"), image.string());
    const Result result = Run(r.args, r.fd);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_TRUE(Has(result.err, "qt70otp: cannot write to standard output")) << result.err;
    // The run's first trace line fails before anything is burnt.
    EXPECT_EQ(ReadBytes(image), BlankImage());
    if (r.args[0] == "program") {
      EXPECT_TRUE(Has(result.err,
                      "qt70otp: stopped by a failed write to standard output. Programming "
                      "stopped before entry 1 of 68 (0x000, OTP_CONFIG0); the device is not "
                      "locked."))
          << result.err;
    }
  }
  close(full);
  close(pipeEnds[1]);
}

// True when `text` holds a control character other than a line break.
bool HasControls(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\n') || b == 0x7F;
  });
}

TEST_F(Output, OutsideTextsAreEscaped) {
  ListedPort("COM\x1b]0;owned\x07");
  const fs::path odd = root / "f\x1b[2J";
  fs::create_directories(odd);
  std::ofstream(odd / "file") << "x";
  struct Row {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out, err;  // parts of stdout and stderr
  };
  const std::vector<Row> rows = {
      {"port listing", {"ports", "--ports-dir", dir}, 0, "COM\\e]0;owned\\x07\n", ""},
      {"port from the command line", {"read", "--port", "COM\x1b[2J", "--ports-dir", dir}, 4, "",
       "qt70otp: no port COM\\e[2J: port COM\\e[2J: "},
      {"a line of its own in a port name",
       {"dump", "--port", "COM9\nStatus: OTP STATUS: Successfully programmed.", "--ports-dir", dir},
       4, "", "qt70otp: no port COM9\\nStatus: OTP STATUS: Successfully programmed.: "},
      {"image file name", {"dump", "--image", (odd / "none.bin").string()}, 2, "",
       "f\\e[2J/none.bin"},
      {"argument", {"dump", "--\x1b[31mred"}, 2, "", "qt70otp: unknown option --\\e[31mred\n"},
      {"box text", {"ports", "--ports-dir", (odd / "file").string()}, 4, "",
       "Error: Cannot start the port enumeration (ports folder " + root.string() +
           "/f\\e[2J/file)."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const Result result = Run(r.args);
    EXPECT_EQ(result.status, r.status) << result.err;
    EXPECT_TRUE(Has(result.out, r.out)) << result.out;
    EXPECT_TRUE(Has(result.err, r.err)) << result.err;
    EXPECT_FALSE(HasControls(result.out)) << result.out;
    EXPECT_FALSE(HasControls(result.err)) << result.err;
  }
}

}  // namespace
}  // namespace qt70::test

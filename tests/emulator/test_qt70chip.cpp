// qt70chip as a real process on a temporary ports folder, driven through
// the socket transport. Every wait is bounded; every server is stopped and
// every folder removed, also when a test fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "chip_helpers.h"
#include "device/port_open.h"
#include "device/protocol.h"
#include "device/socket_transport.h"
#include "support/files.h"
#include "support/process.h"

namespace qt70 {
namespace {

namespace fs = std::filesystem;
using namespace qt70::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// qt70chip with `args`, its stdout to `stdoutFile` when given.
Command Qt70chip(std::vector<std::string> args, const char* stdoutFile = nullptr) {
  Command command = Program("qt70chip", std::move(args));
  if (stdoutFile) command.out = Stream::File(stdoutFile);
  return command;
}

// Each test gets a fresh mkdtemp folder that holds the ports folder and the image path. TearDown
// removes the whole folder, so any socket or image a server left behind goes with it, even when a
// test fails partway through.
class ChipProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // When this assertion fails, SetUp stops before any folder is made. dir then stays empty, and
    // TearDown's remove_all reports into its error_code instead of throwing.
    ASSERT_TRUE(fs::exists(ProgramPath("qt70chip"))) << "build qt70chip first";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable char array, not a literal.
    // After a successful call, pattern holds the created path.
    char pattern[] = "/tmp/qt70-chip-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // Neither ports nor image is created here. The server makes them, which is why the refusal
    // tests can check that neither exists afterwards.
    ports = dir + "/ports";
    image = dir + "/chip.bin";
  }
  void TearDown() override {
    // The error_code overload keeps remove_all from throwing inside TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The fixed arguments come first and `more` is appended after them. For example, Args("chip1",
  // {"--create"}) gives --port chip1 --image <dir>/chip.bin --ports-dir <dir>/ports --create. A
  // test may repoint image before calling this.
  std::vector<std::string> Args(const std::string& port, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--port", port, "--image", image, "--ports-dir", ports};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // Starts a server and waits for its "serving" line.
  std::unique_ptr<Process> Serve(const std::string& port, std::vector<std::string> more = {}) {
    // The first stdout line is the readiness signal: the port is only opened after the server has
    // printed it. The expectation pins the exact text, and the server's stderr is shown on a
    // mismatch. It is an EXPECT, not an ASSERT, so the server is still returned to the caller.
    auto server = std::make_unique<Process>(Qt70chip(Args(port, std::move(more))));
    const std::string line = server->FirstLine();
    EXPECT_EQ(line, "qt70chip: serving " + port + " at " + ports + "/" + port + "\n")
        << server->Err();
    return server;
  }
  // Opens the port, retrying for a moment while the server frees it.
  OpenResult OpenWhenFree(const std::string& port) {
    // Only Busy is retried, because a client that has just disconnected may still hold the port on
    // the server's side. Any other status returns at once. With 10 ms sleeps and a 3 s deadline,
    // there are at most about 300 attempts.
    const auto deadline = Clock::now() + milliseconds(3000);
    OpenResult result = OpenPort(port, ports);
    while (result.status == OpenStatus::Busy && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
      result = OpenPort(port, ports);
    }
    return result;
  }
  // Reads the image file as it is on disk now, so it shows what the server has saved.
  std::vector<uint8_t> ImageBytes() const { return ReadBytes(image); }

  std::string dir, ports, image;
};

// The test is parameterised on the signal number, so the same shutdown checks run once for SIGTERM
// and once for SIGINT.
class ChipProcessSignalTest : public ChipProcessTest, public ::testing::WithParamInterface<int> {};

TEST_P(ChipProcessSignalTest, ServesTheChipAndCleansUpOnSignal) {
  auto server = Serve("chip1", {"--create"});
  OpenResult opened = OpenPort("chip1", ports);
  ASSERT_EQ(opened.status, OpenStatus::Ok) << opened.error;
  ITransport& port = *opened.transport;
  ASSERT_TRUE(WriteOtp(port, 0x010, 0x5A));
  EXPECT_EQ(ReadOtp(port, 0x010), 0x5A);
  // The byte written at 0x010 reads back through the controller at 0x210. The image below confirms
  // the chip keeps it in both 512-byte banks.
  EXPECT_EQ(ControllerRead(port, 0x210), 0x5A);
  ASSERT_TRUE(ControllerProgram(port, 0x150, 0xBF));
  EXPECT_EQ(ReadOtp(port, 0x150), 0xBF);
  EXPECT_EQ(ReadReg(port, kRegOtpStatus), 0);

  // Stop returns the exit status. 0 means the server handled the signal and exited normally, which
  // includes removing its socket file.
  EXPECT_EQ(server->Stop(GetParam()), 0) << server->Err();
  EXPECT_FALSE(fs::exists(ports + "/chip1"));
  auto bytes = ImageBytes();
  ASSERT_EQ(bytes.size(), 1024u);
  EXPECT_EQ(bytes[0x010], 0x5A);
  EXPECT_EQ(bytes[0x210], 0x5A);
  EXPECT_EQ(bytes[0x150], 0xBF);
  // 0x350 is the twin of 0x150 in the second bank. ControllerProgram touched only 0x150, so 0x350
  // keeps the 0xFF a created image holds there.
  EXPECT_EQ(bytes[0x350], 0xFF);
  EXPECT_EQ(bytes[0x011], 0x00);
  // The transport opened before the stop is still held, but its requests now fail instead of
  // blocking.
  EXPECT_FALSE(ReadOtp(port, 0x010));  // the server is gone
}

INSTANTIATE_TEST_SUITE_P(Signals, ChipProcessSignalTest, ::testing::Values(SIGTERM, SIGINT));

TEST_F(ChipProcessTest, SecondOpenIsBusyAndADisconnectFreesThePort) {
  auto server = Serve("chip1", {"--create"});
  OpenResult first = OpenPort("chip1", ports);
  ASSERT_EQ(first.status, OpenStatus::Ok) << first.error;

  // The timing check requires Busy to be reported at once rather than after a wait. A refused open
  // must also carry no transport.
  const auto start = Clock::now();
  OpenResult second = OpenPort("chip1", ports);
  EXPECT_EQ(second.status, OpenStatus::Busy) << second.error;
  EXPECT_FALSE(second.transport);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  EXPECT_TRUE(WriteOtp(*first.transport, 0x020, 0x01));  // the first is not disturbed

  // Dropping the transport disconnects the client. The server may notice this slightly later,
  // hence OpenWhenFree, and the byte written by the first client must still be there.
  first.transport.reset();
  OpenResult third = OpenWhenFree("chip1");
  ASSERT_EQ(third.status, OpenStatus::Ok) << third.error;
  EXPECT_EQ(ReadOtp(*third.transport, 0x020), 0x01);
  EXPECT_EQ(server->Stop(SIGTERM), 0);
}

TEST_F(ChipProcessTest, FaultsApplyToTheServedChip) {
  // --fault may be repeated. Here OTP requests fail, and after command 5 the status register reads
  // 1, then 1, then 0, as the three reads below trace.
  auto server = Serve("other", {"--create", "--fault", "no-otp", "--fault", "busy=2"});
  OpenResult opened = OpenPort("other", ports);
  ASSERT_EQ(opened.status, OpenStatus::Ok) << opened.error;
  EXPECT_FALSE(ReadOtp(*opened.transport, 0x011));
  EXPECT_FALSE(WriteOtp(*opened.transport, 0x011, 0x01));
  ASSERT_TRUE(WriteReg(*opened.transport, kRegOtpCommand, 5));
  EXPECT_EQ(ReadReg(*opened.transport, kRegOtpStatus), 1);
  EXPECT_EQ(ReadReg(*opened.transport, kRegOtpStatus), 1);
  EXPECT_EQ(ReadReg(*opened.transport, kRegOtpStatus), 0);
  EXPECT_EQ(server->Stop(SIGTERM), 0);
  // The write at 0x011 was refused under no-otp, so the saved image still holds 0x00 there.
  EXPECT_EQ(ImageBytes()[0x011], 0x00);
}

TEST_F(ChipProcessTest, BadUsageAndImageProblemsExitWithTheirStatus) {
  // Two broken images: a file far shorter than the 1024 bytes the image has elsewhere, and a
  // folder where the image should be. In the table, usage errors and the missing or short image
  // exit 2; the folder exits 4.
  std::ofstream(dir + "/short.bin") << "too short";
  fs::create_directory(dir + "/folder.bin");
  const std::string missing = dir + "/missing.bin";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{}, 2, "--port"},
      {{"--port", "x"}, 2, "--image"},
      {{"--image", image, "--ports-dir", ports}, 2, "--port"},
      {{"--port", "a/b", "--image", image}, 2, "a/b"},
      {{"--port", "..", "--image", image}, 2, "'..'"},
      {{"--port", "x", "--port", "y", "--image", image}, 2, "twice"},
      {{"--port", "x", "--image", image, "--bogus"}, 2, "--bogus"},
      {{"--port", "x", "--image", image, "stray"}, 2, "stray"},
      {{"--port", "x", "--image"}, 2, "--image"},
      {{"--port", "x", "--image", image, "--create=yes"}, 2, "--create"},
      {{"--port", "x", "--image", image, "--create", "--fault", "stuck=0x200.0"}, 2, "stuck=0x200.0"},
      {{"--port", "x", "--image", image, "--create", "--fault", "melt"}, 2, "melt"},
      {{"--port", "x", "--image", missing, "--ports-dir", ports}, 2, missing},
      {{"--port", "x", "--image", dir + "/short.bin", "--ports-dir", ports}, 2, "short.bin"},
      {{"--port", "x", "--image", dir + "/folder.bin", "--ports-dir", ports}, 4, "folder.bin"},
  };
  // Each case is its own process, bounded by Wait(5). Started is asserted so that a failed launch
  // is not mistaken for an exit status. The case's arguments are printed with each failure.
  for (const auto& c : cases) {
    Process server(Qt70chip(c.args));
    ASSERT_TRUE(server.Started());
    EXPECT_EQ(server.Wait(5), c.status) << testing::PrintToString(c.args);
    const std::string err = server.Err();
    EXPECT_NE(err.find(c.says), std::string::npos) << testing::PrintToString(c.args) << ": " << err;
  }
  // No refused run may leave anything behind: the missing image stays missing, and neither the
  // fixture's image nor a port x appears, even in cases given --create.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(image));
  EXPECT_FALSE(fs::exists(ports + "/x"));

  // --help prints usage on its first stdout line and exits 0.
  Process help(Qt70chip({"--help"}));
  EXPECT_NE(help.FirstLine().find("usage: qt70chip"), std::string::npos);
  EXPECT_EQ(help.Wait(5), 0);
}

TEST_F(ChipProcessTest, LiveServerIsRefusedAndKeepsServing) {
  auto first = Serve("chip1", {"--create"});
  // Repointing image before the second start leaves the port name as the only conflict. The second
  // server must exit 4 while the first keeps its socket and still serves.
  image = dir + "/other.bin";  // its own image: the port alone is in the way
  Process second(Qt70chip(Args("chip1", {"--create"})));
  EXPECT_EQ(second.Wait(5), 4);
  EXPECT_NE(second.Err().find("already served"), std::string::npos);
  ASSERT_TRUE(fs::exists(ports + "/chip1"));

  OpenResult opened = OpenWhenFree("chip1");
  ASSERT_EQ(opened.status, OpenStatus::Ok) << opened.error;
  EXPECT_TRUE(WriteOtp(*opened.transport, 0x004, 0x01));
  EXPECT_EQ(first->Stop(SIGTERM), 0);
}

TEST_F(ChipProcessTest, AFileInThePortsPlaceIsNotReplaced) {
  // The ports folder is set to 0700 so that its permissions are not what gets refused. The regular
  // file at the socket path must cause exit 4 with "not a socket", and its contents must be left
  // as they were.
  ASSERT_TRUE(fs::create_directories(ports));
  fs::permissions(ports, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(ports + "/chip1") << "mine";
  Process server(Qt70chip(Args("chip1", {"--create"})));
  EXPECT_EQ(server.Wait(5), 4);
  EXPECT_NE(server.Err().find("not a socket"), std::string::npos);
  EXPECT_EQ(ReadFile(ports + "/chip1"), "mine");
}

TEST_F(ChipProcessTest, KilledServerLosesNothingAndItsStaleSocketIsReplaced) {
  auto server = Serve("chip1", {"--create"});
  OpenResult opened = OpenPort("chip1", ports);
  ASSERT_EQ(opened.status, OpenStatus::Ok) << opened.error;
  ITransport& port = *opened.transport;
  // sizeof text counts the terminating NUL, so 14 bytes go to 0x012 through 0x01F, the last one
  // 0x00.
  const char text[] = "Emulated Chip";
  for (uint16_t i = 0; i < sizeof text; ++i)
    ASSERT_TRUE(WriteOtp(port, static_cast<uint16_t>(0x012 + i), static_cast<uint8_t>(text[i])));
  ASSERT_TRUE(WriteOtp(port, 0x1C0, 0x0F));
  // 0x3C0 already holds 0x0F from the write to 0x1C0. Programming 0xFD there leaves 0x0F & 0xFD =
  // 0x0D, as checked below, while 0x1C0 keeps 0x0F.
  ASSERT_TRUE(ControllerProgram(port, 0x3C0, 0xFD));  // bank 2 only

  // SIGKILL cannot be handled, so Stop reports -SIGKILL. Everything written before it must already
  // be on disk, and requests on the dead link must fail within 2 s.
  EXPECT_EQ(server->Stop(SIGKILL), -SIGKILL);
  const auto start = Clock::now();
  EXPECT_FALSE(ReadOtp(port, 0x012));
  EXPECT_FALSE(WriteOtp(port, 0x013, 0xFF));
  EXPECT_LT(Clock::now() - start, milliseconds(2000));

  auto bytes = ImageBytes();
  ASSERT_EQ(bytes.size(), 1024u);
  // Each text byte must appear at 0x012+i and at its twin 0x212+i in the second bank.
  for (size_t i = 0; i < sizeof text; ++i) {
    EXPECT_EQ(bytes[0x012 + i], static_cast<uint8_t>(text[i])) << i;
    EXPECT_EQ(bytes[0x212 + i], static_cast<uint8_t>(text[i])) << i;
  }
  EXPECT_EQ(bytes[0x1C0], 0x0F);
  EXPECT_EQ(bytes[0x3C0], 0x0D);

  // The dead server's socket is still there; nobody answers on it.
  ASSERT_TRUE(fs::is_socket(ports + "/chip1"));
  OpenResult dead = OpenPort("chip1", ports);
  // The killed server could not remove its socket, and nobody accepts on it. Opening it therefore
  // gives Missing, not Busy.
  EXPECT_EQ(dead.status, OpenStatus::Missing) << dead.error;

  // Without --create, the new server serves the saved image and replaces the stale socket. 'E' is
  // the first byte of the text written earlier.
  auto next = Serve("chip1");
  OpenResult again = OpenPort("chip1", ports);
  ASSERT_EQ(again.status, OpenStatus::Ok) << again.error;
  EXPECT_EQ(ReadOtp(*again.transport, 0x012), 'E');
  EXPECT_EQ(ControllerRead(*again.transport, 0x3C0), 0x0D);
  EXPECT_EQ(next->Stop(SIGTERM), 0);
}

TEST_F(ChipProcessTest, StoppedServerDoesNotHangTheClient) {
  auto server = Serve("chip1", {"--create"});
  // This connects straight to the socket path instead of going through the port name. The later
  // timing check bounds the stalled request at 2 s.
  OpenResult opened = ConnectSocketPort(ports + "/chip1", 300);
  ASSERT_EQ(opened.status, OpenStatus::Ok) << opened.error;
  ASSERT_TRUE(ReadOtp(*opened.transport, 0x000));
  // SIGSTOP freezes the server without closing its socket, so only the client's own bound keeps
  // the read from hanging. SIGCONT must come before Stop so the server can act on SIGTERM.
  server->Signal(SIGSTOP);
  const auto start = Clock::now();
  EXPECT_FALSE(ReadOtp(*opened.transport, 0x000));
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  EXPECT_FALSE(ReadOtp(*opened.transport, 0x000));  // the link stays broken
  server->Signal(SIGCONT);
  EXPECT_EQ(server->Stop(SIGTERM), 0);
}

TEST_F(ChipProcessTest, GarbageFromAClientDropsItAndFreesThePort) {
  auto server = Serve("chip1", {"--create"});
  // A raw socket is used to send a request the transport would never produce. The server first
  // sends a hello, which must decode as Accepted. memcpy copies the NUL as well, which relies on
  // the short /tmp path fitting sun_path.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = ports + "/chip1";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  uint8_t hello[protocol::kHelloSize];
  ASSERT_TRUE(protocol::ReceiveAll(fd, hello, sizeof hello, 2000));
  EXPECT_EQ(protocol::DecodeHello(hello), protocol::HelloStatus::Accepted);
  // Only the first byte, 'Z', plus the eight given bytes are set; the rest of the request is zero.
  // The server must close the connection, and errno 0 is what tells that close apart from a
  // timeout.
  const uint8_t garbage[protocol::kRequestSize] = {'Z', 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(protocol::SendAll(fd, garbage, sizeof garbage, 2000));
  uint8_t answer[protocol::kAnswerSize];
  EXPECT_FALSE(protocol::ReceiveAll(fd, answer, sizeof answer, 2000));
  EXPECT_EQ(errno, 0);  // closed by the server, not timed out
  close(fd);

  OpenResult opened = OpenWhenFree("chip1");
  ASSERT_EQ(opened.status, OpenStatus::Ok) << opened.error;
  EXPECT_TRUE(ReadOtp(*opened.transport, 0x000));
  EXPECT_EQ(server->Stop(SIGTERM), 0);
}

TEST_F(ChipProcessTest, SocketIsForItsOwnerAloneWhateverTheUmask) {
  // The umask runs from clearing nothing to clearing everything. It is set before Serve so the
  // child inherits it, and restored right after. Each time, the socket must be exactly 0600.
  for (mode_t mask : {0000, 0002, 0022, 0077, 0777}) {
    const mode_t before = umask(mask);  // the server inherits it
    auto server = Serve("chip1", {"--create"});
    umask(before);
    struct stat st {};
    ASSERT_EQ(stat((ports + "/chip1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << std::oct << mask;
    EXPECT_EQ(server->Stop(SIGTERM), 0);
  }
}

// A served port of a device's name would stand in for the device in the
// port list and when it is opened by name.
TEST_F(ChipProcessTest, PortNamesOfDevicesAreRefused) {
  // The match ignores case, so "NULL" and "nUlL" are refused like "null". Each refusal exits 4,
  // names the quoted port and the device path, and leaves neither a socket nor an image.
  struct Case {
    std::string port, device;
  } cases[] = {{"null", "/dev/null"}, {"NULL", "/dev/null"}, {"nUlL", "/dev/null"},
               {"zero", "/dev/zero"}, {"Zero", "/dev/zero"}};
  for (const auto& c : cases) {
    Process server(Qt70chip(Args(c.port, {"--create"})));
    EXPECT_EQ(server.Wait(5), 4) << c.port;
    const std::string err = server.Err();
    EXPECT_NE(err.find("'" + c.port + "'"), std::string::npos) << err;
    EXPECT_NE(err.find(c.device), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(ports + "/" + c.port)) << c.port;
  }
  EXPECT_FALSE(fs::exists(image));  // refused before anything was made
  // "nullchip" only contains a device name, so it is served normally.
  auto server = Serve("nullchip", {"--create"});  // a name that merely contains one
  EXPECT_EQ(server->Stop(SIGTERM), 0);
}

// Choosing the port again closes it and opens it at once: the server must
// see the old client go before it answers the new one.
TEST_F(ChipProcessTest, ReopeningAtOnceAlwaysFindsThePortFree) {
  // opened goes out of scope at the end of each of the 300 iterations, closing the transport. The
  // next OpenPort has no retry and must still get Ok; 0x011 reads 0x00 on the created chip.
  auto server = Serve("chip1", {"--create"});
  for (int cycle = 0; cycle < 300; ++cycle) {
    OpenResult opened = OpenPort("chip1", ports);
    ASSERT_EQ(opened.status, OpenStatus::Ok) << "cycle " << cycle << ": " << opened.error;
    ASSERT_EQ(ReadOtp(*opened.transport, 0x011), 0x00) << "cycle " << cycle;
  }
  EXPECT_EQ(server->Stop(SIGTERM), 0);
}

TEST_F(ChipProcessTest, StandardOutputThatCannotBeWrittenIsAnError) {
  // Every write to /dev/full fails, so the serving line cannot be printed. The server must treat
  // this as fatal and exit 4 without a socket. --help through /dev/full also exits 4 rather than
  // 0.
  Process served(Qt70chip(Args("chip1", {"--create"}), "/dev/full"));
  EXPECT_EQ(served.Wait(5), 4);
  EXPECT_NE(served.Err().find("cannot write to standard output"), std::string::npos);
  EXPECT_FALSE(fs::exists(ports + "/chip1"));  // nobody is told of it, so it is not served

  Process help(Qt70chip({"--help"}, "/dev/full"));
  EXPECT_EQ(help.Wait(5), 4);
  EXPECT_NE(help.Err().find("cannot write to standard output"), std::string::npos);
}

TEST_F(ChipProcessTest, NamesFromTheCommandLineArePrintedWithControlsEscaped) {
  // ESC in the port name is printed as \e, in the serving line and in the socket path alike.
  Process server(Qt70chip(Args("a\x1b[2Jb", {"--create"})));
  EXPECT_EQ(server.FirstLine(), "qt70chip: serving a\\e[2Jb at " + ports + "/a\\e[2Jb\n");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--port", "x", "--image", image, "--ports-dir", ports, "--fault", "melt\x1b]0;t\x07"},
       "'melt\\e]0;t\\x07'"},
      {{"--port", "x", "--image", dir + "/new\nline.bin", "--ports-dir", ports},
       dir + "/new\\nline.bin"},
      {{"--port", "x", "--image", image, "stray\r\x1b[1A"}, "'stray\\r\\e[1A'"},
      {{"--port", "nu\x01ll", "--image", dir + "/new\x7f.bin", "--ports-dir", ports},
       dir + "/new\\x7F.bin"},
  };
  for (const auto& c : cases) {
    Process run(Qt70chip(c.args));
    EXPECT_EQ(run.Wait(5), 2);
    const std::string err = run.Err();
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    const std::string first = err.substr(0, err.find('\n'));
    // The first stderr line must contain no byte below 0x20 and no 0x7F. Bytes at 0x80 or above
    // are not checked here.
    for (char ch : first) EXPECT_FALSE((ch >= 0 && ch < 0x20) || ch == 0x7F) << first;
  }
}

// A burn that the server cannot save does not happen: the chip then
// answers nothing, and says so.
TEST_F(ChipProcessTest, ImageThatCannotBeSavedLosesTheChip) {
  // The image sits in its own subfolder so that renaming the folder makes the next save fail. The
  // saved file survives under the new name.
  const std::string folder = dir + "/images";
  fs::create_directory(folder);
  image = folder + "/chip.bin";
  auto server = Serve("chip1", {"--create"});
  OpenResult opened = OpenPort("chip1", ports);
  ASSERT_EQ(opened.status, OpenStatus::Ok) << opened.error;
  ITransport& port = *opened.transport;
  ASSERT_TRUE(WriteOtp(port, 0x012, 'E'));
  // After the rename, the write at 0x013 fails and the server answers nothing, not even register
  // reads. A new client gets the same. On stop, stderr names both conditions.
  fs::rename(folder, folder + ".moved");

  EXPECT_FALSE(WriteOtp(port, 0x013, 'm'));
  EXPECT_FALSE(ReadOtp(port, 0x012));
  EXPECT_FALSE(ReadReg(port, kRegOtpStatus));
  opened.transport.reset();
  OpenResult again = OpenWhenFree("chip1");
  ASSERT_EQ(again.status, OpenStatus::Ok) << again.error;
  EXPECT_FALSE(ReadOtp(*again.transport, 0x012));  // still gone for a new client

  EXPECT_EQ(server->Stop(SIGTERM), 0);
  const std::string err = server->Err();
  EXPECT_NE(err.find("cannot save the image"), std::string::npos) << err;
  EXPECT_NE(err.find("answers no request"), std::string::npos) << err;
  image = folder + ".moved/chip.bin";
  auto bytes = ImageBytes();
  ASSERT_EQ(bytes.size(), 1024u);
  EXPECT_EQ(bytes[0x012], 'E');
  // 0x013 was never saved in either bank, while the 'E' saved before the rename is kept.
  EXPECT_EQ(bytes[0x013], 0x00);
  EXPECT_EQ(bytes[0x213], 0x00);
}

}  // namespace
}  // namespace qt70

// Ports that cannot be spoofed: a ports folder that another user could fill
// or swap is neither listed nor opened, a socket of another user is not
// taken for a port, an emulated port never stands in for a device of the
// same name, and a port this user may not use is reported as such. The
// hostile folders are built with chown and chmod (the tests run as root);
// the refusals of permissions run in a child process as uid 65534.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "device/device_session.h"
#include "device/ports.h"
#include "device/ports_dir.h"
#include "device/serial_transport.h"
#include "device/socket_transport.h"
#include "support/chip_server.h"
#include "support/files.h"
#include "support/process.h"
#include "support/recording_operator.h"

namespace qt70 {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;  // another local user

// Leaves a socket file at `path` that nothing listens on: a connection to
// it is refused at once, so a test sees whether the client tried it.
void StaleSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  close(fd);
}

std::vector<std::string> ListEmulated(const std::string& dir, std::string* error) {
  std::vector<std::string> list;
  try {
    ListEmulatedPorts(dir, list);
  } catch (const PortEnumError& e) {
    *error = e.what();
  }
  return list;
}

// Runs `body` in a child process as uid and gid 65534 and returns what it
// returned ("setuid failed" when the child could not become that user).
std::string AsOtherUser(const std::function<std::string()>& body) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    std::string text = "setuid failed";
    if (setgroups(0, nullptr) == 0 && setresgid(kOther, kOther, kOther) == 0 &&
        setresuid(kOther, kOther, kOther) == 0)
      text = body();
    ssize_t ignored = write(out[1], text.data(), text.size());
    (void)ignored;
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

std::string Describe(const OpenResult& r) {
  const char* names[] = {"Ok", "Busy", "Missing", "BadName", "Refused"};
  return std::string(names[static_cast<int>(r.status)]) + ": " + r.error;
}

class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qt70-trust-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;  // root's, mode 0700, in the sticky /tmp
  }
  void TearDown() override {
    for (auto& s : servers) s->Stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string Mkdir(const std::string& rel, mode_t mode = 0700, uid_t owner = 0) {
    const std::string path = root + "/" + rel;
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    return path;
  }

  std::string root;
  std::vector<std::unique_ptr<test::ChipServer>> servers;
};

// One shape of the folders around the ports folder: the folders made under
// the test's root (in order, with their mode and owner), the ports folder,
// and the folder that the refusal names ("" when the folder is trusted).
struct Shape {
  const char* what;
  struct Dir {
    const char* rel;
    mode_t mode;
    uid_t owner;
  };
  std::vector<Dir> dirs;
  std::vector<std::pair<const char*, const char*>> links;  // link -> target, both relative
  const char* ports;
  const char* blamed;  // relative folder named as the cause, "" when trusted
  const char* why;
};

TEST_F(Trust, FolderShapes) {
  const std::vector<Shape> shapes = {
      {"private folder", {{"p", 0700, 0}}, {}, "p", "", ""},
      {"folder readable by all", {{"p", 0755, 0}}, {}, "p", "", ""},
      {"in a private folder", {{"a", 0755, 0}, {"a/p", 0700, 0}}, {}, "a/p", "", ""},
      {"in a sticky folder, as /tmp", {{"a", 01777, 0}, {"a/p", 0700, 0}}, {}, "a/p", "", ""},
      {"folder of another user", {{"p", 0700, kOther}}, {}, "p", "p",
       "belongs to another user (uid 65534)"},
      {"group-writable folder", {{"p", 0770, 0}}, {}, "p", "p", "is writable by other users"},
      {"world-writable folder", {{"p", 0777, 0}}, {}, "p", "p", "is writable by other users"},
      {"sticky world-writable folder", {{"p", 01777, 0}}, {}, "p", "p",
       "is writable by other users"},
      {"parent of another user", {{"a", 0755, kOther}, {"a/p", 0700, 0}}, {}, "a/p", "a",
       "which belongs to another user (uid 65534)"},
      {"grandparent of another user above a folder of root",
       {{"g", 0755, kOther}, {"g/a", 0755, 0}, {"g/a/p", 0700, 0}}, {}, "g/a/p", "g",
       "which belongs to another user"},
      {"world-writable parent", {{"a", 0777, 0}, {"a/p", 0700, 0}}, {}, "a/p", "a",
       "which other users may change"},
      {"group-writable parent", {{"a", 0775, 0}, {"a/p", 0700, 0}}, {}, "a/p", "a",
       "which other users may change"},
      {"sticky parent of another user", {{"a", 01777, kOther}, {"a/p", 0700, 0}}, {}, "a/p", "a",
       "which belongs to another user"},
      {"link to a folder of another user", {{"evil", 0700, kOther}}, {{"link", "evil"}}, "link",
       "link", "belongs to another user"},
      {"link to a folder in one of another user", {{"evil", 0755, kOther}, {"evil/p", 0700, 0}},
       {{"link", "evil/p"}}, "link", "evil", "which belongs to another user"},
      {"link into a private folder", {{"mine", 0700, 0}}, {{"link", "mine"}}, "link", "", ""},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    const std::string base = Mkdir(std::to_string(&shape - shapes.data()), 0700, 0);
    for (const Shape::Dir& d : shape.dirs) {
      const std::string path = base + "/" + d.rel;
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    }
    for (auto [link, target] : shape.links)
      ASSERT_EQ(symlink((base + "/" + target).c_str(), (base + "/" + link).c_str()), 0);
    const std::string dir = base + "/" + shape.ports;
    StaleSocket(dir + "/spoof");
    // Modes and owners last, deepest first, so that root made everything.
    for (auto d = shape.dirs.rbegin(); d != shape.dirs.rend(); ++d) {
      const std::string path = base + "/" + d->rel;
      ASSERT_EQ(chown(path.c_str(), d->owner, d->owner), 0);
      ASSERT_EQ(chmod(path.c_str(), d->mode), 0);
    }
    const bool trusted = *shape.blamed == '\0';
    // The ports folder itself is blamed as "ports folder DIR [(REAL)] why",
    // a folder above it as "lies in FOLDER, why".
    const std::string blamed = std::string(shape.blamed) == shape.ports
                                   ? ""
                                   : "lies in " + base + "/" + shape.blamed + ", ";

    const PortsDirCheck check = CheckPortsDir(dir);
    EXPECT_EQ(check.trust, trusted ? PortsDirTrust::Trusted : PortsDirTrust::Untrusted)
        << check.error;
    if (!trusted) {
      EXPECT_NE(check.error.find("ports folder " + dir), std::string::npos) << check.error;
      EXPECT_NE(check.error.find(blamed + shape.why), std::string::npos) << check.error;
    }

    // qt70chip's own check agrees.
    std::string ensureError;
    EXPECT_EQ(EnsurePortsDir(dir, &ensureError), trusted) << ensureError;

    // The listing shows the socket only in a trusted folder, and otherwise
    // says which folder it would not use.
    std::string listError;
    const std::vector<std::string> listed = ListEmulated(dir, &listError);
    if (trusted) {
      EXPECT_EQ(listed, std::vector<std::string>{"spoof"}) << listError;
    } else {
      EXPECT_TRUE(listed.empty());
      EXPECT_NE(listError.find("ports folder " + dir), std::string::npos) << listError;
    }

    // Opening tries the socket (refused at once: nobody listens) only in a
    // trusted folder.
    const OpenResult opened = OpenPort("spoof", dir);
    if (trusted) {
      EXPECT_EQ(opened.status, OpenStatus::Missing) << Describe(opened);
      EXPECT_NE(opened.error.find("no emulated chip is served"), std::string::npos)
          << opened.error;
    } else {
      EXPECT_EQ(opened.status, OpenStatus::Refused) << Describe(opened);
      EXPECT_NE(opened.error.find("ports folder " + dir), std::string::npos) << opened.error;
    }
  }
}

TEST_F(Trust, UntrustedFolderRefusesEveryPortAndAMissingOneNone) {
  // With the folder untrusted nothing is opened, not even a device: the
  // operator learns of the folder before anything is programmed.
  const std::string dir = Mkdir("p", 0777);
  const OpenResult viaDevice = OpenPort("null", dir);
  EXPECT_EQ(viaDevice.status, OpenStatus::Refused) << Describe(viaDevice);
  EXPECT_NE(viaDevice.error.find("ports folder " + dir), std::string::npos);

  // A folder that does not exist (nor its parent) holds no ports: the
  // device of the name is opened as before.
  const OpenResult missing = OpenPort("qt70-no-such-port", root + "/none/ports");
  EXPECT_EQ(missing.status, OpenStatus::Missing) << Describe(missing);
  EXPECT_NE(missing.error.find("/dev/qt70-no-such-port"), std::string::npos) << missing.error;
}

TEST_F(Trust, SocketOfAnotherUserIsNeitherListedNorOpened) {
  const std::string dir = Mkdir("p");
  StaleSocket(dir + "/mine");
  StaleSocket(dir + "/theirs");
  ASSERT_EQ(lchown((dir + "/theirs").c_str(), kOther, kOther), 0);

  std::string error;
  EXPECT_EQ(ListEmulated(dir, &error), std::vector<std::string>{"mine"});
  EXPECT_NE(error.find("theirs"), std::string::npos) << error;
  EXPECT_NE(error.find("another user (uid 65534)"), std::string::npos) << error;

  const OpenResult opened = OpenPort("theirs", dir);
  EXPECT_EQ(opened.status, OpenStatus::Refused) << Describe(opened);
  EXPECT_NE(opened.error.find(dir + "/theirs belongs to another user"), std::string::npos)
      << opened.error;
}

TEST_F(Trust, EmulatedPortNeverShadowsADeviceOfTheSameName) {
  const std::string dir = Mkdir("p");
  for (const char* name : {"null", "tty", "ptmx"}) {
    SCOPED_TRACE(name);
    StaleSocket(dir + "/" + name);
    const OpenResult opened = OpenPort(name, dir);
    EXPECT_EQ(opened.status, OpenStatus::Refused) << Describe(opened);
    const std::string both =
        "both the emulated port " + dir + "/" + name + " and the device /dev/" + name;
    EXPECT_NE(opened.error.find(both), std::string::npos)
        << opened.error;
  }
}

TEST_F(Trust, PermissionDeniedIsReportedAsSuchNotAsBusy) {
  // Folders the other user may search; everything below belongs to it
  // except what the case says.
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  const std::string dir = Mkdir("p", 0700, kOther);
  StaleSocket(dir + "/closed");  // its own socket, but mode 000
  ASSERT_EQ(lchown((dir + "/closed").c_str(), kOther, kOther), 0);
  ASSERT_EQ(chmod((dir + "/closed").c_str(), 0), 0);
  const std::string rootDir = Mkdir("r", 0755);
  StaleSocket(rootDir + "/root-only");
  ASSERT_EQ(chmod((rootDir + "/root-only").c_str(), 0700), 0);
  const std::string device = root + "/ttyROOT";
  std::ofstream(device) << "";
  ASSERT_EQ(chmod(device.c_str(), 0600), 0);

  const std::string seen = AsOtherUser([&] {
    return Describe(OpenPort("closed", dir)) + "\n" +
           Describe(ConnectSocketPort(rootDir + "/root-only", 300)) + "\n" +
           Describe(OpenSerialDevice(device)) + "\n";
  });
  EXPECT_EQ(seen,
            "Refused: port closed: this user may not connect to " + dir +
                "/closed: Permission denied\n"
                "Refused: this user may not connect to " +
                rootDir + "/root-only: Permission denied\n" +
                "Refused: this user may not open " + device + ": Permission denied\n");
}

// The dialog's session shows a refusal as what it is, and the port monitor
// does not watch a folder it would not use.
TEST_F(Trust, SessionShowsTheRefusalAndDoesNotWatchAnUntrustedFolder) {
  const std::string dir = Mkdir("p", 0700, kOther);
  test::RecordingOperator ui;
  CDeviceLink link{ui};
  CSettings settings;
  CDeviceSession session(link, settings, ui, dir);

  settings.m_strComPort = "COM5";
  session.OnCbnSelchangeComboComNumber();
  EXPECT_FALSE(link.IsOpen());
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "port COM5: ports folder " + dir +
                                  " belongs to another user (uid 65534); name another folder "
                                  "with --ports-dir or QT70OTP_PORTS");
  EXPECT_EQ(ui.boxes[0].caption, "Error : COM Port not available to open");
  EXPECT_EQ(ui.boxes[0].style, MB_ICONERROR);
  EXPECT_EQ(ui.events.back(), "cursel 1000 -1");

  ui.Clear();
  session.RefreshPortList();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_NE(ui.boxes[0].text.find("ports folder " + dir + " belongs to another user"),
            std::string::npos)
      << ui.boxes[0].text;

  ui.Clear();
  session.RegisterCOMDeviceNotification();
  EXPECT_FALSE(session.Monitor().Running());
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_NE(ui.boxes[0].text.find("Can't register device notification: ports folder " + dir),
            std::string::npos)
      << ui.boxes[0].text;
}

// The command line, run as an operator runs it, against a real qt70chip
// whose folder another user has taken over after it started serving.
class TrustCli : public Trust {
 protected:
  static test::Result Qt70otp(std::vector<std::string> args) {
    return test::RunToEnd(test::Program("qt70otp", std::move(args)), 60);
  }
};

TEST_F(TrustCli, ChipInAFolderTakenOverIsNeitherProgrammedNorListed) {
  const std::string dir = Mkdir("p");
  const std::string image = root + "/chip.bin";
  servers.push_back(std::make_unique<test::ChipServer>());
  ASSERT_TRUE(servers.back()->Start(dir, "fake", image)) << servers.back()->Output();
  const std::string blank = test::ReadFile(image);
  ASSERT_FALSE(blank.empty());

  // As a trusted folder the chip is listed: the server works.
  test::Result listed = Qt70otp({"ports", "--ports-dir", dir});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("fake\n"), std::string::npos) << listed.out;

  ASSERT_EQ(chown(dir.c_str(), kOther, kOther), 0);
  const std::string named = "ports folder " + dir + " belongs to another user (uid 65534)";

  test::Result program = Qt70otp({"program", QT70_SOURCE_DIR "/examples/QT70L5530_OTP.xml",
                                  "--port", "fake", "--yes", "--ports-dir", dir});
  EXPECT_EQ(program.status, 4) << program.out << program.err;
  EXPECT_NE(program.err.find("Error : COM Port not available to open: port fake: " + named),
            std::string::npos)
      << program.err;
  EXPECT_EQ(test::ReadFile(image), blank);  // nothing burnt

  test::Result ports = Qt70otp({"ports", "--ports-dir", dir});
  EXPECT_EQ(ports.status, 4);
  EXPECT_EQ(ports.out.find("fake"), std::string::npos) << ports.out;
  EXPECT_NE(ports.err.find(named), std::string::npos) << ports.err;
}

TEST_F(TrustCli, NameOfADeviceIsRefusedRatherThanGuessed) {
  const std::string dir = Mkdir("p");
  StaleSocket(dir + "/null");
  test::Result readBack = Qt70otp({"read", "--port", "null", "--ports-dir", dir});
  EXPECT_EQ(readBack.status, 4);
  EXPECT_NE(readBack.err.find("port null: the name stands for both the emulated port " + dir +
                          "/null and the device /dev/null"),
            std::string::npos)
      << readBack.err;
}

}  // namespace
}  // namespace qt70

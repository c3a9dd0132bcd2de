// qt70otp read --xml OUT, run as the operator runs it, onto every kind of
// target: a file or a link is replaced (the link stays a link), a FIFO,
// device, socket or folder is refused and left as it was, and no temporary
// file is left behind.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using qt70::test::ReadFile;
using qt70::test::Result;

// What a path is: "file:CONTENT", "link->TARGET", "fifo", "chr:MAJOR,MINOR",
// "socket", "dir" or "none".
std::string Kind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "none";
  if (S_ISREG(st.st_mode)) return "file:" + ReadFile(path);
  if (S_ISLNK(st.st_mode)) return "link->" + fs::read_symlink(path).string();
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISCHR(st.st_mode))
    return "chr:" + std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISDIR(st.st_mode)) return "dir";
  return "other";
}

std::set<std::string> Tree(const fs::path& dir) {
  std::set<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(dir)) paths.insert(e.path().string());
  return paths;
}

class SaveTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    root = fs::temp_directory_path() /
           ("qt70-save-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(root / "out");
    ASSERT_TRUE(fs::exists(qt70::test::ProgramPath("qt70otp"))) << "build qt70otp first";
    // A programmed chip whose settings pass validation.
    std::vector<uint8_t> image(512, 0x00);
    std::fill(image.begin() + 0x100, image.end(), 0xFF);
    const std::pair<uint16_t, uint8_t> set[] = {
        {0x000, 0x02}, {0x003, 0x49}, {0x004, 0x07}, {0x006, 0xC2}, {0x007, 0x01},
        {0x00A, 0x01}, {0x00B, 0x08}, {0x00C, 0x34}, {0x00D, 0x12}, {0x00E, 0x78},
        {0x00F, 0x56}, {0x010, 0x40}, {0x011, 0x32}, {0x012, 'K'},  {0x013, 'e'}};
    for (auto [a, v] : set) image[a] = v;
    image_ = root / "chip.bin";
    std::ofstream(image_, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
  }
  void TearDown() override { fs::remove_all(root); }

  Result Read(const fs::path& xml) {
    return qt70::test::RunToEnd(
        qt70::test::Program("qt70otp", {"read", "--image", image_.string(), "--xml", xml.string()}),
        60);
  }

  fs::path root;
  fs::path image_;
};

void MakeSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST_F(SaveTargets, ReadXmlReplacesFilesAndLinksAndRefusesSpecialFiles) {
  // What a save writes, from a save to a fresh name.
  const fs::path fresh = root / "fresh.xml";
  ASSERT_EQ(Read(fresh).status, 0);
  const std::string written = "file:" + ReadFile(fresh);
  ASSERT_NE(written.find("<USB_VENDOR_ID>0x1234</USB_VENDOR_ID>"), std::string::npos);

  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> make;  // lays out dir/x.xml (and more)
    const char* problem;                            // "" when the save succeeds
    std::vector<std::pair<std::string, std::string>> after;  // path in dir: kind
  };
  const Case cases[] = {
      {"a regular file", [](const fs::path& d) { std::ofstream(d / "x.xml") << "old"; }, "",
       {{"x.xml", written}}},
      {"a link to a file elsewhere",
       [](const fs::path& d) {
         fs::create_directory(d / "keep");
         std::ofstream(d / "keep/real.xml") << "old";
         fs::create_symlink("keep/real.xml", d / "x.xml");
       },
       "", {{"x.xml", "link->keep/real.xml"}, {"keep/real.xml", written}}},
      {"a dangling link", [](const fs::path& d) { fs::create_symlink("new.xml", d / "x.xml"); },
       "", {{"x.xml", "link->new.xml"}, {"new.xml", written}}},
      {"a FIFO", [](const fs::path& d) { ::mkfifo((d / "x.xml").c_str(), 0600); },
       "x.xml: it is a FIFO; it was not replaced", {{"x.xml", "fifo"}}},
      {"a character device",
       [](const fs::path& d) { ::mknod((d / "x.xml").c_str(), S_IFCHR | 0600, makedev(1, 3)); },
       "x.xml: it is a character device; it was not replaced", {{"x.xml", "chr:1,3"}}},
      {"a socket", [](const fs::path& d) { MakeSocket(d / "x.xml"); },
       "x.xml: it is a socket; it was not replaced", {{"x.xml", "socket"}}},
      {"a folder", [](const fs::path& d) { fs::create_directory(d / "x.xml"); },
       "x.xml: it is a folder; it was not replaced", {{"x.xml", "dir"}}},
      {"a link to a character device",
       [](const fs::path& d) {
         ::mknod((d / "node").c_str(), S_IFCHR | 0600, makedev(1, 3));
         fs::create_symlink("node", d / "x.xml");
       },
       "/node is a character device; it was not replaced",
       {{"x.xml", "link->node"}, {"node", "chr:1,3"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / "out" / std::to_string(n++);
    fs::create_directory(dir);
    c.make(dir);
    std::set<std::string> expected = Tree(dir);
    for (const auto& [path, kind] : c.after) expected.insert((dir / path).string());

    const Result r = Read(dir / "x.xml");
    if (*c.problem == '\0') {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find("qt70otp: settings saved to " + (dir / "x.xml").string()),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find("qt70otp: cannot write the configuration file " +
                           (dir / "x.xml").string() + ": "),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
    }
    for (const auto& [path, kind] : c.after) EXPECT_EQ(Kind(dir / path), kind) << path;
    // Nothing else: no temporary file is left behind.
    EXPECT_EQ(Tree(dir), expected);
  }
}

TEST_F(SaveTargets, AReplacedFileKeepsItsModeAndOwner) {
  const fs::path target = root / "out" / "private.xml";
  std::ofstream(target) << "old";
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // Only root may give a file away; as anyone else the owner is ours anyway.
  const bool root_user = ::geteuid() == 0;
  if (root_user) {
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  }

  const Result r = Read(target);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_NE(ReadFile(target), "old");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root_user) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

TEST_F(SaveTargets, FileNamesInMessagesHaveTheirControlCharactersEscaped) {
  const fs::path dir = root / "out";
  const fs::path named = dir / "a\x1b[2Jb.xml";
  ASSERT_EQ(::mkfifo(named.c_str(), 0600), 0);
  Result r = Read(named);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("a\\e[2Jb.xml: it is a FIFO; it was not replaced"), std::string::npos)
      << r.err;

  ASSERT_EQ(::unlink(named.c_str()), 0);
  r = Read(named);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("settings saved to " + dir.string() + "/a\\e[2Jb.xml"), std::string::npos)
      << r.err;
}

}  // namespace

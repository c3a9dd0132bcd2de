// base's file operations on Windows: paths with either separator, what
// stands at a name (the null device, a folder), the advisory lock that
// leaves the file readable, a lease's file, file identity, and the one
// save, also over a file that is open and locked (an emulated chip's
// image), and one that another program holds open without letting it be
// replaced.
#include <gtest/gtest.h>

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/atomic_save.h"
#include "base/file_ops.h"
#include "base/paths.h"
#include "support/files.h"

namespace qt70 {
namespace {

namespace fs = std::filesystem;
using fileops::EntryKind;

TEST(WindowsPaths, SplitAndJoinAtEitherSeparatorAndKeepTheRoot) {
  const struct {
    const char* path;
    const char* folder;
    const char* base;
    bool absolute;
  } cases[] = {
      {"chip.bin", ".", "chip.bin", false},
      {"Z:\\dir\\chip.bin", "Z:\\dir", "chip.bin", true},
      {"Z:/dir/chip.bin", "Z:/dir", "chip.bin", true},
      {"Z:\\dir/sub\\chip.bin", "Z:\\dir/sub", "chip.bin", true},
      {"C:\\chip.bin", "C:\\", "chip.bin", true},
      {"C:chip.bin", "C:", "chip.bin", true},
      {"\\chip.bin", "\\", "chip.bin", true},
      {"\\\\server\\share\\chip.bin", "\\\\server\\share\\", "chip.bin", true},
      {"dir\\chip.bin", "dir", "chip.bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FolderOf(c.path), c.folder);
    EXPECT_EQ(BaseName(c.path), c.base);
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute);
  }
  EXPECT_EQ(JoinPath("Z:\\dir", "x"), "Z:\\dir\\x");
  EXPECT_EQ(JoinPath("Z:\\dir\\", "x"), "Z:\\dir\\x");
  EXPECT_EQ(JoinPath("C:\\", "x"), "C:\\x");
  EXPECT_EQ(JoinPath("C:", "x"), "C:x");
  EXPECT_EQ(JoinPath(".", ".x.tmp"), ".\\.x.tmp");
}

TEST(WindowsFolders, TheDefaultStoreAndTheSpoolLiveUnderLocalAppData) {
  const char* local = std::getenv("LOCALAPPDATA");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(fileops::UserDataFolder(), local);
  EXPECT_EQ(fileops::UserStateFolder(), local);
  EXPECT_TRUE(IsAbsolutePath(fileops::TemporaryFolder()));
  EXPECT_FALSE(fileops::IsPathSeparator(fileops::TemporaryFolder().back()));
}

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = JoinPath(fileops::TemporaryFolder(), "qt70-files-XXXXXX");
    ASSERT_EQ(fileops::CreateUniqueFolder(&dir), 0);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string Path(const std::string& name) const { return JoinPath(dir, name); }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }
  static int OpenRead(const std::string& path) {
    int fd = -1;
    EXPECT_EQ(fileops::OpenToRead(path, &fd), 0) << path;
    return fd;
  }
  static std::string ReadAll(int fd) {
    std::string text;
    char buffer[256];
    size_t got = 0;
    while (fileops::ReadSome(fd, buffer, sizeof buffer, &got) == 0 && got > 0) text.append(buffer, got);
    return text;
  }

  std::string dir;
};

TEST_F(WindowsFiles, TheNullDeviceAndFoldersAreNotSaveTargets) {
  fileops::Entry entry;
  ASSERT_EQ(fileops::Inspect("NUL", &entry), 0);
  EXPECT_EQ(entry.kind, EntryKind::CharDevice);
  ASSERT_EQ(fileops::Inspect(dir, &entry), 0);
  EXPECT_EQ(entry.kind, EntryKind::Folder);
  EXPECT_EQ(fileops::Inspect(Path("missing"), &entry), ENOENT);
  test::WriteFile(Path("file.bin"), "12345");
  ASSERT_EQ(fileops::Inspect(Path("file.bin"), &entry), 0);
  EXPECT_EQ(entry.kind, EntryKind::Regular);
  EXPECT_EQ(entry.size, 5u);

  std::string problem;
  EXPECT_EQ(ResolveSaveTarget("NUL", &problem), "");
  EXPECT_EQ(problem, "NUL is a character device; it was not replaced");
  EXPECT_EQ(ResolveSaveTarget(dir, &problem), "");
  EXPECT_EQ(problem, dir + " is a folder; it was not replaced");
  EXPECT_EQ(ResolveSaveTarget(Path("new.bin"), &problem), Path("new.bin"));
}

TEST_F(WindowsFiles, TheLockIsAdvisoryAndTheLockedFileStaysReadable) {
  const std::string image = Path("image.bin");
  test::WriteFile(image, "content");
  const int held = OpenRead(image);
  ASSERT_EQ(fileops::LockExclusive(held), 0);
  EXPECT_TRUE(fileops::HeldExclusively(image));
  // Another open file of the same process, or of any, cannot take it...
  const int other = OpenRead(image);
  EXPECT_EQ(fileops::LockExclusive(other), EWOULDBLOCK);
  // ...and still reads the file.
  EXPECT_EQ(ReadAll(other), "content");
  fileops::Close(other);
  fileops::Close(held);
  EXPECT_FALSE(fileops::HeldExclusively(image));
}

// A SQLite store's lease: a file made once, locked by its holder, tried by
// others, removed by its holder while still locked.
TEST_F(WindowsFiles, ALeaseFileIsMadeOnceAndHeldUntilItsHolderCloses) {
  const std::string folder = Path("leases");
  EXPECT_EQ(fileops::MakeFolder(folder, 0777), 0);
  EXPECT_EQ(fileops::MakeFolder(folder, 0777), EEXIST);
  const std::string lease = JoinPath(folder, "0123456789abcdef");
  int held = -1, again = -1, other = -1;
  ASSERT_EQ(fileops::CreateNewFile(lease, &held), 0);
  EXPECT_EQ(fileops::CreateNewFile(lease, &again), EEXIST);
  ASSERT_EQ(fileops::LockExclusive(held), 0);
  ASSERT_EQ(fileops::OpenToLock(lease, &other), 0);
  EXPECT_EQ(fileops::LockExclusive(other), EWOULDBLOCK);
  fileops::Close(other);
  EXPECT_EQ(fileops::Remove(lease), 0);
  fileops::Close(held);
  fileops::Entry entry;
  EXPECT_EQ(fileops::Inspect(lease, &entry), ENOENT);
  EXPECT_EQ(fileops::OpenToLock(lease, &other), ENOENT);
}

TEST_F(WindowsFiles, IdentityFollowsTheFileNotTheName) {
  const std::string a = Path("a.bin"), b = Path("b.bin");
  test::WriteFile(a, "a");
  test::WriteFile(b, "b");
  const int fd = OpenRead(a);
  fileops::FileId open, byPath, bySlashes, other;
  ASSERT_EQ(fileops::IdOf(fd, &open), 0);
  ASSERT_EQ(fileops::IdAt(a, &byPath), 0);
  std::string slashes = a;
  for (char& c : slashes)
    if (c == '\\') c = '/';
  ASSERT_EQ(fileops::IdAt(slashes, &bySlashes), 0);
  ASSERT_EQ(fileops::IdAt(b, &other), 0);
  EXPECT_EQ(open, byPath);
  EXPECT_EQ(open, bySlashes);
  EXPECT_FALSE(open == other);
  // Renamed, it is the same file; the name it left is another's.
  ASSERT_EQ(fileops::Rename(a, Path("c.bin")), 0);
  fileops::FileId renamed;
  ASSERT_EQ(fileops::IdAt(Path("c.bin"), &renamed), 0);
  EXPECT_EQ(renamed, open);
  fileops::FileId stillOpen;
  ASSERT_EQ(fileops::IdOf(fd, &stillOpen), 0);
  EXPECT_EQ(stillOpen, open);
  fileops::Close(fd);
}

TEST_F(WindowsFiles, ASaveReplacesAFileThatIsOpenAndWritesBytesAsGiven) {
  const std::string target = Path("config.xml");
  test::WriteFile(target, "old");
  const int reader = OpenRead(target);
  // Line ends are bytes like any other: no "\r" is added.
  const SaveResult saved = SaveAtomically(target, std::string_view("new\nlines\n"));
  ASSERT_TRUE(saved.ok()) << static_cast<int>(saved.step) << " " << saved.error;
  EXPECT_EQ(test::ReadFile(target), "new\nlines\n");
  // The open file is the old one, read to its end.
  EXPECT_EQ(ReadAll(reader), "old");
  fileops::Close(reader);
  EXPECT_EQ(Entries(), std::vector<std::string>{"config.xml"});
}

TEST_F(WindowsFiles, AHeldLockPassesToEachNewFileSaveAfterSave) {
  // As an emulated chip saves its image after every write: the image stays
  // open and locked by the chip, and each save must replace it all the same.
  const std::string image = Path("chip.bin");
  test::WriteFile(image, "0");
  int held = OpenRead(image);
  ASSERT_EQ(fileops::LockExclusive(held), 0);
  for (const char* content : {"1", "22", "333"}) {
    SCOPED_TRACE(content);
    SaveOptions options;
    options.heldLock = &held;
    const SaveResult saved = SaveAtomically(image, std::string_view(content), options);
    ASSERT_TRUE(saved.ok()) << static_cast<int>(saved.step) << " " << saved.error;
    EXPECT_EQ(test::ReadFile(image), content);
    EXPECT_TRUE(fileops::HeldExclusively(image));
    fileops::FileId ours, there;
    ASSERT_EQ(fileops::IdOf(held, &ours), 0);
    ASSERT_EQ(fileops::IdAt(image, &there), 0);
    EXPECT_EQ(ours, there);
    EXPECT_EQ(Entries(), std::vector<std::string>{"chip.bin"});
  }
  fileops::Close(held);
  EXPECT_FALSE(fileops::HeldExclusively(image));
}

TEST_F(WindowsFiles, AFileHeldWithoutLeaveToReplaceItIsLeftAsItIs) {
  // A program that opened the file without FILE_SHARE_DELETE, and a
  // read-only file: the save fails at the rename, and the file and the
  // folder are as they were.
  const std::string busy = Path("busy.xml");
  test::WriteFile(busy, "kept");
  const HANDLE handle = CreateFileA(busy.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  SaveResult saved = SaveAtomically(busy, std::string_view("new"));
  EXPECT_EQ(saved.step, SaveStep::Rename);
  CloseHandle(handle);
  EXPECT_EQ(test::ReadFile(busy), "kept");

  const std::string readOnly = Path("read-only.xml");
  test::WriteFile(readOnly, "kept");
  ASSERT_TRUE(SetFileAttributesA(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
  saved = SaveAtomically(readOnly, std::string_view("new"));
  EXPECT_EQ(saved.step, SaveStep::Rename);
  EXPECT_EQ(saved.error, EACCES);
  EXPECT_EQ(test::ReadFile(readOnly), "kept");
  SetFileAttributesA(readOnly.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(Entries().size(), 2u);
}

TEST_F(WindowsFiles, WithoutReplaceOnlyANewFileIsMade) {
  SaveOptions options;
  options.replace = false;
  const std::string fresh = Path("fresh.xml");
  ASSERT_TRUE(SaveAtomically(fresh, std::string_view("made"), options).ok());
  EXPECT_EQ(test::ReadFile(fresh), "made");
  const SaveResult again = SaveAtomically(fresh, std::string_view("other"), options);
  EXPECT_EQ(again.step, SaveStep::Exists);
  EXPECT_EQ(test::ReadFile(fresh), "made");
  EXPECT_EQ(Entries(), std::vector<std::string>{"fresh.xml"});
}

}  // namespace
}  // namespace qt70

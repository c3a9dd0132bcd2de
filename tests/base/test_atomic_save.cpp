// The one save: where it lands (links followed, special files refused, a
// locked file left alone) and the save itself (whole or not at all, mode and
// owner kept, a new file made only where nothing is, a held lock handed on).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/atomic_save.h"

namespace qt70 {
namespace {

namespace fs = std::filesystem;

// Each test gets its own new folder under /tmp, made in SetUp and removed with all it holds in
// TearDown, so Entries() can show that a save left no temporary file behind.
class AtomicSave : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the pattern must be a writable array; dir takes
    // the made name only after the assert passes.
    char pattern[] = "/tmp/qt70-save-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir, ec);
  }

  std::string Path(const std::string& name) const { return dir + "/" + name; }
  static void Write(const std::string& path, const std::string& text) {
    // Binary mode writes the text byte for byte and truncates any old content; the unnamed stream
    // closes at the end of the statement, so the file is complete before the next line runs.
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Names are sorted so comparisons with an expected list do not depend on directory order; hidden
  // names such as a leftover ".file.tmp..." are listed too.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The mask can only be read by setting it, so it is set to 0 and put back at once; with a mask
  // of 022, a new file's expected mode is 0666 & ~022 = 0644.
  static mode_t Umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }

  std::string dir;
};

TEST(FolderOf, NamesTheFolderOfAPath) {
  // A bare name lies in ".", a name just under the root in "/", and any other path's folder is
  // everything before its last slash.
  EXPECT_EQ(FolderOf("file"), ".");
  EXPECT_EQ(FolderOf("/file"), "/");
  EXPECT_EQ(FolderOf("/a/b/file"), "/a/b");
  EXPECT_EQ(FolderOf("a/file"), "a");
}

TEST_F(AtomicSave, TargetsFollowLinksAndRefuseSpecialFiles) {
  Write(Path("real"), "x");
  ASSERT_EQ(::symlink("real", Path("link").c_str()), 0);
  ASSERT_EQ(::symlink("link", Path("link2").c_str()), 0);
  ASSERT_EQ(::symlink("missing", Path("dangling").c_str()), 0);
  // An absolute link to itself can never resolve, which gives the "too many levels" refusal below.
  ASSERT_EQ(::symlink(Path("loop").c_str(), Path("loop").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("/dev/null", Path("null").c_str()), 0);

  std::string problem;
  EXPECT_EQ(ResolveSaveTarget(Path("real"), &problem), Path("real"));
  EXPECT_EQ(ResolveSaveTarget(Path("new"), &problem), Path("new"));
  // link2 points to link, which points to real: both hops are followed to the real file.
  EXPECT_EQ(ResolveSaveTarget(Path("link2"), &problem), Path("real"));
  // A dangling link resolves to the name it points at, taken beside the link, so a save there
  // would make "missing".
  EXPECT_EQ(ResolveSaveTarget(Path("dangling"), &problem), Path("missing"));
  const struct {
    std::string name, problem;
  } refused[] = {
      {"fifo", Path("fifo") + " is a FIFO; it was not replaced"},
      {"folder", Path("folder") + " is a folder; it was not replaced"},
      {"null", "/dev/null is a character device; it was not replaced"},
      {"loop", Path("loop") + ": too many levels of symbolic links; it was not replaced"},
      {"", "no file name given"},
  };
  for (const auto& r : refused) {
    problem.clear();
    // The empty case passes "" itself, since Path("") would be the folder name plus a slash.
    EXPECT_EQ(ResolveSaveTarget(r.name.empty() ? "" : Path(r.name), &problem), "") << r.name;
    EXPECT_EQ(problem, r.problem);
  }

  // Names are written with their control characters escaped.
  ASSERT_EQ(::mkfifo(Path("a\x1b[2Jb").c_str(), 0600), 0);
  // The escape byte in the FIFO's name appears as "\e" in the problem text.
  EXPECT_EQ(ResolveSaveTarget(Path("a\x1b[2Jb"), &problem), "");
  EXPECT_EQ(problem, Path("a\\e[2Jb") + " is a FIFO; it was not replaced");
}

TEST_F(AtomicSave, ALockedTargetIsTold) {
  const std::string target = Path("image.bin");
  Write(target, "x");
  std::string problem;
  // Neither an unlocked file nor a missing one counts as locked, and neither sets a problem.
  EXPECT_FALSE(SaveTargetLocked(target, &problem));
  EXPECT_FALSE(SaveTargetLocked(Path("missing"), &problem));
  EXPECT_EQ(problem, "");
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // An exclusive flock on a separate descriptor stands for another program holding the file.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(SaveTargetLocked(target, &problem));
  EXPECT_EQ(problem, target +
                         " is locked by a program that holds it open (the image file of an "
                         "emulated chip); it was not replaced");
  ::close(fd);
  // Closing the descriptor releases the flock, so the target is free again.
  EXPECT_FALSE(SaveTargetLocked(target, &problem));
}

TEST_F(AtomicSave, ReplacesTheWholeFileAndKeepsItsModeAndOwner) {
  const std::string target = Path("file");
  Write(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // Only root may give the file another owner, so the owner part runs only as root.
  const bool root_user = ::geteuid() == 0;
  if (root_user) {
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  }

  const SaveResult saved = SaveAtomically(target, std::string_view("new content"));
  ASSERT_TRUE(saved.ok()) << saved.error;
  EXPECT_EQ(Read(target), "new content");
  EXPECT_EQ(Entries(), std::vector<std::string>{"file"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // 07777 keeps the permission bits along with setuid, setgid and sticky, dropping the file type.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root_user) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  // The temporary file was made beside the target.
  EXPECT_EQ(saved.temporary.rfind(dir + "/.file.tmp", 0), 0u) << saved.temporary;
}

TEST_F(AtomicSave, ANewFileGetsTheModeOfANewFileOrTheOneAskedFor) {
  ASSERT_TRUE(SaveAtomically(Path("plain"), std::string_view("a")).ok());
  SaveOptions options;
  options.newFileMode = 0600;
  ASSERT_TRUE(SaveAtomically(Path("private"), std::string_view("b"), options).ok());
  struct stat st {};
  ASSERT_EQ(::stat(Path("plain").c_str(), &st), 0);
  // Without newFileMode a new file gets 0666 less the umask; with it, exactly the mode asked for.
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~Umask());
  ASSERT_EQ(::stat(Path("private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Read(Path("plain")), "a");
  EXPECT_EQ(Read(Path("private")), "b");
}

TEST_F(AtomicSave, WithoutReplaceOnlyANewFileIsMade) {
  SaveOptions options;
  options.replace = false;
  ASSERT_TRUE(SaveAtomically(Path("new"), std::string_view("first"), options).ok());
  const SaveResult again = SaveAtomically(Path("new"), std::string_view("second"), options);
  // With replace off, a second save to an existing name stops at Exists with EEXIST and keeps the
  // first content.
  EXPECT_EQ(again.step, SaveStep::Exists);
  EXPECT_EQ(again.error, EEXIST);
  EXPECT_EQ(Read(Path("new")), "first");
  EXPECT_EQ(Entries(), std::vector<std::string>{"new"});
}

TEST_F(AtomicSave, ContentThatFailsLeavesTheOldFileAndNoTemporaryOne) {
  const std::string target = Path("file");
  Write(target, "old");
  // The writer writes part of the content, then fails with errno set; the result carries that
  // errno, the old file stays and the partial temporary file is removed.
  const SaveResult failed = SaveAtomically(target, [](SaveWriter& writer) {
    writer.Write("partial", 7);
    errno = ENOSPC;
    return false;
  });
  EXPECT_EQ(failed.step, SaveStep::Content);
  EXPECT_EQ(failed.error, ENOSPC);
  EXPECT_EQ(Read(target), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"file"});

  // A missing folder fails before any content, when the temporary file is made.
  const SaveResult nowhere = SaveAtomically(Path("missing/file"), std::string_view("x"));
  EXPECT_EQ(nowhere.step, SaveStep::CreateTemp);
  EXPECT_EQ(nowhere.error, ENOENT);
}

TEST_F(AtomicSave, AFileSizeLimitFailsTheWrite) {
  const std::string target = Path("file");
  Write(target, "old");
  // SIGXFSZ is ignored so that passing the 10-byte limit with 100 bytes makes the write fail with
  // EFBIG instead of ending the process; the limit and the handler are restored before the checks.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  struct rlimit limit {}, savedLimit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &savedLimit), 0);
  limit = savedLimit;
  limit.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const SaveResult failed = SaveAtomically(target, std::string(100, 'x'));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &savedLimit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &saved, nullptr), 0);

  EXPECT_EQ(failed.step, SaveStep::Content);
  EXPECT_EQ(failed.error, EFBIG);
  EXPECT_EQ(Read(target), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"file"});
}

TEST_F(AtomicSave, ARecheckRefusesATargetThatChangedWhileItWasWritten) {
  const std::string target = Path("file");
  Write(target, "old");
  SaveOptions options;
  options.recheckTarget = true;

  // Locked by someone while the new content was written.
  int locker = -1;
  // With recheckTarget, the target is checked again after the content is written; here the writer
  // locks the target meanwhile.
  SaveResult saved = SaveAtomically(
      target,
      [&](SaveWriter& writer) {
        locker = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        ::flock(locker, LOCK_EX | LOCK_NB);
        return writer.Write("new", 3);
      },
      options);
  ::close(locker);
  EXPECT_EQ(saved.step, SaveStep::Changed);
  EXPECT_NE(saved.problem.find(" is locked by a program"), std::string::npos) << saved.problem;
  EXPECT_EQ(Read(target), "old");

  // Made a FIFO.
  saved = SaveAtomically(
      target,
      [&](SaveWriter& writer) {
        ::unlink(target.c_str());
        ::mkfifo(target.c_str(), 0600);
        return writer.Write("new", 3);
      },
      options);
  EXPECT_EQ(saved.step, SaveStep::Changed);
  EXPECT_EQ(saved.problem, target + " is a FIFO; it was not replaced");
  // The temporary file is gone and only the FIFO remains at the name, as lstat confirms.
  EXPECT_EQ(Entries(), std::vector<std::string>{"file"});
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// heldLock points at the caller's locked descriptor; a save swaps it for a descriptor on the new
// file, which keeps the lock.
TEST_F(AtomicSave, AHeldLockIsHandedToTheNewFile) {
  const std::string target = Path("image.bin");
  Write(target, "old");
  int held = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  SaveOptions options;
  options.heldLock = &held;

  const int before = held;
  ASSERT_TRUE(SaveAtomically(target, std::string_view("new"), options).ok());
  EXPECT_EQ(Read(target), "new");
  // The descriptor number changed, and the inode check below shows it refers to the file now at
  // the target.
  EXPECT_NE(held, before);
  // The file at the target is the one held, and it is locked.
  struct stat a {}, b {};
  ASSERT_EQ(::fstat(held, &a), 0);
  ASSERT_EQ(::stat(target.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  std::string problem;
  EXPECT_TRUE(SaveTargetLocked(target, &problem));

  // Replaced by someone who ignores the lock: not overwritten.
  Write(Path("other"), "theirs");
  // A rename that bypasses the lock puts another file at the target; the save sees it is not the
  // held file, stops at Replaced and leaves their content.
  ASSERT_EQ(::rename(Path("other").c_str(), target.c_str()), 0);
  SaveResult saved = SaveAtomically(target, std::string_view("mine"), options);
  EXPECT_EQ(saved.step, SaveStep::Replaced);
  EXPECT_EQ(Read(target), "theirs");

  // Removed: not made again.
  ASSERT_EQ(::unlink(target.c_str()), 0);
  // Once the held file is removed, the save stops at Gone with ENOENT and makes no file.
  saved = SaveAtomically(target, std::string_view("mine"), options);
  EXPECT_EQ(saved.step, SaveStep::Gone);
  EXPECT_EQ(saved.error, ENOENT);
  EXPECT_TRUE(Entries().empty());
  ::close(held);
}

}  // namespace
}  // namespace qt70

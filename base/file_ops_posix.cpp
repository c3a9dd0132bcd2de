// base/file_ops.h on POSIX: lstat, readlink, flock, fstat/stat identities,
// mkostemp and mkdtemp, mkdir, fchown/fchmod, fsync, rename, link.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "file_ops.h"

namespace qt70::fileops {

namespace {

EntryKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISLNK(mode)) return EntryKind::Link;
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISFIFO(mode)) return EntryKind::Fifo;
  if (S_ISCHR(mode)) return EntryKind::CharDevice;
  if (S_ISBLK(mode)) return EntryKind::BlockDevice;
  if (S_ISSOCK(mode)) return EntryKind::Socket;
  return EntryKind::Other;
}

FileId IdOfStat(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void Describe(const struct stat& st, Entry* entry) {
  entry->kind = KindOf(st.st_mode);
  entry->size = static_cast<uint64_t>(st.st_size);
  // Writable when any of the owner, group or other write bits is set, whoever this process is.
  entry->writable = (st.st_mode & 0222) != 0;
}

}  // namespace

int Inspect(const std::string& path, Entry* entry, bool followLinks) {
  struct stat st {};
  // lstat describes a link itself and stat describes what it leads to; on failure either way,
  // errno is returned.
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
  Describe(st, entry);
  return 0;
}

bool IsPathSeparator(char c) { return c == '/'; }

char PathSeparator() { return '/'; }

size_t RootLength(const std::string& path) { return !path.empty() && path[0] == '/' ? 1 : 0; }

int ReadLink(const std::string& path, uint64_t sizeHint, std::string* text) {
  // The size given is the link's length on most file systems, 0 on some:
  // the buffer grows until the whole link fits.
  std::string link(std::max<size_t>(static_cast<size_t>(sizeHint), 255) + 1, '\0');
  ssize_t n;
  // readlink neither adds a NUL nor tells of truncation, so a result that fills the buffer may be
  // cut off. The buffer then doubles and the read repeats until the text fits or the buffer
  // reaches 1 MiB. With a hint of 0 the buffer grows 256, 512 and so on up to 1048576.
  while ((n = ::readlink(path.c_str(), link.data(), link.size())) >= 0 &&
         static_cast<size_t>(n) >= link.size() && link.size() < (1u << 20))
    link.resize(link.size() * 2);
  if (n < 0) return errno;
  // Still full at 1 MiB: the text may be longer than the buffer, so none of it is returned.
  if (static_cast<size_t>(n) >= link.size()) return kLinkTooLong;
  link.resize(static_cast<size_t>(n));
  *text = std::move(link);
  return 0;
}

bool HeldExclusively(const std::string& path) {
  // O_NONBLOCK: a FIFO put in its place since it was resolved must not
  // block the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  // A shared lock is refused only while someone holds an exclusive one; our
  // own is gone with the descriptor.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// LOCK_NB makes a lock held by another open file fail at once with EWOULDBLOCK, instead of
// waiting.
int LockExclusive(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }

int IdOf(int fd, FileId* id) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  *id = IdOfStat(st);
  return 0;
}

// stat follows links, so a link at the target gives the identity of the file it leads to, which
// SaveAtomically compares with the held file's.
int IdAt(const std::string& path, FileId* id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  *id = IdOfStat(st);
  return 0;
}

// mkostemp rewrites the trailing XXXXXX in place in the string's own buffer and creates the file
// with mode 0600; O_CLOEXEC keeps it from child programs.
int CreateUniqueFile(std::string* pattern, int* fd) {
  *fd = ::mkostemp(pattern->data(), O_CLOEXEC);
  return *fd < 0 ? errno : 0;
}

bool TakeModeAndOwner(int fd, const std::string& path) {
  struct stat old {};
  if (::stat(path.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return false;
  // (Giving the file to another owner fails unless we may; it stays ours then.)
  if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
    [[maybe_unused]] const int given = ::fchown(fd, old.st_uid, old.st_gid);
  }
  ::fchmod(fd, old.st_mode & 0777);
  return true;
}

void SetNewFileMode(int fd, std::optional<unsigned> mode) {
  if (!mode) {
    // The umask can be read only by setting it, so it is set to 0 and put back at once. With umask
    // 022 the mode is 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd, static_cast<mode_t>(*mode));
}

int OpenToRead(const std::string& path, int* fd) {
  *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  return *fd < 0 ? errno : 0;
}

int InspectOpen(int fd, Entry* entry) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  Describe(st, entry);
  return 0;
}

int ReadSome(int fd, char* data, size_t size, size_t* got) {
  ssize_t n;
  do {
    n = ::read(fd, data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  *got = static_cast<size_t>(n);
  return 0;
}

int CreateUniqueFolder(std::string* pattern) {
  return ::mkdtemp(pattern->data()) == nullptr ? errno : 0;
}

std::string TemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // A relative or empty $TMPDIR is passed over in favour of /tmp.
  return tmp && *tmp == '/' ? tmp : "/tmp";
}

namespace {

// An XDG base folder: $`variable` when it is an absolute path, else
// $HOME/`underHome`.
std::string XdgBaseFolder(const char* variable, const char* underHome) {
  const char* xdg = std::getenv(variable);
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  // Without $HOME, or with an empty one, the folder is relative to the current folder, e.g.
  // ./.local/share.
  return std::string(home && home[0] ? home : ".") + "/" + underHome;
}

}  // namespace

std::string UserDataFolder() { return XdgBaseFolder("XDG_DATA_HOME", ".local/share"); }

std::string UserStateFolder() { return XdgBaseFolder("XDG_STATE_HOME", ".local/state"); }

std::string UserDataFolderText() { return "$XDG_DATA_HOME"; }

std::string VariableText(const std::string& name) { return "$" + name; }

int MakeFolder(const std::string& path, unsigned mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int CreateNewFile(const std::string& path, int* fd) {
  *fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  return *fd < 0 ? errno : 0;
}

int OpenToLock(const std::string& path, int* fd) {
  *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  return *fd < 0 ? errno : 0;
}

int WriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that takes no bytes would loop forever, so it ends as EIO.
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int Sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int Close(int fd) { return ::close(fd) == 0 ? 0 : errno; }

int Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int Link(const std::string& from, const std::string& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int Remove(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

void SyncFolder(const std::string& folder) {
  // fsync on the opened folder makes its entries, and so a rename or link in it, durable. A folder
  // that cannot be opened is skipped.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace qt70::fileops

// The file system operations that a save and an image file's lock need and
// that each operating system does its own way: what stands at a path, links,
// advisory locks, a file's identity, temporary files, syncing, renaming.
// file_ops_posix.cpp implements them on POSIX; a port adds its own file
// beside it (file_ops_win32.cpp) and base/CMakeLists.txt builds the one that
// fits. What is built from them (base/atomic_save.cpp) stays the same.
//
// Files are open file descriptors (POSIX ones, or the C runtime's on
// Windows, always in binary mode). Every call that can fail returns 0 or the
// error number (errno's values, told with std::strerror; on Windows the
// system's errors are given as the nearest errno value); none of them throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qt70::fileops {

// What stands at a path, the path itself when it is a link.
enum class EntryKind { Regular, Link, Folder, Fifo, CharDevice, BlockDevice, Socket, Other };

struct Entry {
  EntryKind kind = EntryKind::Other;
  uint64_t size = 0;  // for a link: the length of its text (0 on some file systems)
  // A write permission bit is set (POSIX); the file is not read-only (Windows).
  bool writable = true;
};

// What stands at `path`, a link not followed (or, with `followLinks`, what
// the link leads to). ENOENT when nothing does.
int Inspect(const std::string& path, Entry* entry, bool followLinks = false);

// Paths. On POSIX '/' separates the names in a path; on Windows '\' and '/'
// both do, and a path may start with a drive ("C:\" or "C:") or a share
// ("\\server\share\"). (Joining and splitting, the same on every system,
// is base/paths.h.)
bool IsPathSeparator(char c);
// The separator this system writes: '/' or '\'.
char PathSeparator();
// The length of the root that `path` starts with: 1 for "/" (on Windows
// also for "\"), on Windows 3 for "C:\", 2 for "C:" and the whole
// "\\server\share\" of a share; 0 for a path relative to the current folder.
size_t RootLength(const std::string& path);

// Returned by ReadLink for a link whose text is longer than 1 MiB.
inline constexpr int kLinkTooLong = -1;
// The text of the link `path` (where it points, as written). `sizeHint` is
// its length as Inspect gave it. On Windows: the path the link finally leads
// to, every hop followed, as a full path (ENOENT when it leads nowhere).
int ReadLink(const std::string& path, uint64_t sizeHint, std::string* text);

// True when the file at `path` is held with an exclusive advisory lock by an
// open file of any process, this one included. A file that cannot be opened
// for the check (nothing there, no permission) is not held. Never blocks,
// also not on a FIFO.
bool HeldExclusively(const std::string& path);

// Takes an exclusive advisory lock on the open file `fd` without waiting:
// 0, EWOULDBLOCK when another open file holds a lock on it, or the error.
// (On Windows the lock is one byte far beyond any file's end, which every
// open of this tool asks for: the file's content stays readable and
// writable to all, as with flock.) It goes with the descriptor's Close.
int LockExclusive(int fd);

// A file's identity: the same for two names (or open files) of one file.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};
// The identity of the open file `fd`.
int IdOf(int fd, FileId* id);
// The identity of the file at `path`, links followed.
int IdAt(const std::string& path, FileId* id);

// Creates and opens a new file, readable and writable by its owner only,
// from `pattern`, a path that ends in "XXXXXX": those characters are
// replaced to make a name that is not taken, and `pattern` holds it after.
// The descriptor is not inherited by programs this one starts.
int CreateUniqueFile(std::string* pattern, int* fd);

// Gives the open file `fd` the permission bits of the regular file at
// `path` (links followed) and, where this process may, its owner and group.
// False, with nothing changed, when there is no regular file at `path`.
// (On Windows a new file has the permissions its folder hands down, and
// these two change nothing.)
bool TakeModeAndOwner(int fd, const std::string& path);
// Gives the open file `fd` the permission bits `mode`, or, without one,
// those a new file gets (0666 less the umask).
void SetNewFileMode(int fd, std::optional<unsigned> mode);

// Opens `path` for reading without waiting (a FIFO without a writer does not
// block the open); the descriptor is not inherited by programs this one
// starts. A folder opens too, for InspectOpen to tell. On Windows other
// programs may go on reading, writing, renaming and removing the file while
// it is open, as on POSIX.
int OpenToRead(const std::string& path, int* fd);
// What the open file `fd` is, as Inspect tells it of a path.
int InspectOpen(int fd, Entry* entry);
// Reads up to `size` bytes into `data`; `*got` is 0 at the end of the file.
int ReadSome(int fd, char* data, size_t size, size_t* got);

// Creates a new folder, private to its owner where the system allows, from
// `pattern`, a path that ends in "XXXXXX" (replaced as by CreateUniqueFile).
int CreateUniqueFolder(std::string* pattern);
// The folder for temporary files: $TMPDIR when it is an absolute path, else
// /tmp; on Windows the user's temporary folder (GetTempPath).
std::string TemporaryFolder();
// The folder for the user's own data files: $XDG_DATA_HOME when it is an
// absolute path, else $HOME/.local/share; on Windows %LOCALAPPDATA%.
std::string UserDataFolder();
// The folder for the user's state that outlives a run but is no document
// (records waiting for their store): $XDG_STATE_HOME when it is an absolute
// path, else $HOME/.local/state; on Windows %LOCALAPPDATA% as well.
std::string UserStateFolder();
// How help texts name that folder ("$XDG_DATA_HOME", "%LOCALAPPDATA%") and
// an environment variable ("$NAME", "%NAME%").
std::string UserDataFolderText();
std::string VariableText(const std::string& name);

// Makes the folder `path` (its parent must exist) with the permission bits
// `mode` less the umask (on Windows the permissions its parent hands down):
// 0, EEXIST when something is there already, or the error.
int MakeFolder(const std::string& path, unsigned mode);
// Creates and opens the new file `path` to read and write, readable by all
// and writable by its owner (on Windows as its folder hands down): EEXIST
// when something is there already, a link included. Not inherited by
// programs this one starts.
int CreateNewFile(const std::string& path, int* fd);
// Opens the existing file `path` to take a lock on it (LockExclusive); a
// link at `path` is not followed (an error). Not inherited either.
int OpenToLock(const std::string& path, int* fd);

// Writes all of `size` bytes; a write that takes none fails with EIO.
int WriteAll(int fd, const char* data, size_t size);
// Makes the file's content durable (fsync).
int Sync(int fd);
// Closes `fd`; the error of a close that failed (it is closed all the same).
int Close(int fd);

// Renames `from` over `to`, which is replaced if it exists, in one step.
// On Windows a file at `to` that is open (by a program that lets others
// remove it, as every open of this tool does) is replaced too; where the
// system cannot do that in one step (before Windows 10 1809, on FAT, under
// wine) the file at `to` is first renamed aside in its folder, then `from`
// takes its name, then the old file is removed; a failure on the way puts
// the old file back. A read-only file at `to` is not replaced there (EACCES).
int Rename(const std::string& from, const std::string& to);
// Gives the file `from` the second name `to`: EEXIST when something is
// there already. (On Windows `from` is renamed to `to`, which is the same
// to a caller that removes the name `from` next.)
int Link(const std::string& from, const std::string& to);
// Removes the name `path`. (On Windows a file that is open goes once its
// last handle is closed, and cannot be opened meanwhile.)
int Remove(const std::string& path);
// Makes the entries of `folder` durable (a rename or link in it); best
// effort. (On Windows renames are written through when they are made.)
void SyncFolder(const std::string& folder);

}  // namespace qt70::fileops

// The file system operations that a save and an image file's lock need and
// that each operating system does its own way: what stands at a path, links,
// advisory locks, a file's identity, temporary files, syncing, renaming.
// file_ops_posix.cpp implements them on POSIX; a port adds its own file
// beside it (file_ops_win32.cpp) and base/CMakeLists.txt builds the one that
// fits. What is built from them (base/atomic_save.cpp) stays the same.
//
// Files are open file descriptors (POSIX ones, or the C runtime's on
// Windows). Every call that can fail returns 0 or the error number (errno's
// values, told with std::strerror); none of them throws.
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
};

// What stands at `path`, a link not followed. ENOENT when nothing does.
int Inspect(const std::string& path, Entry* entry);

// Returned by ReadLink for a link whose text is longer than 1 MiB.
inline constexpr int kLinkTooLong = -1;
// The text of the link `path` (where it points, as written). `sizeHint` is
// its length as Inspect gave it.
int ReadLink(const std::string& path, uint64_t sizeHint, std::string* text);

// True when the file at `path` is held with an exclusive advisory lock by an
// open file of any process, this one included. A file that cannot be opened
// for the check (nothing there, no permission) is not held. Never blocks,
// also not on a FIFO.
bool HeldExclusively(const std::string& path);

// Takes an exclusive advisory lock on the open file `fd` without waiting:
// 0, EWOULDBLOCK when another open file holds a lock on it, or the error.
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
bool TakeModeAndOwner(int fd, const std::string& path);
// Gives the open file `fd` the permission bits `mode`, or, without one,
// those a new file gets (0666 less the umask).
void SetNewFileMode(int fd, std::optional<unsigned> mode);

// Writes all of `size` bytes; a write that takes none fails with EIO.
int WriteAll(int fd, const char* data, size_t size);
// Makes the file's content durable (fsync).
int Sync(int fd);
// Closes `fd`; the error of a close that failed (it is closed all the same).
int Close(int fd);

// Renames `from` over `to`, which is replaced if it exists, in one step.
int Rename(const std::string& from, const std::string& to);
// Gives the file `from` the second name `to`: EEXIST when something is
// there already.
int Link(const std::string& from, const std::string& to);
// Removes the name `path`.
void Remove(const std::string& path);
// Makes the entries of `folder` durable (a rename or link in it); best
// effort.
void SyncFolder(const std::string& folder);

}  // namespace qt70::fileops

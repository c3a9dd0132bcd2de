// base/file_ops.h on Windows: CreateFileA handles behind the C runtime's
// descriptors (binary mode), GetFileType and GetFileInformationByHandle for
// what a path is and a file's identity (volume serial number and file
// index), LockFileEx on one byte far past any file's end as the advisory
// lock, FlushFileBuffers, CreateDirectoryA, and renames that replace a file even while it is
// open.
//
// Every open here lets others read, write, rename and remove the file
// (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE), as a POSIX
// descriptor does: an emulated chip keeps its image file open for as long
// as it runs, and its own saves rename a new file over that one.

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "file_ops.h"
#include "paths.h"
#include "random.h"

namespace qt70::fileops {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The byte that the advisory lock covers: far beyond the end of any file,
// so that the lock (which Windows enforces on the bytes it covers) keeps
// nobody from reading or writing the file itself.
constexpr DWORD kLockOffsetHigh = 0x40000000;

// The errno value nearest to a Windows error, for std::strerror.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_NETWORK_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
    case ERROR_PIPE_BUSY:
      return EBUSY;
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_PENDING:
      return EWOULDBLOCK;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    default:
      return EIO;
  }
}

int LastErrno() { return ErrnoOf(GetLastError()); }

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Opens `path` with `access`; `flags` adds to the attributes and flags.
HANDLE Open(const std::string& path, DWORD access, DWORD disposition, DWORD flags) {
  // Not inherited by the programs this one starts (no security attributes).
  return CreateFileA(path.c_str(), access, kShareAll, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

int IdOfHandle(HANDLE handle, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return LastErrno();
  id->device = info.dwVolumeSerialNumber;
  id->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return 0;
}

// The identity of each descriptor opened here, read when it was opened: an
// open file stays the same file, and a handle's volume is not always told
// right once the file was renamed (wine gives 0).
std::mutex g_idsMutex;
std::map<int, FileId> g_ids;

// A descriptor of the C runtime for `handle`, which it then owns.
int Adopt(HANDLE handle, int flags, int* fd) {
  FileId id;
  const bool known = GetFileType(handle) == FILE_TYPE_DISK && IdOfHandle(handle, &id) == 0;
  *fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
  if (*fd < 0) {
    CloseHandle(handle);
    return EMFILE;
  }
  std::lock_guard<std::mutex> lock(g_idsMutex);
  if (known) g_ids[*fd] = id;
  else g_ids.erase(*fd);
  return 0;
}

void Describe(HANDLE handle, Entry* entry, bool linkNotFollowed) {
  *entry = Entry{};
  switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR: entry->kind = EntryKind::CharDevice; return;
    case FILE_TYPE_PIPE: entry->kind = EntryKind::Fifo; return;
    case FILE_TYPE_DISK: break;
    default: entry->kind = EntryKind::Other; return;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    entry->kind = EntryKind::Other;
    return;
  }
  entry->writable = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
  if (linkNotFollowed && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
        tag.ReparseTag == IO_REPARSE_TAG_SYMLINK) {
      entry->kind = EntryKind::Link;
      return;
    }
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    entry->kind = EntryKind::Folder;
    return;
  }
  entry->kind = EntryKind::Regular;
  entry->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

// Replaces the "XXXXXX" at the end of `pattern` with random letters and digits.
int FillPattern(std::string* pattern) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr size_t kX = 6;
  if (pattern->size() < kX || pattern->compare(pattern->size() - kX, kX, "XXXXXX") != 0)
    return EINVAL;
  unsigned char bytes[kX];
  if (const int err = RandomBytes(bytes, sizeof bytes); err != 0) return err;
  for (size_t i = 0; i < kX; ++i)
    (*pattern)[pattern->size() - kX + i] = kLetters[bytes[i] % (sizeof kLetters - 1)];
  return 0;
}

// Tries names from `pattern` until `create` makes one that was not taken.
template <typename Create>
int CreateUnique(std::string* pattern, Create create) {
  const std::string original = *pattern;
  for (int tries = 0; tries < 100; ++tries) {
    *pattern = original;
    if (const int err = FillPattern(pattern); err != 0) return err;
    const DWORD error = create(*pattern);
    if (error == ERROR_SUCCESS) return 0;
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return ErrnoOf(error);
  }
  return EEXIST;
}

// The name as a wide string, for FILE_RENAME_INFO (the ANSI code page, as
// every *A call here reads a name).
std::wstring Wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// The rename that replaces an open file in one step (POSIX semantics, from
// Windows 10 1809 on NTFS), within one folder. ERROR_NOT_SUPPORTED when the
// system or the file system does not have it, or the folders differ.
DWORD RenameReplacingOpenFile(const std::string& from, const std::string& to) {
  // A bare name renames within the file's folder; a path would have to be
  // in the kernel's own form.
  if (FolderOf(from) != FolderOf(to)) return ERROR_NOT_SUPPORTED;
  const HANDLE source = Open(from, DELETE | SYNCHRONIZE, OPEN_EXISTING, 0);
  if (source == INVALID_HANDLE_VALUE) return GetLastError();
  const std::wstring name = Wide(BaseName(to));
  const size_t bytes = name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, name.data(), bytes);
  // FileRenameInfoEx (22): MinGW's headers name it only for a newer target.
  constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  const BOOL done =
      SetFileInformationByHandle(source, kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size()));
  const DWORD error = done ? ERROR_SUCCESS : GetLastError();
  CloseHandle(source);
  if (error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION ||
      error == ERROR_NOT_SUPPORTED || error == ERROR_CALL_NOT_IMPLEMENTED)
    return ERROR_NOT_SUPPORTED;
  return error;
}

}  // namespace

bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

char PathSeparator() { return '\\'; }

size_t RootLength(const std::string& path) {
  const size_t n = path.size();
  if (n >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1])) {
    // \\server\share\ (also \\?\C:\ and \\.\NAME): up to the separator
    // after the second name.
    size_t at = 2;
    for (int names = 0; names < 2 && at < n; ++names) {
      while (at < n && !IsPathSeparator(path[at])) ++at;
      if (at < n) ++at;
    }
    return at;
  }
  if (n >= 1 && IsPathSeparator(path[0])) return 1;
  const bool letter = n >= 2 && path[1] == ':' &&
                      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (!letter) return 0;
  return n >= 3 && IsPathSeparator(path[2]) ? 3 : 2;
}

int Inspect(const std::string& path, Entry* entry, bool followLinks) {
  // Attributes only: a device is not opened for reading or writing.
  const HANDLE handle =
      Open(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
           FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT));
  if (handle == INVALID_HANDLE_VALUE) return LastErrno();
  Describe(handle, entry, !followLinks);
  CloseHandle(handle);
  return 0;
}

int ReadLink(const std::string& path, uint64_t, std::string* text) {
  const HANDLE handle = Open(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) return LastErrno();
  std::string final(MAX_PATH, '\0');
  DWORD n = GetFinalPathNameByHandleA(handle, final.data(), static_cast<DWORD>(final.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n >= final.size() && n < (1u << 20)) {
    final.resize(n + 1);
    n = GetFinalPathNameByHandleA(handle, final.data(), static_cast<DWORD>(final.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  const int err = n == 0 ? LastErrno() : 0;
  CloseHandle(handle);
  if (err != 0) return err;
  if (n >= final.size()) return kLinkTooLong;
  final.resize(n);
  // "\\?\C:\dir\file" and "\\?\UNC\server\share\file" in the usual forms.
  if (final.rfind("\\\\?\\UNC\\", 0) == 0) final = "\\\\" + final.substr(8);
  else if (final.rfind("\\\\?\\", 0) == 0) final = final.substr(4);
  *text = std::move(final);
  return 0;
}

bool HeldExclusively(const std::string& path) {
  const HANDLE handle = Open(path, GENERIC_READ, OPEN_EXISTING, 0);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool held = false;
  if (GetFileType(handle) == FILE_TYPE_DISK) {
    // A shared lock is refused only while someone holds an exclusive one.
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (LockFileEx(handle, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      UnlockFileEx(handle, 0, 1, 0, &at);
    } else {
      held = GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING;
    }
  }
  CloseHandle(handle);
  return held;
}

int LockExclusive(int fd) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (LockFileEx(HandleOf(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    return 0;
  return LastErrno();
}

int IdOf(int fd, FileId* id) {
  {
    std::lock_guard<std::mutex> lock(g_idsMutex);
    if (const auto known = g_ids.find(fd); known != g_ids.end()) {
      *id = known->second;
      return 0;
    }
  }
  return IdOfHandle(HandleOf(fd), id);
}

int IdAt(const std::string& path, FileId* id) {
  const HANDLE handle = Open(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) return LastErrno();
  const int err = IdOfHandle(handle, id);
  CloseHandle(handle);
  return err;
}

int CreateUniqueFile(std::string* pattern, int* fd) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  const int err = CreateUnique(pattern, [&](const std::string& name) {
    // No DELETE access: as long as a handle has it, an open by any program
    // that does not let others remove the file (the C runtime's fopen)
    // fails. The rename opens a handle of its own for that.
    handle = Open(name, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, 0);
    return handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  });
  if (err != 0) return err;
  return Adopt(handle, 0, fd);
}

bool TakeModeAndOwner(int, const std::string&) { return false; }

void SetNewFileMode(int, std::optional<unsigned>) {}

int OpenToRead(const std::string& path, int* fd) {
  // FILE_FLAG_BACKUP_SEMANTICS: a folder opens too, to be told as one.
  const HANDLE handle = Open(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) return LastErrno();
  return Adopt(handle, _O_RDONLY, fd);
}

int InspectOpen(int fd, Entry* entry) {
  const HANDLE handle = HandleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return EBADF;
  Describe(handle, entry, false);
  return 0;
}

int ReadSome(int fd, char* data, size_t size, size_t* got) {
  DWORD n = 0;
  const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (!ReadFile(HandleOf(fd), data, want, &n, nullptr)) {
    const DWORD error = GetLastError();
    if (error != ERROR_HANDLE_EOF && error != ERROR_BROKEN_PIPE) return ErrnoOf(error);
    n = 0;
  }
  *got = n;
  return 0;
}

int CreateUniqueFolder(std::string* pattern) {
  return CreateUnique(pattern, [](const std::string& name) {
    return CreateDirectoryA(name.c_str(), nullptr) ? ERROR_SUCCESS : GetLastError();
  });
}

std::string TemporaryFolder() {
  char path[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof path, path);
  if (n == 0 || n > MAX_PATH) return ".";
  std::string folder(path, n);
  // "C:\Temp\" without its last separator, but a root stays whole.
  if (folder.size() > RootLength(folder) && IsPathSeparator(folder.back())) folder.pop_back();
  return folder;
}

std::string UserDataFolder() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local && RootLength(local) > 0) return local;
  const char* profile = std::getenv("USERPROFILE");
  if (profile && RootLength(profile) > 0) return std::string(profile) + "\\AppData\\Local";
  return ".";
}

// Windows keeps no separate place for state: it goes beside the data.
std::string UserStateFolder() { return UserDataFolder(); }

std::string UserDataFolderText() { return "%LOCALAPPDATA%"; }

std::string VariableText(const std::string& name) { return "%" + name + "%"; }

int MakeFolder(const std::string& path, unsigned) {
  return CreateDirectoryA(path.c_str(), nullptr) ? 0 : LastErrno();
}

int CreateNewFile(const std::string& path, int* fd) {
  // CREATE_NEW fails on any name that is taken, a link's too.
  const HANDLE handle =
      Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) return LastErrno();
  return Adopt(handle, 0, fd);
}

int OpenToLock(const std::string& path, int* fd) {
  const HANDLE handle = Open(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) return LastErrno();
  Entry entry;
  Describe(handle, &entry, true);
  if (entry.kind == EntryKind::Link) {
    CloseHandle(handle);
    return ELOOP;
  }
  return Adopt(handle, _O_RDONLY, fd);
}

int WriteAll(int fd, const char* data, size_t size) {
  const HANDLE handle = HandleOf(fd);
  while (size > 0) {
    const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD n = 0;
    if (!WriteFile(handle, data, want, &n, nullptr)) return LastErrno();
    if (n == 0) return EIO;
    data += n;
    size -= n;
  }
  return 0;
}

int Sync(int fd) { return FlushFileBuffers(HandleOf(fd)) ? 0 : LastErrno(); }

int Close(int fd) {
  // The lock goes now, not whenever the system gets round to it after the
  // handle is closed. (A descriptor without the lock: nothing to undo.)
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  UnlockFileEx(HandleOf(fd), 0, 1, 0, &at);
  {
    std::lock_guard<std::mutex> lock(g_idsMutex);
    g_ids.erase(fd);
  }
  return _close(fd) == 0 ? 0 : errno;
}

int Rename(const std::string& from, const std::string& to) {
  // A read-only file is not replaced, whatever the system would do (Windows
  // refuses, wine does not).
  Entry target;
  if (Inspect(to, &target) == 0 && target.kind == EntryKind::Regular && !target.writable)
    return EACCES;
  DWORD error = RenameReplacingOpenFile(from, to);
  if (error == ERROR_SUCCESS) return 0;
  if (error != ERROR_NOT_SUPPORTED) return ErrnoOf(error);

  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  error = GetLastError();
  // Refused because the file at `to` is open: it moves aside (which an open
  // file that lets others remove it allows), `from` takes the name, and the
  // old file goes once its last handle is closed. Nothing but a file is
  // replaced this way.
  if (error != ERROR_ACCESS_DENIED || Inspect(to, &target) != 0 ||
      target.kind != EntryKind::Regular)
    return ErrnoOf(error);
  std::string name = ".";  // (appended: see the temporary file's name in atomic_save.cpp)
  name += BaseName(to);
  name += ".oldXXXXXX";
  std::string aside = JoinPath(FolderOf(to), name);
  if (const int err = CreateUnique(&aside, [&](const std::string& name) {
        return MoveFileExA(to.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH) ? ERROR_SUCCESS
                                                                            : GetLastError();
      });
      err != 0)
    return ErrnoOf(error);
  if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    error = GetLastError();
    MoveFileExA(aside.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
    return ErrnoOf(error);
  }
  DeleteFileA(aside.c_str());
  return 0;
}

int Link(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : LastErrno();
}

int Remove(const std::string& path) { return DeleteFileA(path.c_str()) ? 0 : LastErrno(); }

void SyncFolder(const std::string&) {}

}  // namespace qt70::fileops

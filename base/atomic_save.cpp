#include "atomic_save.h"

#include <cerrno>
#include <cstring>

#include "escape.h"
#include "file_ops.h"

namespace qt70 {

namespace {

const char* KindOf(fileops::EntryKind kind) {
  using K = fileops::EntryKind;
  switch (kind) {
    case K::Folder: return "a folder";
    case K::Fifo: return "a FIFO";
    case K::CharDevice: return "a character device";
    case K::BlockDevice: return "a block device";
    case K::Socket: return "a socket";
    default: return "not a regular file";
  }
}

}  // namespace

std::string ResolveSaveTarget(const std::string& path, std::string* problem) {
  if (path.empty()) {
    *problem = "no file name given";
    return "";
  }
  std::string target = path;
  // The kernel gives up after 40 links; so do we, rather than loop.
  for (int hops = 0; hops <= 40; ++hops) {
    fileops::Entry entry;
    if (const int err = fileops::Inspect(target, &entry); err != 0) {
      if (err == ENOENT) return target;  // a new file, created by the save
      *problem = "cannot save " + EscapeControls(target) + ": " + std::strerror(err);
      return "";
    }
    if (entry.kind == fileops::EntryKind::Regular) return target;
    if (entry.kind != fileops::EntryKind::Link) {
      *problem = EscapeControls(target) + " is " + KindOf(entry.kind) + "; it was not replaced";
      return "";
    }
    std::string link;
    if (const int err = fileops::ReadLink(target, entry.size, &link); err != 0) {
      const std::string why =
          err == fileops::kLinkTooLong ? "" : std::string(": ") + std::strerror(err);
      *problem = "cannot read the link " + EscapeControls(target) + why;
      return "";
    }
    target = IsAbsolutePath(link) ? link : JoinPath(FolderOf(target), link);
  }
  *problem = EscapeControls(path) + ": too many levels of symbolic links; it was not replaced";
  return "";
}

bool SaveTargetLocked(const std::string& target, std::string* problem) {
  const bool locked = fileops::HeldExclusively(target);
  if (locked) {
    *problem = EscapeControls(target) +
               " is locked by a program that holds it open (the image file of an emulated "
               "chip); it was not replaced";
  }
  return locked;
}

bool SaveWriter::Write(const char* data, size_t size) {
  if (const int err = fileops::WriteAll(fd_, data, size); err != 0) {
    if (error_ == 0) error_ = err;
    errno = err;
    return false;
  }
  return true;
}

SaveResult SaveAtomically(const std::string& target, const SaveContent& content,
                          const SaveOptions& options) {
  SaveResult result;
  const std::string folder = FolderOf(target);
  // (Built by appending: GCC 12 at -O3 warns, wrongly, of overlapping
  // copies in a concatenation that starts with a literal.)
  std::string name = ".";
  name += BaseName(target);
  name += ".tmpXXXXXX";
  result.temporary = JoinPath(folder, name);
  int fd = -1;
  if (const int err = fileops::CreateUniqueFile(&result.temporary, &fd); err != 0) {
    result.step = SaveStep::CreateTemp;
    result.error = err;
    return result;
  }
  auto fail = [&](SaveStep step, int err) {
    if (fd >= 0) fileops::Close(fd);
    fileops::Remove(result.temporary);
    result.step = step;
    result.error = err;
    return result;
  };

  // The temporary file is private; a file that is replaced keeps its mode
  // (and, where we may set it, its owner); a new file gets the mode a new
  // file gets.
  if (!options.replace || !fileops::TakeModeAndOwner(fd, target))
    fileops::SetNewFileMode(fd, options.newFileMode);

  SaveWriter writer(fd);
  errno = 0;
  if (!content(writer)) return fail(SaveStep::Content, writer.error() ? writer.error() : errno);
  if (const int err = fileops::Sync(fd); err != 0) return fail(SaveStep::Sync, err);

  if (options.heldLock != nullptr) {
    if (const int err = fileops::LockExclusive(fd); err != 0) return fail(SaveStep::Lock, err);
    fileops::FileId held, now;
    if (const int err = fileops::IdOf(*options.heldLock, &held); err != 0)
      return fail(SaveStep::CheckHeld, err);
    if (const int err = fileops::IdAt(target, &now); err != 0)
      return fail(err == ENOENT ? SaveStep::Gone : SaveStep::CheckTarget, err);
    if (!(held == now)) return fail(SaveStep::Replaced, 0);
    if (const int err = fileops::Rename(result.temporary, target); err != 0)
      return fail(SaveStep::Rename, err);
    fileops::Close(*options.heldLock);  // the old file, now unlinked
    *options.heldLock = fd;
    fd = -1;
  } else {
    const int closed = fileops::Close(fd);
    fd = -1;
    if (closed != 0) return fail(SaveStep::Close, closed);
    if (options.recheckTarget) {
      // The target is looked at again just before it is replaced: it may
      // have become something else while the file was written.
      std::string problem;
      if (ResolveSaveTarget(target, &problem) != target || SaveTargetLocked(target, &problem)) {
        result.problem = problem;
        return fail(SaveStep::Changed, 0);
      }
    }
    if (options.replace) {
      if (const int err = fileops::Rename(result.temporary, target); err != 0)
        return fail(SaveStep::Rename, err);
    } else {
      if (const int err = fileops::Link(result.temporary, target); err != 0)
        return fail(err == EEXIST ? SaveStep::Exists : SaveStep::Create, err);
      fileops::Remove(result.temporary);
    }
  }
  // The rename itself reaches the disk with the folder (best effort: it
  // has happened).
  fileops::SyncFolder(folder);
  return result;
}

SaveResult SaveAtomically(const std::string& target, std::string_view bytes,
                          const SaveOptions& options) {
  return SaveAtomically(
      target, [bytes](SaveWriter& writer) { return writer.Write(bytes.data(), bytes.size()); },
      options);
}

}  // namespace qt70

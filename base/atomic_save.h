// The one way a file is saved: where the save lands (a link followed, a
// FIFO, device, socket or folder refused, a file an emulated chip holds
// locked left alone) and the save itself, through a temporary file beside
// the target that is written in full, synced and renamed over it, so that a
// reader or a crash sees either the old file or the whole new one. The
// configuration writer, the emulated chip's image file and the production
// job's files all save through it, each telling a failure in its own words.
//
// A write that passes a file-size limit (ulimit -f) fails with EFBIG like a
// full disk, provided that the program ignores SIGXFSZ (every program of
// the tool does: qt70otp, qt70chip, qt70otp-gui).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "paths.h"  // FolderOf, where a save's temporary file goes

namespace qt70 {

// Where a save to `path` must land. A symbolic link is followed (through
// every hop, relative links from the link's own folder) so that the file it
// points to is replaced and the link stays a link; a target that does not
// exist yet is created there. A FIFO, device, socket or folder is refused
// with a message that names it, e.g. "/dev/null is a character device; it
// was not replaced" (names are written with EscapeControls). Returns the
// target path, or "" with `problem` set.
std::string ResolveSaveTarget(const std::string& path, std::string* problem);

// True when the regular file `target` is held with an exclusive advisory
// lock (flock) by an open file of any process, this one included: the image
// file of an emulated chip, which a save must never replace. Sets `problem`
// ("NAME is locked by ...; it was not replaced"). A file that cannot be
// opened for the check is not judged here: the save itself reports it.
bool SaveTargetLocked(const std::string& target, std::string* problem);

// Where a save stopped. Every step but Done left the target as it was and
// removed the temporary file.
enum class SaveStep {
  Done,
  CreateTemp,   // the temporary file could not be created beside the target
  Content,      // the content could not be written (or not produced) in full
  Sync,         // the temporary file could not be synced
  Close,        // nor closed
  Lock,         // SaveOptions::heldLock: the temporary file could not be locked
  CheckHeld,    // heldLock: the held file's identity could not be read
  Gone,         // heldLock: nothing is at the target any more
  CheckTarget,  // heldLock: the target's identity could not be read
  Replaced,     // heldLock: the target is not the held file any more
  Changed,      // recheckTarget: the target became something else, or is locked
  Rename,       // the rename over the target failed
  Exists,       // replace off: something is at the target already
  Create,       // replace off: the target could not be created
};

struct SaveResult {
  SaveStep step = SaveStep::Done;
  // The error number (errno) of the step that failed; 0 when it has none
  // (Content that failed without one, Gone, Replaced, Changed).
  int error = 0;
  // The name of the temporary file, for a message (it is gone after a failure).
  std::string temporary;
  // Changed: why the target cannot be replaced now, as ResolveSaveTarget or
  // SaveTargetLocked tell it; "" when it only resolves to another file.
  std::string problem;

  bool ok() const { return step == SaveStep::Done; }
};

// Where the content goes: the open temporary file.
class SaveWriter {
 public:
  explicit SaveWriter(int fd) : fd_(fd) {}
  // Writes all of the bytes; false, with errno and error() set, when it could not.
  bool Write(const char* data, size_t size);
  // The error number of the first write that failed; 0 when none did.
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

// Writes the whole content through the writer; false when it could not
// (errno, as it is when it returns, is the save's error when no write failed).
using SaveContent = std::function<bool(SaveWriter& writer)>;

struct SaveOptions {
  // Replace what is at the target (the default); without, create the
  // target and fail (Exists) when something is there already.
  bool replace = true;
  // Just before the rename, resolve the target again and check it for an
  // exclusive lock (ResolveSaveTarget, SaveTargetLocked): a target that
  // changed meanwhile is not replaced (Changed). Not with heldLock.
  bool recheckTarget = false;
  // The open file at the target that this process holds with an exclusive
  // lock (an emulated chip's image), or nullptr. The new file is locked
  // before it is renamed over the target and takes *heldLock's place, and
  // the old one is closed after the rename, so that the file at the target
  // is locked at every moment. A target that is not *heldLock's file any
  // more (removed, or replaced by someone who ignores the lock) is not
  // overwritten (Gone, Replaced).
  int* heldLock = nullptr;
  // The mode of a new file; without one, that of any new file (0666 less
  // the umask). A replaced file keeps its permission bits and, where the
  // process may give it, its owner and group.
  std::optional<unsigned> newFileMode;
};

// Saves the content to `target`, a path as ResolveSaveTarget returned it.
SaveResult SaveAtomically(const std::string& target, const SaveContent& content,
                          const SaveOptions& options = {});
SaveResult SaveAtomically(const std::string& target, std::string_view bytes,
                          const SaveOptions& options = {});

}  // namespace qt70

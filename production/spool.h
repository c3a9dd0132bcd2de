// The spool: records and number ends that a run could not write to its
// store, kept on this machine until a qt70otp process opens that store to
// write (Store::Open stores them, see Store::ReplaySpool).
//
// One file per entry, in a folder per store under
// $XDG_STATE_HOME/qt70otp/spool/ (else ~/.local/state/qt70otp/spool/; on
// Windows %LOCALAPPDATA%\qt70otp\spool\, beside the default store); the
// folder's name is a hash of what names the store (a SQLite file's real
// path; a PostgreSQL server's host, port, database and user), never of its
// password, and no entry holds a password. An entry is saved atomically
// (base/atomic_save.h: a temporary file synced, then renamed into place),
// so that it is there whole or not at all; it carries the unique id under which
// its record is stored, so that storing it twice stores it once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "burn_record.h"
#include "store.h"

namespace qt70::prod {

struct SpoolEntry {
  std::string uid;    // the record's unique id (also the entry's file name)
  std::string store;  // the store as it may be shown (password hidden), for a person reading it
  int64_t written_ms = 0;
  // The number's reservation and the end its run gave it, when the run took one.
  std::optional<Reservation> reservation;
  std::optional<NumberEnd> end;
  // The run's record, when it leaves one.
  std::optional<BurnRecord> record;
};

// The spool's folder (not the folder of one store).
std::string SpoolFolder();
// The folder of the entries of the store at `location` (as ResolveStoreLocation gives it).
std::string SpoolFolderOf(const std::string& location);

// Writes `entry` for the store at `location`; returns the file's path.
// Throws StoreError (Unavailable) when it cannot be written whole.
std::string WriteSpoolEntry(const std::string& location, const SpoolEntry& entry);
// The entry files waiting for the store at `location`, oldest first.
std::vector<std::string> SpoolEntries(const std::string& location);
// Reads an entry file. Throws StoreError: BadInput when it is not an entry
// (the caller sets it aside), Unavailable when it cannot be read.
SpoolEntry ReadSpoolEntry(const std::string& path);
// Removes an entry that was stored.
void RemoveSpoolEntry(const std::string& path);
// Renames an entry that can never be stored to NAME.bad, so that it is
// kept for a person to look at and not tried again; returns the new name.
std::string SetAsideSpoolEntry(const std::string& path);

// For a process that keeps running while its store is away (the station):
// opens the store at `location` to write, which stores what waits in its
// spool, and returns what was done. Throws StoreError when the store
// cannot be opened (try again later).
SpoolReplay ReplaySpoolInto(const std::string& location);

// A new unique id: 32 lower-case hexadecimal digits from the system's
// random source.
std::string NewUniqueId();

}  // namespace qt70::prod

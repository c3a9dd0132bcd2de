// The production store: serial-number pools and the record of every burn,
// in a SQLite file (one machine) or a PostgreSQL database (a whole line),
// with the same schema and the same rules on both.
//
// A pool is a range of numbers first..last and a format; only the numbers
// that were ever issued have a row, so a range of millions costs nothing.
// A number is free until issued; an issue reserves it (durably, before the
// run sends its first request that can burn), and the reservation ends
// burnt, failed (never issued again) or released (issued again). A
// reservation names the lease of the connection that made it (see
// SqlLink): the next allocation, on any machine, marks failed the
// reservations whose lease it can take (their holder is gone); one whose
// lease cannot be checked stays reserved. Allocation is one transaction
// that holds the pool's lock, so no number is ever issued twice.
//
// Records and ends that could not be written when their run ended wait in
// a spool (spool.h); opening a store to write stores them first.
//
// A Store is one connection: use one per process (or thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/host_name.h"
#include "burn_record.h"
#include "sql_link.h"
#include "store_error.h"

namespace qt70::prod {

// The schema version this build writes; a store with a newer one is
// refused, an older one is brought up to it when it is opened to write.
// 2: records carry a unique id, reservations a lease (no process ids).
// 3: records carry a reason.
constexpr int kSchemaVersion = 3;

struct PoolDefinition {
  std::string name;    // printable ASCII, 1 to 64 characters
  std::string format;  // see SerialFormat
  uint64_t first = 0;
  uint64_t last = 0;
};

struct PoolStatus {
  std::string name;
  std::string format;
  uint64_t first = 0;
  uint64_t last = 0;
  // Every number of the pool is in exactly one of free, reserved, burnt and
  // failed. Released numbers are free: `released` counts those of the free
  // numbers that were issued once and given back.
  uint64_t free = 0;
  uint64_t reserved = 0;
  uint64_t burnt = 0;
  uint64_t failed = 0;
  uint64_t released = 0;
  // Of the reserved numbers: those whose holder is gone (their lease could
  // be taken: the next allocation marks them failed), and those whose
  // holder cannot be checked (no lease that the store can test, e.g. made
  // by an older qt70otp): these stay reserved, never issued, never failed.
  uint64_t reserved_abandoned = 0;
  uint64_t reserved_unchecked = 0;
  // The number the next allocation takes (the lowest released one, else the
  // lowest never issued), and its serial number; nothing when none is free.
  std::optional<uint64_t> next;
  std::string next_serial;
};

// A number issued to one holder. `token` tells this issue from any other
// issue of the same number, so that only its holder can end it; `lease`
// names the lease of the connection that made it.
struct Reservation {
  std::string pool;
  uint64_t number = 0;
  std::string serial;
  std::string token;
  std::string lease;
};

// How a reservation ended when its holder ended it.
struct NumberEnding {
  // The end the number has now: the one asked for, or the one it has
  // already (a number marked failed as abandoned stays failed unless it
  // was burnt: a burnt beats that mark). Nothing when the number is not
  // this holder's any more.
  std::optional<NumberEnd> end;
  // "" when the end is what the holder's run made it; else why not.
  std::string problem;
};

// The end of a run that took a number: its record and its number's end.
struct RunEnding {
  int64_t record_id = 0;
  NumberEnding number;
};

// What storing the spool of a store did.
struct SpoolReplay {
  unsigned stored = 0;   // entries stored and removed from the spool
  unsigned waiting = 0;  // entries left in the spool (the store failed on the way)
  std::vector<std::string> notes;  // what the operator should know, one line each
};

// Which records an export takes: all, or those of one serial number,
// those started at or after a time, or both.
struct RecordFilter {
  std::optional<std::string> serial;
  std::optional<int64_t> since_ms;
};

// The store a command uses: `db` when not empty, else $QT70OTP_DB when set
// and not empty, else DefaultStorePath().
std::string ResolveStoreLocation(const std::string& db);
// $XDG_DATA_HOME/qt70otp/production.sqlite3 (when XDG_DATA_HOME is an
// absolute path), else $HOME/.local/share/qt70otp/production.sqlite3; on
// Windows %LOCALAPPDATA%\qt70otp\production.sqlite3 (base/file_ops.h's
// UserDataFolder).
std::string DefaultStorePath();
// True for a PostgreSQL connection URI (postgresql:// or postgres://).
bool IsPostgresUri(const std::string& location);
// "" when `location` can name a store: a PostgreSQL URI, or else a SQLite
// file path. Otherwise why not, without repeating the location (it may
// hold a password): a URI of another scheme ("xyz://...") or a libpq
// connection string in keyword form ("host=... password=...").
std::string CheckStoreLocation(const std::string& location);

// The host name, for the default station name.
using qt70::HostName;

// A text from outside (a station name, a path) as both databases keep it:
// UTF-8 as it is, 8-bit text that is not UTF-8 read as ISO-8859-1.
std::string TextForStore(const std::string& text);

class Store {
 public:
  // Opens (and on first use creates) the store at `location`, a SQLite
  // file path or a PostgreSQL URI, to write; an empty location means the
  // store of ResolveStoreLocation, and the default file's folder is then
  // created when missing. A store of an older schema is brought up to
  // this one; what waits in the spool for it is stored. With `mustExist`, a
  // SQLite file that is not there is refused rather than created. A SQLite
  // file that is not a store is refused before anything in it changes.
  // Throws StoreError: BadLocation, NotAStore, Unavailable, or NewerSchema.
  static std::unique_ptr<Store> Open(const std::string& location, bool mustExist = false);
  // Opens an existing store only to read it: nothing in it changes, and it
  // can be a file or folder this process may not write. NotAStore when
  // there is no store there.
  static std::unique_ptr<Store> OpenReadOnly(const std::string& location);
  // The open of the verbs that only read: to write (Open, with mustExist)
  // when something waits in the spool for that store, so that it is stored
  // first; else OpenReadOnly. A store that cannot be written then is read
  // all the same, and SpoolReplayed says what still waits.
  static std::unique_ptr<Store> OpenForReading(const std::string& location);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The store's location as it may be shown (a URI's password hidden).
  const std::string& Location() const { return m_shown; }
  // The location as given (with its password), for a new connection.
  const std::string& Where() const { return m_where; }

  // What was done with the spool when the store was opened.
  const SpoolReplay& SpoolReplayed() const { return m_replayed; }
  // Stores what waits in the spool for this store, oldest first: each
  // entry's record (once: a record's unique id is stored with it) and its
  // number's end, in one transaction, then removes the entry.
  SpoolReplay ReplaySpool();

  // Creates a pool. BadInput for a name, format or range that breaks a
  // rule (the message says which), Exists when the name is taken.
  void CreatePool(const PoolDefinition& pool);
  // The counts of one pool; NotFound when there is none of that name.
  PoolStatus Status(const std::string& pool);
  // Every pool, by name.
  std::vector<PoolStatus> ListPools();

  // Issues the next free number of `pool` under this connection's lease,
  // to `station` (the name records show), after marking failed the
  // reservations whose holders are gone. The reservation is committed (and
  // on disk) when this returns. NotFound, Exhausted, BadInput (no station
  // name), or Unavailable (also when the store changes no row where it
  // must change one: a damaged index must not issue a number twice).
  Reservation Reserve(const std::string& pool, const std::string& station);
  // Ends a reservation (see NumberEnding); returns the end the number has.
  // NotHeld when it cannot be ended so (another holder's now, or ended
  // otherwise already).
  NumberEnd Finish(const Reservation& reservation, NumberEnd end);
  // The same, telling rather than throwing when the number cannot be ended so.
  NumberEnding FinishNumber(const Reservation& reservation, NumberEnd end);
  // Marks failed the reservations whose lease can be taken (their holders
  // are gone); returns how many. Reserve does this itself.
  unsigned ReapAbandoned();
  // Holds again the lease of `reservation`, made by an earlier connection
  // of this process that was lost (a server restart ends a session and its
  // lease): false when it cannot be taken (the reservation may be marked
  // failed as abandoned meanwhile; its burnt still beats that).
  bool AdoptLease(const Reservation& reservation);

  // Stores a record; returns its id. With a `uid` (unique id) the record is
  // stored once: again, it returns the id stored before. BadInput when
  // CheckRecord refuses it.
  int64_t AddRecord(const BurnRecord& record, const std::string& uid = "");
  // The end of a run that took a number: stores its record and ends the
  // reservation in one transaction (one durable commit, not two). The
  // record is stored even when the number cannot be ended as asked.
  RunEnding FinishWithRecord(const Reservation& reservation, NumberEnd end, const BurnRecord& record,
                             const std::string& uid = "");
  // Hands every record that passes `filter` to `each`, oldest first, one at
  // a time, so that an export of many records is never held whole.
  void ForEachRecord(const RecordFilter& filter, const std::function<void(const BurnRecord&)>& each);
  std::vector<BurnRecord> Records(const RecordFilter& filter);

  // An SQL expression over a row of qt70_records for the first line of its
  // reason: NULL when the record has none, or the store (opened read-only
  // as it is) is older than reasons. For ReadRows.
  std::string ReasonFirstLineSql() const;

  // Runs one statement that only reads the store's tables and hands each
  // row to `row` as it comes: for the reports over many records that are
  // aggregated in SQL (the line view). Parameters are $1, $2, ...
  void ReadRows(std::string_view sql, const std::vector<SqlValue>& params,
                const std::function<void(const SqlRow&)>& row);

 private:
  Store(std::unique_ptr<SqlLink> link, std::string where, std::string shown);
  static std::unique_ptr<Store> OpenLink(const std::string& where, bool write);
  void CheckSqliteIsAStore();
  void EnsureSchema();
  void ReadSchemaVersion();
  unsigned ReapAbandonedLocked(int64_t now_ms, std::vector<std::string>* taken);
  PoolStatus StatusOfRow(const std::vector<std::optional<std::string>>& row);
  void CountLeases(std::vector<PoolStatus>& pools);
  // The end of a reservation inside the caller's transaction, or outside any.
  NumberEnding EndReservation(const Reservation& reservation, NumberEnd end);
  int64_t InsertRecord(const BurnRecord& record, const std::string& uid);
  void Opened(const Reservation& reservation);
  void Closed(const Reservation& reservation);

  std::unique_ptr<SqlLink> m_link;
  std::string m_where;
  std::string m_shown;
  int m_version = kSchemaVersion;
  SpoolReplay m_replayed;
  std::vector<std::string> m_open;  // the tokens of this connection's open reservations
};

// A pool's status as one JSON object: name, format, first, last, free,
// reserved, reserved_abandoned, reserved_unchecked, burnt, failed,
// released, next (null when none) and next_serial.
nlohmann::json PoolStatusToJson(const PoolStatus& status);

// Writes the records that pass `filter` to `out` in `format`, one record at
// a time. Throws StoreError.
void ExportRecords(Store& store, const RecordFilter& filter, ExportFormat format, std::ostream& out);

}  // namespace qt70::prod

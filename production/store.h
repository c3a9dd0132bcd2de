// The production store: serial-number pools and the record of every burn,
// in a SQLite file (one machine) or a PostgreSQL database (a whole line),
// with the same schema and the same rules on both.
//
// A pool is a range of numbers first..last and a format; only the numbers
// that were ever issued have a row, so a range of millions costs nothing.
// A number is free until issued; an issue reserves it (durably, before the
// run sends its first request that can burn), and the reservation ends
// burnt, failed (never issued again) or released (issued again). The
// reservation of a process that died is found at the next allocation on the
// same machine and marked failed. Allocation is one transaction that holds
// the pool's lock, so no number is ever issued twice.
//
// A Store is one connection: use one per process (or thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "burn_record.h"
#include "holder.h"
#include "sql_link.h"
#include "store_error.h"

namespace qt70::prod {

// The schema version this build writes; a store with a newer one is refused.
constexpr int kSchemaVersion = 1;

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
  // The number the next allocation takes (the lowest released one, else the
  // lowest never issued), and its serial number; nothing when none is free.
  std::optional<uint64_t> next;
  std::string next_serial;
};

// A number issued to one holder. `token` tells this issue from any other
// issue of the same number, so that only its holder can end it.
struct Reservation {
  std::string pool;
  uint64_t number = 0;
  std::string serial;
  std::string token;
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

class Store {
 public:
  // Opens (and on first use creates) the store at `location`, a SQLite
  // file path or a PostgreSQL URI; an empty location means the store of
  // ResolveStoreLocation, and the default file's folder is then created
  // when missing. With `mustExist`, a SQLite file that is not there is
  // refused rather than created (for the verbs that only read: a mistyped
  // --db must not look like an empty store). Throws StoreError: Unavailable,
  // or NewerSchema.
  static std::unique_ptr<Store> Open(const std::string& location, bool mustExist = false);
  // Opens an existing store only to read it: nothing is ever written or
  // created. A SQLite file that is missing, or is not a qt70otp store, is
  // refused (Unavailable); it is opened read-only with its journal mode as
  // it is. On PostgreSQL the session's transactions are read-only, and a
  // database without the store's tables is refused. NewerSchema as Open.
  // The writing members then fail with Unavailable.
  static std::unique_ptr<Store> OpenReadOnly(const std::string& location);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The store's location as it may be shown (a URI's password hidden).
  const std::string& Location() const { return m_shown; }

  // Creates a pool. BadInput for a name, format or range that breaks a
  // rule (the message says which), Exists when the name is taken.
  void CreatePool(const PoolDefinition& pool);
  // The counts of one pool; NotFound when there is none of that name.
  PoolStatus Status(const std::string& pool);
  // Every pool, by name.
  std::vector<PoolStatus> ListPools();

  // Issues the next free number of `pool` to `holder` (normally
  // Holder::Current), after marking failed the reservations of this machine
  // whose holders are dead. The
  // reservation is committed (and on disk) when this returns. NotFound,
  // Exhausted, or Unavailable.
  Reservation Reserve(const std::string& pool, const Holder& holder);
  // Ends a reservation. NotHeld when it is no longer reserved under its token
  // (ended already, or marked failed as abandoned).
  void Finish(const Reservation& reservation, NumberEnd end);
  // Marks failed the reservations held on this machine by processes that
  // are dead (judged from this machine's boot id and /proc, whatever holder
  // a caller names); returns how many. Reserve does this itself.
  unsigned ReapDead();

  // Stores a record; returns its id. BadInput when CheckRecord refuses it.
  int64_t AddRecord(const BurnRecord& record);
  // The end of a run that took a number: stores its record and ends the
  // reservation in one transaction (one durable commit, not two). When the
  // reservation is no longer held the record is stored all the same and
  // NotHeld is thrown after the commit, its message giving the record's id.
  int64_t FinishWithRecord(const Reservation& reservation, NumberEnd end, const BurnRecord& record);
  // Hands every record that passes `filter` to `each`, oldest first, one at
  // a time, so that an export of many records is never held whole.
  void ForEachRecord(const RecordFilter& filter, const std::function<void(const BurnRecord&)>& each);
  std::vector<BurnRecord> Records(const RecordFilter& filter);

  // Runs one statement that only reads the store's tables and hands each
  // row to `row` as it comes: for the reports over many records that are
  // aggregated in SQL (the line view). Parameters are $1, $2, ...
  void ReadRows(std::string_view sql, const std::vector<SqlValue>& params,
                const std::function<void(const SqlRow&)>& row);

 private:
  Store(std::unique_ptr<SqlLink> link, std::string shown);
  void EnsureSchema();
  // Whether the store's tables are there; throws when its schema version is
  // one this build cannot use.
  bool SchemaPresent();
  void CheckSchemaVersion();
  unsigned ReapDeadLocked(int64_t now_ms);
  PoolStatus StatusOfRow(const std::vector<std::optional<std::string>>& row);
  // The end of a reservation inside the caller's transaction, or outside
  // any; returns "" or why it is not held.
  std::string EndReservation(const Reservation& reservation, NumberEnd end);
  int64_t InsertRecord(const BurnRecord& record);

  std::unique_ptr<SqlLink> m_link;
  std::string m_shown;
};

// A pool's status as one JSON object: name, format, first, last, free,
// reserved, burnt, failed, released, next (null when none) and next_serial.
nlohmann::json PoolStatusToJson(const PoolStatus& status);

// Writes the records that pass `filter` to `out` in `format`, one record at
// a time. Throws StoreError.
void ExportRecords(Store& store, const RecordFilter& filter, ExportFormat format, std::ostream& out);

}  // namespace qt70::prod

// The narrow link to a database that the store is written against: run one
// statement with parameters $1, $2, ... and get its rows as text. One
// implementation over SQLite, one over PostgreSQL (libpq).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qt70::prod {

enum class Dialect { Sqlite, Postgres };

// The PostgreSQL advisory lock key that serialises the creation and the
// migration of the schema by several stations at once; never a lease.
constexpr int64_t kPgSchemaLockKey = 7370011;

// A parameter: NULL, an integer or a text.
using SqlValue = std::variant<std::monostate, int64_t, std::string>;
// A row: one text per column, nothing for NULL.
using SqlRow = std::vector<std::optional<std::string>>;

// What a check of another connection's lease found (see SqlLink::CheckLease).
enum class LeaseCheck {
  Held,     // its holder holds it: the holder is alive
  Taken,    // this link took it: its holder is gone
  Unknown,  // it cannot be decided (no lease file, locks not supported, ...)
};

class SqlLink {
 public:
  virtual ~SqlLink() = default;
  virtual Dialect GetDialect() const = 0;
  // Runs one statement and returns its rows; throws StoreError on failure.
  std::vector<SqlRow> Exec(std::string_view sql, const std::vector<SqlValue>& params = {}) {
    std::vector<SqlRow> rows;
    ForEach(sql, params, [&rows](const SqlRow& row) { rows.push_back(row); });
    return rows;
  }
  // Runs one statement and hands each row to `row` as it comes, so that a
  // long result is never held whole.
  virtual void ForEach(std::string_view sql, const std::vector<SqlValue>& params,
                       const std::function<void(const SqlRow&)>& row) = 0;
  // Starts a transaction that takes the database's write lock at once
  // (SQLite: BEGIN IMMEDIATE; PostgreSQL: BEGIN, rows then locked FOR UPDATE).
  virtual void BeginWrite() = 0;
  virtual void Commit() = 0;
  // Ends an open transaction without its changes; never throws.
  virtual void Rollback() noexcept = 0;
  // Makes the database ready for the store's writes: SQLite switches the
  // file to its write-ahead log (a change to the file, made only once the
  // file is known to be a store or empty). PostgreSQL needs nothing.
  virtual void PrepareToWrite() {}

  // Leases: a reservation names the lease of the connection that made it,
  // and the lease is held for as long as that connection lives, so that
  // any other connection can tell a live holder from a gone one by trying
  // to take its lease. PostgreSQL: a session-level advisory lock;
  // SQLite: an exclusive lock (flock; LockFileEx on Windows) on a file of
  // its own in a folder beside the database file.
  //
  // This link's own lease, taken at the first call; throws StoreError when
  // it cannot be taken.
  virtual std::string Lease() = 0;
  // Tries to take another connection's lease (never this link's own).
  virtual LeaseCheck CheckLease(const std::string& lease) = 0;
  // Lets go of a lease CheckLease took. `forget` when no reservation names
  // it any more (SQLite removes its file).
  virtual void ReleaseLease(const std::string& lease, bool forget) noexcept = 0;
  // Takes again `lease`, a lease of an earlier connection of this process
  // that was lost with its connection (a server restarted); false when it
  // is held or cannot be taken.
  virtual bool AdoptLease(const std::string& lease) = 0;
  // Removes what is left of leases that no reservation names and nobody
  // holds (the files of processes that ended without removing theirs).
  virtual void SweepLeases(const std::vector<std::string>& named) { (void)named; }
  // Ends this link's own lease when it closes: `forget` when no open
  // reservation names it (SQLite removes its file; otherwise the file stays
  // for others to find its holder gone).
  virtual void SetForgetLeaseAtClose(bool forget) = 0;
};

// What a link may do. A read-only link never writes: on SQLite the file is
// opened read-only (never created, its journal mode left as it is; in a
// folder this process may not write too); on PostgreSQL every transaction
// of the session is read-only. A read-write SQLite link changes nothing in
// the file until PrepareToWrite.
enum class LinkAccess { ReadWrite, ReadOnly };

// Opens a SQLite database file, creating it when missing (read-write), or
// an existing one to read only.
std::unique_ptr<SqlLink> OpenSqlite(const std::string& path, LinkAccess access = LinkAccess::ReadWrite);
// Connects to PostgreSQL with a connection URI. A URI that libpq would read
// otherwise than it looks (an unencoded '/', '?' or '@' in its user part),
// or that libpq cannot parse, is refused (StoreError BadLocation) without
// showing its password.
std::unique_ptr<SqlLink> OpenPostgres(const std::string& uri, LinkAccess access = LinkAccess::ReadWrite);

// What names a PostgreSQL store whatever else the URI says (its password
// above all): host, port, database and user as libpq reads them, with
// libpq's defaults for those not given. "" when libpq cannot parse the URI.
std::string PostgresIdentity(const std::string& uri);

}  // namespace qt70::prod

// The production store over either database: the schema and its
// migration, pools, the allocation of serial numbers under leases and
// their ends, burn records, and the replay of the spool.

#include "store.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <system_error>

#include "base/escape.h"
#include "base/file_ops.h"
#include "base/latin1.h"
#include "base/paths.h"
#include "serial_format.h"
#include "spool.h"
#include "sql_link.h"

namespace qt70::prod {

namespace {

namespace fs = std::filesystem;

// CheckPoolName refuses a name that is longer than this many bytes.
constexpr size_t kMaxPoolName = 64;
// The schema, the same on both databases but for the record id column.
constexpr const char* kSchema[] = {
    "CREATE TABLE qt70_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE qt70_pools ("
    " name TEXT PRIMARY KEY,"
    " format TEXT NOT NULL,"
    " first_number BIGINT NOT NULL,"
    " last_number BIGINT NOT NULL,"
    " next_number BIGINT NOT NULL,"  // the lowest number never issued; last + 1 when none
    " created_ms BIGINT NOT NULL,"
    " CHECK (first_number >= 0 AND first_number <= last_number),"
    " CHECK (next_number >= first_number AND next_number <= last_number + 1))",
    // One row per number ever issued, with its holder at the last issue:
    // its station, host and process (for a person to read) and its lease
    // (what the store checks; NULL for a reservation that has none).
    "CREATE TABLE qt70_numbers ("
    " pool TEXT NOT NULL REFERENCES qt70_pools (name),"
    " number BIGINT NOT NULL,"
    " serial TEXT NOT NULL,"
    " state TEXT NOT NULL CHECK (state IN ('reserved', 'burnt', 'failed', 'released')),"
    " token TEXT NOT NULL,"
    " station TEXT NOT NULL,"
    " host TEXT NOT NULL,"
    " pid BIGINT NOT NULL,"
    " issues BIGINT NOT NULL,"
    " reserved_ms BIGINT NOT NULL,"
    " ended_ms BIGINT,"
    " note TEXT,"
    " lease TEXT,"
    " PRIMARY KEY (pool, number))",
    "CREATE INDEX qt70_numbers_by_state ON qt70_numbers (pool, state, number)",
    "CREATE INDEX qt70_numbers_by_lease ON qt70_numbers (state, lease)",
    // A record's uid is given by the run that made it, so that a record
    // stored again (a retry, the spool) is stored once; older records have
    // none. Its reason is NULL when it has none (as have records made
    // before reasons were kept).
    "CREATE TABLE qt70_records ("
    " id @ID@,"
    " started_ms BIGINT NOT NULL,"
    " ended_ms BIGINT NOT NULL,"
    " station TEXT NOT NULL,"
    " target_kind TEXT NOT NULL,"
    " target TEXT NOT NULL,"
    " tool_version TEXT NOT NULL,"
    " config_sha256 TEXT NOT NULL,"
    " pool TEXT,"
    " serial TEXT,"
    " image_before TEXT,"
    " image_after TEXT,"
    " write_entries BIGINT NOT NULL,"
    " failed_bytes BIGINT NOT NULL,"
    " verification TEXT NOT NULL,"
    " result TEXT NOT NULL,"
    " exit_status BIGINT NOT NULL,"
    " requests BIGINT NOT NULL,"
    " duration_us BIGINT NOT NULL,"
    " uid TEXT,"
    " reason TEXT)",
    "CREATE INDEX qt70_records_by_serial ON qt70_records (serial)",
    "CREATE INDEX qt70_records_by_start ON qt70_records (started_ms)",
    "CREATE UNIQUE INDEX qt70_records_by_uid ON qt70_records (uid)",
};

// Schema 1 to 2: the uid of records; a lease for each reservation in place
// of the machine, boot and process start that judged its holder (the host
// and the process id stay, for a person to read). Reservations made under
// schema 1 have no lease: they stay reserved until their holder ends them.
constexpr const char* kMigrationTo2[] = {
    "DROP INDEX qt70_numbers_by_host",
    "ALTER TABLE qt70_numbers RENAME COLUMN host_id TO host",
    "ALTER TABLE qt70_numbers DROP COLUMN boot_id",
    "ALTER TABLE qt70_numbers DROP COLUMN start_ticks",
    "ALTER TABLE qt70_numbers ADD COLUMN lease TEXT",
    "CREATE INDEX qt70_numbers_by_lease ON qt70_numbers (state, lease)",
    "ALTER TABLE qt70_records ADD COLUMN uid TEXT",
    "CREATE UNIQUE INDEX qt70_records_by_uid ON qt70_records (uid)",
};

// Schema 2 to 3: the reason of records (where a migrated store's older
// records have none).
constexpr const char* kMigrationTo3[] = {
    "ALTER TABLE qt70_records ADD COLUMN reason TEXT",
};

// The note of a reservation marked failed because its lease could be taken.
constexpr const char* kAbandonedNote =
    "'abandoned: station ' || station || ' (process ' || pid || ' on ' || host || ')"
    " ended while holding it'";

// The columns of a record as ForEachRecord reads them; the reason follows.
constexpr const char* kRecordColumns =
    "id, started_ms, ended_ms, station, target_kind, target, tool_version, config_sha256, pool, "
    "serial, image_before, image_after, write_entries, failed_bytes, verification, result, "
    "exit_status, requests, duration_us";
// The first schema whose records keep a reason.
constexpr int kSchemaWithReason = 3;

// The counts of a pool, from its row (name, format, first, last, next).
// Every number from first to next - 1 has its row, so the burnt ones (most
// of a pool in use, millions on a line) are what is left of those: they
// are never counted one by one.
constexpr const char* kStatusSelect =
    "SELECT p.name, p.format, p.first_number, p.last_number, p.next_number,"
    " (SELECT count(*) FROM qt70_numbers n WHERE n.pool = p.name AND n.state = 'reserved'),"
    " (SELECT count(*) FROM qt70_numbers n WHERE n.pool = p.name AND n.state = 'failed'),"
    " (SELECT count(*) FROM qt70_numbers n WHERE n.pool = p.name AND n.state = 'released'),"
    " (SELECT min(n.number) FROM qt70_numbers n WHERE n.pool = p.name AND n.state = 'released')"
    " FROM qt70_pools p";

// Wall-clock milliseconds since the epoch, used for created_ms, reserved_ms and ended_ms.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A NULL column reads as 0; text that is not a number gives its leading digits, or 0 when there
// are none.
int64_t Int(const std::optional<std::string>& text) {
  return text ? std::strtoll(text->c_str(), nullptr, 10) : 0;
}

std::string CheckPoolName(const std::string& name) {
  if (name.empty()) return "the pool name is empty";
  if (name.size() > kMaxPoolName) {
    return "the pool name has " + std::to_string(name.size()) + " characters; at most " +
           std::to_string(kMaxPoolName) + " are allowed";
  }
  for (char c : name) {
    // Refuses every byte outside 0x20..0x7E; where char is signed, bytes of 0x80 and above are
    // negative and caught by the first test.
    if (c < 0x20 || c > 0x7E) {
      return "the pool name \"" + EscapeControls(name) + "\" has a character that is not printable ASCII";
    }
  }
  return "";
}

// Rolls an open transaction back unless it was committed.
class Transaction {
 public:
  // BeginWrite runs in the constructor, so the write lock is held for the object's whole life.
  explicit Transaction(SqlLink& link) : m_link(link) { m_link.BeginWrite(); }
  ~Transaction() {
    // A throwing Commit leaves m_done false, so the destructor still rolls back; Rollback never
    // throws and does nothing once no transaction is open.
    if (!m_done) m_link.Rollback();
  }
  void Commit() {
    m_link.Commit();
    m_done = true;
  }

 private:
  SqlLink& m_link;
  bool m_done = false;
};

// The location of a SQLite store that does not exist, for the verbs that
// must not create one.
[[noreturn]] void NoStoreAt(const std::string& where, const std::error_code& error) {
  throw StoreError(StoreError::Kind::NotAStore,
                   "there is no production store at " + EscapeControls(where) +
                       (error ? ": " + error.message() : std::string()));
}

// Lets go of the leases a transaction took, when it ends: forgotten once
// the transaction that failed their reservations is committed.
class TakenLeases {
 public:
  explicit TakenLeases(SqlLink& link) : m_link(link) {}
  ~TakenLeases() {
    // Declared before a Transaction, so it is destroyed after it: the leases stay locked until the
    // rows that name them are committed or rolled back. They are forgotten only after a commit;
    // after a rollback, reservations still name them and their files are kept.
    for (const std::string& lease : leases) m_link.ReleaseLease(lease, committed);
  }
  std::vector<std::string> leases;
  bool committed = false;

 private:
  SqlLink& m_link;
};

}  // namespace

std::string TextForStore(const std::string& text) {
  return AsUtf8(text);
}

// The default SQLite store sits in the user's data folder; Store::Open creates its folder when
// missing.
std::string DefaultStorePath() {
  return JoinPath(JoinPath(fileops::UserDataFolder(), "qt70otp"), "production.sqlite3");
}

std::string ResolveStoreLocation(const std::string& db) {
  // The order is: the location given, then a non-empty QT70OTP_DB, then the default path.
  if (!db.empty()) return db;
  const char* env = std::getenv("QT70OTP_DB");
  if (env && env[0]) return env;
  return DefaultStorePath();
}

bool IsPostgresUri(const std::string& location) {
  // rfind with position 0 is a prefix test: only locations that start with either scheme count.
  return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::string CheckStoreLocation(const std::string& location) {
  if (IsPostgresUri(location)) return "";
  auto alpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  // scheme://...: a URI, but not of a store.
  size_t end = 0;
  if (!location.empty() && alpha(location[0])) {
    while (end < location.size() &&
           (alnum(location[end]) || location[end] == '+' || location[end] == '.' || location[end] == '-')) {
      ++end;
    }
    if (location.compare(end, 3, "://") == 0) {
      return "it is a URI of the scheme " + EscapeControls(location.substr(0, end)) +
             ", which names no store: give a postgresql:// URI, or a SQLite file path (./NAME for a "
             "file whose name looks like a URI)";
    }
  }
  // NAME=VALUE ...: a libpq connection string in keyword form, which would
  // otherwise be taken for a file name (and could hold a password).
  size_t at = location.find_first_not_of(" \t");
  if (at != std::string::npos && (alpha(location[at]) || location[at] == '_')) {
    while (at < location.size() && (alnum(location[at]) || location[at] == '_')) ++at;
    at = location.find_first_not_of(" \t", at);
    if (at != std::string::npos && location[at] == '=') {
      return "it is a connection string in keyword form (NAME=VALUE ...), which is not taken: give "
             "a postgresql:// URI, or a SQLite file path (./NAME for a file whose name holds '=')";
    }
  }
  return "";
}

// where is the real location (used for the spool folder); shown is its form for messages, with
// passwords redacted for PostgreSQL.
Store::Store(std::unique_ptr<SqlLink> link, std::string where, std::string shown)
    : m_link(std::move(link)), m_where(std::move(where)), m_shown(std::move(shown)) {}

Store::~Store() = default;

std::unique_ptr<Store> Store::OpenLink(const std::string& where, bool write) {
  if (const std::string problem = CheckStoreLocation(where); !problem.empty()) {
    throw StoreError(StoreError::Kind::BadLocation, "the production store given is refused: " + problem);
  }
  // The shown form hides the password, so it never appears in a StoreError message.
  if (IsPostgresUri(where)) {
    auto link = OpenPostgres(where, write ? LinkAccess::ReadWrite : LinkAccess::ReadOnly);
    return std::unique_ptr<Store>(new Store(std::move(link), where, RedactPasswords(where)));
  }
  auto link = OpenSqlite(where, write ? LinkAccess::ReadWrite : LinkAccess::ReadOnly);
  return std::unique_ptr<Store>(new Store(std::move(link), where, where));
}

std::unique_ptr<Store> Store::Open(const std::string& location, bool mustExist) {
  const std::string where = ResolveStoreLocation(location);
  // These file checks apply only to SQLite paths; a refused location falls through to OpenLink,
  // which throws BadLocation.
  if (CheckStoreLocation(where).empty() && !IsPostgresUri(where)) {
    std::error_code error;
    if (mustExist && !fs::exists(where, error)) NoStoreAt(where, error);
    if (where == DefaultStorePath()) {
      // The default store is created on first use, with its folder.
      const fs::path folder = fs::path(where).parent_path();
      fs::create_directories(folder, error);
      if (error) {
        throw StoreError(StoreError::Kind::Unavailable,
                         "cannot create the folder " + EscapeControls(folder.string()) +
                             " for the production store: " + error.message());
      }
    }
  }
  // The order matters: the schema is made or migrated before the replay inserts into its tables.
  std::unique_ptr<Store> store = OpenLink(where, true);
  store->EnsureSchema();
  store->m_replayed = store->ReplaySpool();
  return store;
}

std::unique_ptr<Store> Store::OpenReadOnly(const std::string& location) {
  const std::string where = ResolveStoreLocation(location);
  if (CheckStoreLocation(where).empty() && !IsPostgresUri(where)) {
    std::error_code error;
    // A read-only open never creates a store, so a missing file is NotAStore.
    if (!fs::exists(where, error)) NoStoreAt(where, error);
  }
  std::unique_ptr<Store> store = OpenLink(where, false);
  // Reads the version without migrating, so an older store is read as it is (ForEachRecord then
  // reads no reasons).
  store->ReadSchemaVersion();
  return store;
}

std::unique_ptr<Store> Store::OpenForReading(const std::string& location) {
  const std::string where = ResolveStoreLocation(location);
  // With entries waiting, the store is opened to write so they are stored before anything is read.
  // An invalid location counts as nothing waiting, and OpenReadOnly then refuses it.
  const size_t waiting = CheckStoreLocation(where).empty() ? SpoolEntries(where).size() : 0;
  if (waiting == 0) return OpenReadOnly(where);
  try {
    return Open(where, /*mustExist=*/true);
  } catch (const StoreError& e) {
    // Only Unavailable falls back to reading; NotAStore or NewerSchema is passed on as it is.
    if (e.GetKind() != StoreError::Kind::Unavailable) throw;
    std::unique_ptr<Store> store = OpenReadOnly(where);
    store->m_replayed.waiting = static_cast<unsigned>(waiting);
    // For example, 3 waiting gives "3 entries wait" and 1 gives "1 entry waits".
    store->m_replayed.notes.push_back(
        std::to_string(waiting) + " entr" + (waiting == 1 ? "y waits" : "ies wait") +
        " in the spool " + EscapeControls(SpoolFolderOf(where)) +
        " for this store, which cannot be written now (" + e.what() +
        "); they are stored when a qt70otp opens it to write");
    return store;
  }
}

void Store::CheckSqliteIsAStore() {
  // A SQLite file is one application's own: another's is left exactly as
  // it is (not even switched to the write-ahead log).
  const auto tables = m_link->Exec(
      "SELECT count(*), coalesce(sum(name = 'qt70_meta'), 0) FROM sqlite_master WHERE type = 'table'");
  // A file with no tables (new or empty) passes; one that has tables but no qt70_meta belongs to
  // another program and is refused before WAL or schema touch it.
  if (Int(tables.at(0).at(0)) != 0 && Int(tables.at(0).at(1)) == 0) {
    throw StoreError(StoreError::Kind::NotAStore,
                     "production store " + EscapeControls(m_shown) +
                         ": the file is a database of another program; it was left as it is");
  }
}

// The schema version as stored; checked against this build's.
static int StoredVersion(SqlLink& link, const std::string& shown) {
  const auto version = link.Exec("SELECT value FROM qt70_meta WHERE key = 'schema_version'");
  // A missing row or a NULL value reads as "", which is refused below.
  const std::string text = version.empty() || !version[0][0] ? "" : *version[0][0];
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  // The whole text must be a decimal of at least 1: "2x", "" and "0" are refused.
  if (text.empty() || *end != '\0' || number < 1) {
    throw StoreError(StoreError::Kind::NotAStore,
                     "production store " + EscapeControls(shown) +
                         ": it has no valid schema version (\"" + EscapeControls(text) + "\")");
  }
  if (number > kSchemaVersion) {
    throw StoreError(StoreError::Kind::NewerSchema,
                     "production store " + EscapeControls(shown) + " has schema version " +
                         std::to_string(number) + ", newer than this qt70otp knows (" +
                         std::to_string(kSchemaVersion) +
                         "); it was left as it is: use the qt70otp that made it, or a newer one");
  }
  return static_cast<int>(number);
}

static bool HasMeta(SqlLink& link) {
  const bool pg = link.GetDialect() == Dialect::Postgres;
  // to_regclass gives NULL when the table is not found on the search path; SQLite counts matching
  // rows in sqlite_master.
  const auto found = link.Exec(
      pg ? "SELECT CASE WHEN to_regclass('qt70_meta') IS NULL THEN 0 ELSE 1 END"
         : "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'qt70_meta'");
  return Int(found.at(0).at(0)) != 0;
}

void Store::ReadSchemaVersion() {
  if (!HasMeta(*m_link)) {
    throw StoreError(StoreError::Kind::NotAStore,
                     "production store " + EscapeControls(m_shown) +
                         ": it holds no qt70otp store (no qt70otp tables); it was left as it is");
  }
  // m_version keeps the stored version, which may be older than this build's.
  m_version = StoredVersion(*m_link, m_shown);
}

void Store::EnsureSchema() {
  const bool pg = m_link->GetDialect() == Dialect::Postgres;
  if (!pg) {
    // Looked at before anything in the file can change.
    CheckSqliteIsAStore();
    // WAL is switched on only after the file is known to be empty or a store, since the switch
    // itself changes the file.
    m_link->PrepareToWrite();
  }
  Transaction txn(*m_link);
  // The transaction-level advisory lock makes stations that open a new PostgreSQL store at once
  // create or migrate it one after another; it ends with the transaction.
  if (pg) m_link->Exec("SELECT pg_advisory_xact_lock($1)", {kPgSchemaLockKey});
  if (!HasMeta(*m_link)) {
    // Looked at again inside the transaction: another process may have
    // made the store meanwhile.
    if (!pg) CheckSqliteIsAStore();
    for (const char* statement : kSchema) {
      std::string sql = statement;
      if (const size_t at = sql.find("@ID@"); at != std::string::npos) {
        // The id column is an identity column on PostgreSQL and an INTEGER PRIMARY KEY (rowid) on
        // SQLite; both give ids that increase.
        sql.replace(at, 4, pg ? "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY" : "INTEGER PRIMARY KEY");
      }
      m_link->Exec(sql);
    }
    m_link->Exec("INSERT INTO qt70_meta (key, value) VALUES ('schema_version', $1)",
                 {std::to_string(kSchemaVersion)});
    txn.Commit();
    m_version = kSchemaVersion;
    return;
  }
  const int version = StoredVersion(*m_link, m_shown);
  // The steps chain: a version 1 store runs both migrations, a version 2 store only the reason
  // step. All of them run in this transaction, so a failure rolls back and the store keeps its old
  // version.
  if (version < kSchemaVersion) {
    if (version < 2)
      for (const char* statement : kMigrationTo2) m_link->Exec(statement);
    if (version < kSchemaWithReason)
      for (const char* statement : kMigrationTo3) m_link->Exec(statement);
    m_link->Exec("UPDATE qt70_meta SET value = $1 WHERE key = 'schema_version'",
                 {std::to_string(kSchemaVersion)});
  }
  txn.Commit();
  m_version = kSchemaVersion;
}

void Store::CreatePool(const PoolDefinition& pool) {
  auto bad = [](const std::string& why) { throw StoreError(StoreError::Kind::BadInput, why); };
  if (const std::string problem = CheckPoolName(pool.name); !problem.empty()) bad(problem);
  std::string problem;
  const auto format = SerialFormat::Parse(pool.format, &problem);
  // bad throws, so format is set when it is used below.
  if (!format) bad(problem);
  problem = CheckPoolRange(*format, pool.first, pool.last);
  if (!problem.empty()) bad("pool " + pool.name + ": " + problem);

  // next_number starts at first ($3 twice). DO NOTHING with RETURNING yields no row when the name
  // exists, so two creators of the same pool cannot both succeed.
  const auto rows = m_link->Exec(
      "INSERT INTO qt70_pools (name, format, first_number, last_number, next_number, created_ms)"
      " VALUES ($1, $2, $3, $4, $3, $5) ON CONFLICT (name) DO NOTHING RETURNING name",
      {pool.name, pool.format, static_cast<int64_t>(pool.first), static_cast<int64_t>(pool.last),
       NowMs()});
  if (rows.empty()) {
    throw StoreError(StoreError::Kind::Exists,
                     "a pool named " + pool.name + " exists already in " + EscapeControls(m_shown));
  }
}

// Worked example: first 1, last 100, next_number 11, with 2 reserved, 1 failed and 3 released:
// issued 10, burnt 10 − 6 = 4, free 100 + 1 − 11 + 3 = 93, and next is the lowest released number.
PoolStatus Store::StatusOfRow(const std::vector<std::optional<std::string>>& row) {
  PoolStatus status;
  status.name = row[0].value_or("");
  status.format = row[1].value_or("");
  status.first = static_cast<uint64_t>(Int(row[2]));
  status.last = static_cast<uint64_t>(Int(row[3]));
  const auto next_new = static_cast<uint64_t>(Int(row[4]));
  status.reserved = static_cast<uint64_t>(Int(row[5]));
  status.failed = static_cast<uint64_t>(Int(row[6]));
  status.released = static_cast<uint64_t>(Int(row[7]));
  const uint64_t issued = next_new - status.first;
  const uint64_t ended_otherwise = status.reserved + status.failed + status.released;
  // Clamped at 0, so counts that disagree never wrap around.
  status.burnt = issued > ended_otherwise ? issued - ended_otherwise : 0;
  status.free = status.last + 1 - next_new + status.released;
  // The lowest released number is offered first, as Reserve does; after that comes a number never
  // issued, and nothing when the pool is used up.
  if (row[8]) {
    status.next = static_cast<uint64_t>(Int(row[8]));
  } else if (next_new <= status.last) {
    status.next = next_new;
  }
  if (status.next) {
    std::string problem;
    // A format that no longer parses leaves next_serial empty rather than throwing.
    if (const auto format = SerialFormat::Parse(status.format, &problem)) {
      status.next_serial = format->Format(*status.next);
    }
  }
  return status;
}

void Store::CountLeases(std::vector<PoolStatus>& pools) {
  bool any = false;
  for (const PoolStatus& pool : pools) any = any || pool.reserved != 0;
  if (!any) return;
  // A schema 1 store keeps no leases, so all its reservations count as unchecked.
  if (m_version < 2) {
    // Made by a qt70otp without leases: nothing to check them by.
    for (PoolStatus& pool : pools) pool.reserved_unchecked = pool.reserved;
    return;
  }
  // Each lease is tried once and let go at once: a look, nothing marked.
  std::map<std::string, LeaseCheck> checked;
  const auto rows = m_link->Exec(
      "SELECT pool, lease, count(*) FROM qt70_numbers WHERE state = 'reserved' GROUP BY pool, lease");
  for (const auto& row : rows) {
    LeaseCheck check = LeaseCheck::Unknown;
    // A NULL lease (a reservation made under schema 1) stays Unknown and counts as unchecked.
    if (row[1]) {
      const auto seen = checked.find(*row[1]);
      if (seen != checked.end()) {
        check = seen->second;
      } else {
        check = m_link->CheckLease(*row[1]);
        if (check == LeaseCheck::Taken) m_link->ReleaseLease(*row[1], false);
        checked.emplace(*row[1], check);
      }
    }
    for (PoolStatus& pool : pools) {
      if (pool.name != row[0].value_or("")) continue;
      const auto count = static_cast<uint64_t>(Int(row[2]));
      if (check == LeaseCheck::Taken) pool.reserved_abandoned += count;
      if (check == LeaseCheck::Unknown) pool.reserved_unchecked += count;
    }
  }
}

PoolStatus Store::Status(const std::string& pool) {
  const auto rows = m_link->Exec(std::string(kStatusSelect) + " WHERE p.name = $1", {pool});
  if (rows.empty()) {
    throw StoreError(StoreError::Kind::NotFound,
                     "there is no pool named " + EscapeControls(pool) + " in " + EscapeControls(m_shown));
  }
  std::vector<PoolStatus> one = {StatusOfRow(rows[0])};
  CountLeases(one);
  return one[0];
}

std::vector<PoolStatus> Store::ListPools() {
  std::vector<PoolStatus> pools;
  for (const auto& row : m_link->Exec(std::string(kStatusSelect) + " ORDER BY p.name")) {
    pools.push_back(StatusOfRow(row));
  }
  CountLeases(pools);
  return pools;
}

// Must run inside a write transaction. Each lease that can be taken has its reservations marked
// failed; the lease is appended to taken, so TakenLeases forgets it only once the marks are
// committed.
unsigned Store::ReapAbandonedLocked(int64_t now_ms, std::vector<std::string>* taken) {
  unsigned reaped = 0;
  std::vector<std::string> named;
  for (const auto& row : m_link->Exec(
           "SELECT DISTINCT lease FROM qt70_numbers WHERE state = 'reserved' AND lease IS NOT NULL")) {
    if (row[0]) named.push_back(*row[0]);
  }
  for (const std::string& lease : named) {
    // Taken means that no live connection holds it: its holder is gone.
    if (m_link->CheckLease(lease) != LeaseCheck::Taken) continue;
    taken->push_back(lease);
    // The count comes from the rows that RETURNING gives, one per number marked failed.
    reaped += static_cast<unsigned>(
        m_link
            ->Exec(std::string("UPDATE qt70_numbers SET state = 'failed', ended_ms = $1, note = ") +
                       kAbandonedNote + " WHERE lease = $2 AND state = 'reserved' RETURNING number",
                   {now_ms, lease})
            .size());
  }
  // The named list keeps SweepLeases from deleting the file of any lease that a reservation still
  // names.
  m_link->SweepLeases(named);
  return reaped;
}

unsigned Store::ReapAbandoned() {
  TakenLeases taken(*m_link);
  Transaction txn(*m_link);
  const unsigned reaped = ReapAbandonedLocked(NowMs(), &taken.leases);
  txn.Commit();
  taken.committed = true;
  return reaped;
}

bool Store::AdoptLease(const Reservation& reservation) {
  // Only a lease the link can take again is registered as open.
  if (!m_link->AdoptLease(reservation.lease)) return false;
  Opened(reservation);
  return true;
}

void Store::Opened(const Reservation& reservation) {
  // Recorded once per token; while any reservation is open, the lease file stays at close, so
  // others can later find its holder gone.
  if (std::find(m_open.begin(), m_open.end(), reservation.token) == m_open.end())
    m_open.push_back(reservation.token);
  m_link->SetForgetLeaseAtClose(false);
}

void Store::Closed(const Reservation& reservation) {
  m_open.erase(std::remove(m_open.begin(), m_open.end(), reservation.token), m_open.end());
  // The lease file is forgotten at close only when no reservation of this store is still open.
  m_link->SetForgetLeaseAtClose(m_open.empty());
}

Reservation Store::Reserve(const std::string& pool, const std::string& station_name) {
  if (station_name.empty()) {
    throw StoreError(StoreError::Kind::BadInput, "a reservation needs a station name");
  }
  const bool pg = m_link->GetDialect() == Dialect::Postgres;
  // Held from before the reservation exists until this connection ends.
  const std::string lease = m_link->Lease();
  const int64_t now = NowMs();
  TakenLeases taken(*m_link);
  Transaction txn(*m_link);
  // Reaping in this same transaction marks numbers held by dead processes failed; failed numbers
  // are never chosen below, so they are not issued again.
  ReapAbandonedLocked(now, &taken.leases);

  // The pool's row is the lock that two allocations can never both hold
  // (SQLite: the whole database is locked since BEGIN IMMEDIATE).
  const auto pools = m_link->Exec(
      std::string("SELECT format, last_number, next_number FROM qt70_pools WHERE name = $1") +
          (pg ? " FOR UPDATE" : ""),
      {pool});
  if (pools.empty()) {
    throw StoreError(StoreError::Kind::NotFound,
                     "there is no pool named " + EscapeControls(pool) + " in " + EscapeControls(m_shown));
  }
  std::string problem;
  const auto format = SerialFormat::Parse(pools[0][0].value_or(""), &problem);
  if (!format) {
    throw StoreError(StoreError::Kind::Unavailable, "pool " + EscapeControls(pool) + " in " +
                                                        EscapeControls(m_shown) + " has a broken format: " + problem);
  }
  const int64_t last = Int(pools[0][1]);
  const int64_t next_new = Int(pools[0][2]);
  // Every statement below changes exactly one row; one that changes none
  // (a damaged index that lists a number in a state it is not in) must
  // not issue a number that may be in a chip already.
  auto one_row = [&](const std::vector<SqlRow>& rows, uint64_t number) {
    if (rows.size() == 1) return;
    throw StoreError(StoreError::Kind::Unavailable,
                     "pool " + EscapeControls(pool) + " in " + EscapeControls(m_shown) + ": number " +
                         std::to_string(number) + " could not be reserved (" +
                         std::to_string(rows.size()) +
                         " rows changed where one must; the store's indexes may be damaged: have "
                         "it checked); no number was issued");
  };

  Reservation r;
  r.pool = pool;
  r.token = NewUniqueId();
  r.lease = lease;
  const std::string station = TextForStore(station_name);
  const std::string host = TextForStore(HostName());
  const auto pid = static_cast<int64_t>(::getpid());
  const auto released = m_link->Exec(
      "SELECT number FROM qt70_numbers WHERE pool = $1 AND state = 'released' ORDER BY number LIMIT 1",
      {pool});
  // Choice, for example in pool 1..3: with 2 released, 2 is issued again and its issues count goes
  // up by 1; with none released and next_number 4 > last 3, the pool is Exhausted.
  if (!released.empty()) {
    r.number = static_cast<uint64_t>(Int(released[0][0]));
    one_row(m_link->Exec(
                "UPDATE qt70_numbers SET state = 'reserved', token = $3, station = $4, host = $5,"
                " pid = $6, lease = $7, issues = issues + 1, reserved_ms = $8, ended_ms = NULL,"
                " note = NULL WHERE pool = $1 AND number = $2 AND state = 'released' RETURNING number",
                {pool, static_cast<int64_t>(r.number), r.token, station, host, pid, lease, now}),
            r.number);
  } else if (next_new <= last) {
    r.number = static_cast<uint64_t>(next_new);
    one_row(m_link->Exec(
                "INSERT INTO qt70_numbers (pool, number, serial, state, token, station, host, pid,"
                " lease, issues, reserved_ms) VALUES ($1, $2, $3, 'reserved', $4, $5, $6, $7, $8, 1,"
                " $9) RETURNING number",
                {pool, next_new, format->Format(r.number), r.token, station, host, pid, lease, now}),
            r.number);
    // The guard next_number = old value makes a change that slipped in show up as 0 rows, so the
    // insert above rolls back with it.
    one_row(m_link->Exec("UPDATE qt70_pools SET next_number = $2 WHERE name = $1 AND next_number = $3"
                         " RETURNING name",
                         {pool, next_new + 1, next_new}),
            r.number);
  } else {
    throw StoreError(StoreError::Kind::Exhausted,
                     "pool " + pool + " in " + EscapeControls(m_shown) + " has no free number left");
  }
  // The serial is made from the pool's format for either path; a reissued row keeps its stored
  // serial column.
  r.serial = format->Format(r.number);
  txn.Commit();
  taken.committed = true;
  // The reservation is registered as open only after the commit succeeds.
  Opened(r);
  return r;
}

NumberEnding Store::EndReservation(const Reservation& reservation, NumberEnd end) {
  const std::string asked = NumberEndName(end);
  const auto number = static_cast<int64_t>(reservation.number);
  // The update succeeds only for the holder's own token while the number is still reserved; a
  // number given back and reissued has another token and is left alone.
  const auto rows = m_link->Exec(
      "UPDATE qt70_numbers SET state = $1, ended_ms = $2"
      " WHERE pool = $3 AND number = $4 AND token = $5 AND state = 'reserved' RETURNING number",
      {asked, NowMs(), reservation.pool, number, reservation.token});
  // Problems are returned, not thrown, so a spool replay can note them and go on.
  if (!rows.empty()) return {end, ""};
  auto problem = [&](const std::string& why) {
    return "the reservation of " + EscapeControls(reservation.serial) + " in pool " +
           EscapeControls(reservation.pool) + " cannot be ended " + asked + ": " + why;
  };
  const auto now = m_link->Exec("SELECT state, token, note FROM qt70_numbers WHERE pool = $1 AND number = $2",
                                {reservation.pool, number});
  if (now.empty()) return {std::nullopt, problem("it is not in the pool")};
  if (now[0][1].value_or("") != reservation.token) {
    return {std::nullopt, problem("it was given back and issued again since")};
  }
  const std::string state = now[0][0].value_or("");
  const std::optional<NumberEnd> has = NumberEndFromName(state);
  // Ended so already (the same end written again: a retry, the spool).
  if (has == end) return {end, ""};
  // Marked failed because its lease could be taken (the holder's store
  // connection was lost): the chip that holds the number decides.
  const bool abandoned = state == "failed" && now[0][2] && now[0][2]->rfind("abandoned", 0) == 0;
  // A chip did get the number after its reservation was marked failed, so burnt wins and the old
  // note is kept after the prefix.
  if (abandoned && end == NumberEnd::Burnt) {
    const auto burnt = m_link->Exec(
        "UPDATE qt70_numbers SET state = 'burnt', ended_ms = $1,"
        " note = 'burnt after it had been marked failed as ' || note"
        " WHERE pool = $2 AND number = $3 AND token = $4 AND state = 'failed' RETURNING number",
        {NowMs(), reservation.pool, number, reservation.token});
    if (!burnt.empty()) return {NumberEnd::Burnt, ""};
  }
  // A number marked failed is never issued again, whatever its run asked.
  if (abandoned && end == NumberEnd::Released) return {NumberEnd::Failed, ""};
  // Otherwise the number's current end is returned (nothing when it is still reserved under this
  // token) together with the problem.
  std::string why = "it is " + state + " already";
  if (now[0][2]) why += " (" + *now[0][2] + ")";
  return {has, problem(why)};
}

NumberEnding Store::FinishNumber(const Reservation& reservation, NumberEnd end) {
  Transaction txn(*m_link);
  const NumberEnding ending = EndReservation(reservation, end);
  txn.Commit();
  // Runs only after a successful commit, so a failure leaves the reservation counted as open.
  Closed(reservation);
  return ending;
}

NumberEnd Store::Finish(const Reservation& reservation, NumberEnd end) {
  const NumberEnding ending = FinishNumber(reservation, end);
  if (!ending.problem.empty()) throw StoreError(StoreError::Kind::NotHeld, ending.problem);
  // With no problem, EndReservation always set an end.
  return *ending.end;
}

RunEnding Store::FinishWithRecord(const Reservation& reservation, NumberEnd end,
                                  const BurnRecord& record, const std::string& uid) {
  // The record is checked before the write lock is taken, so bad input never opens a transaction.
  if (const std::string problem = CheckRecord(record); !problem.empty()) {
    throw StoreError(StoreError::Kind::BadInput, problem);
  }
  Transaction txn(*m_link);
  RunEnding ending;
  // The end and the record are committed together or not at all.
  ending.number = EndReservation(reservation, end);
  ending.record_id = InsertRecord(record, uid);
  txn.Commit();
  Closed(reservation);
  return ending;
}

int64_t Store::AddRecord(const BurnRecord& record, const std::string& uid) {
  if (const std::string problem = CheckRecord(record); !problem.empty()) {
    throw StoreError(StoreError::Kind::BadInput, problem);
  }
  // A single INSERT (plus a lookup) needs no transaction of its own.
  return InsertRecord(record, uid);
}

int64_t Store::InsertRecord(const BurnRecord& record, const std::string& uid) {
  auto text = [](const std::optional<std::string>& s) -> SqlValue {
    if (!s) return std::monostate{};
    return TextForStore(*s);
  };
  auto image = [](const std::optional<OtpImage>& i) -> SqlValue {
    if (!i) return std::monostate{};
    return ImageHex(*i);
  };
  // An empty uid is stored as NULL; the unique index allows any number of NULLs, so such records
  // never conflict.
  const SqlValue id = uid.empty() ? SqlValue(std::monostate{}) : SqlValue(uid);
  const auto rows = m_link->Exec(
      "INSERT INTO qt70_records (started_ms, ended_ms, station, target_kind, target, tool_version,"
      " config_sha256, pool, serial, image_before, image_after, write_entries, failed_bytes,"
      " verification, result, exit_status, requests, duration_us, uid, reason) VALUES ($1, $2, $3,"
      " $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20)"
      " ON CONFLICT (uid) DO NOTHING RETURNING id",
      {record.started_ms, record.ended_ms, TextForStore(record.station), record.target_kind,
       TextForStore(record.target), TextForStore(record.tool_version), record.config_sha256, text(record.pool),
       text(record.serial), image(record.image_before), image(record.image_after),
       static_cast<int64_t>(record.write_entries), static_cast<int64_t>(record.failed_bytes),
       std::string(VerificationName(record.verification)), std::string(OutcomeName(record.result)),
       static_cast<int64_t>(record.exit_status), static_cast<int64_t>(record.requests),
       record.duration_us, id,
       text(record.reason.empty() ? std::nullopt : std::optional<std::string>(record.reason))});
  // No row returned means the uid conflicted: the record is already stored, and its id is looked
  // up instead.
  if (!rows.empty()) return Int(rows.at(0).at(0));
  // Stored before under the same uid.
  return Int(m_link->Exec("SELECT id FROM qt70_records WHERE uid = $1", {id}).at(0).at(0));
}

SpoolReplay Store::ReplaySpool() {
  SpoolReplay replay;
  const std::vector<std::string> entries = SpoolEntries(m_where);
  if (entries.empty()) return replay;
  const std::string folder = EscapeControls(SpoolFolderOf(m_where));
  // Entries go oldest first, each in its own transaction: record and number end are committed
  // together, and the file is removed only afterwards.
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& path = entries[i];
    try {
      const SpoolEntry entry = ReadSpoolEntry(path);
      if (entry.record) {
        // A bad record is found before the transaction and handled as BadInput, so it is set aside
        // rather than retried.
        if (const std::string problem = CheckRecord(*entry.record); !problem.empty())
          throw StoreError(StoreError::Kind::BadInput, "the spool entry " + EscapeControls(path) + ": " + problem);
      }
      Transaction txn(*m_link);
      NumberEnding ending;
      if (entry.record) InsertRecord(*entry.record, entry.uid);
      if (entry.reservation) ending = EndReservation(*entry.reservation, *entry.end);
      txn.Commit();
      RemoveSpoolEntry(path);
      ++replay.stored;
      // A number end that cannot be applied (for example a reissued number) does not keep the
      // entry waiting; it is stored, removed and noted.
      if (!ending.problem.empty()) replay.notes.push_back("from the spool: " + ending.problem);
    } catch (const StoreError& e) {
      if (e.GetKind() == StoreError::Kind::BadInput) {
        // It can never be stored: kept aside for a person, not tried again.
        replay.notes.push_back(std::string(e.what()) + "; it was set aside as " +
                               EscapeControls(SetAsideSpoolEntry(path)));
        continue;
      }
      // For example, with 5 entries and a failure at the third (i = 2), 3 entries, this one
      // included, wait for the next try.
      replay.waiting = static_cast<unsigned>(entries.size() - i);
      replay.notes.push_back("the spool " + folder + " could not be stored in " +
                             EscapeControls(m_shown) + " (" + e.what() + "); " +
                             std::to_string(replay.waiting) + " entr" +
                             (replay.waiting == 1 ? "y waits" : "ies wait") + " for the next try");
      break;
    }
  }
  // The summary goes first in the notes, before the problems of single entries.
  if (replay.stored != 0) {
    replay.notes.insert(replay.notes.begin(),
                        std::to_string(replay.stored) + " entr" + (replay.stored == 1 ? "y" : "ies") +
                            " of the spool " + folder +
                            " (records and number ends that could not be written when their run "
                            "ended) stored in " + EscapeControls(m_shown));
  }
  return replay;
}

void Store::ForEachRecord(const RecordFilter& filter,
                          const std::function<void(const BurnRecord&)>& each) {
  // A store older than reasons, read as it is, has none.
  std::string sql = std::string("SELECT ") + kRecordColumns +
                    (m_version >= kSchemaWithReason ? ", reason" : ", NULL") + " FROM qt70_records";
  std::vector<SqlValue> params;
  if (filter.serial) {
    params.emplace_back(*filter.serial);
    // Parameters are numbered as they are added: serial alone is $1; since alone is "WHERE
    // started_ms >= $1"; both give "AND started_ms >= $2".
    sql += " WHERE serial = $1";
  }
  if (filter.since_ms) {
    params.emplace_back(*filter.since_ms);
    sql += (params.size() == 1 ? " WHERE" : " AND");
    sql += " started_ms >= $" + std::to_string(params.size());
  }
  sql += " ORDER BY id";
  // Rows are streamed one at a time through ForEach, so a large export is never held whole.
  m_link->ForEach(sql, params, [&](const SqlRow& row) {
    auto image = [&](size_t i) -> std::optional<OtpImage> {
      if (!row[i]) return std::nullopt;
      return ImageFromHex(*row[i]);
    };
    BurnRecord r;
    r.id = Int(row[0]);
    r.started_ms = Int(row[1]);
    r.ended_ms = Int(row[2]);
    r.station = row[3].value_or("");
    r.target_kind = row[4].value_or("");
    r.target = row[5].value_or("");
    r.tool_version = row[6].value_or("");
    r.config_sha256 = row[7].value_or("");
    r.pool = row[8];
    r.serial = row[9];
    r.image_before = image(10);
    r.image_after = image(11);
    r.write_entries = static_cast<uint32_t>(Int(row[12]));
    r.failed_bytes = static_cast<uint32_t>(Int(row[13]));
    // Names this build does not know read as NotRun and DeviceError rather than failing the read.
    r.verification = VerificationFromName(row[14].value_or("")).value_or(Verification::NotRun);
    r.result = OutcomeFromName(row[15].value_or("")).value_or(RunOutcome::DeviceError);
    r.exit_status = static_cast<int>(Int(row[16]));
    r.requests = static_cast<uint64_t>(Int(row[17]));
    r.duration_us = Int(row[18]);
    r.reason = row[19].value_or("");
    each(r);
  });
}

std::vector<BurnRecord> Store::Records(const RecordFilter& filter) {
  std::vector<BurnRecord> records;
  // Collects every record in memory; ForEachRecord streams instead.
  ForEachRecord(filter, [&records](const BurnRecord& r) { records.push_back(r); });
  return records;
}

std::string Store::ReasonFirstLineSql() const {
  // A store without reasons gives a typed NULL, so the column keeps a text type.
  if (m_version < kSchemaWithReason) return "CAST(NULL AS TEXT)";
  if (m_link->GetDialect() == Dialect::Postgres) return "split_part(reason, chr(10), 1)";
  // Up to the first newline: for "a\nb", instr("a\nb\n", "\n") = 2, so substr gives "a"; for
  // "abc", instr gives 4 and the whole "abc". A NULL reason stays NULL.
  return "substr(reason, 1, instr(reason || char(10), char(10)) - 1)";
}

void Store::ReadRows(std::string_view sql, const std::vector<SqlValue>& params,
                     const std::function<void(const SqlRow&)>& row) {
  m_link->ForEach(sql, params, row);
}

// next and next_serial stay null when the pool offers no next number.
nlohmann::json PoolStatusToJson(const PoolStatus& s) {
  nlohmann::json json = {{"name", s.name},
                         {"format", s.format},
                         {"first", s.first},
                         {"last", s.last},
                         {"free", s.free},
                         {"reserved", s.reserved},
                         {"reserved_abandoned", s.reserved_abandoned},
                         {"reserved_unchecked", s.reserved_unchecked},
                         {"burnt", s.burnt},
                         {"failed", s.failed},
                         {"released", s.released},
                         {"next", nullptr},
                         {"next_serial", nullptr}};
  if (s.next) {
    json["next"] = *s.next;
    json["next_serial"] = s.next_serial;
  }
  return json;
}

void ExportRecords(Store& store, const RecordFilter& filter, ExportFormat format, std::ostream& out) {
  if (format == ExportFormat::Csv) {
    // CSV writes its header even when no record matches.
    WriteCsvHeader(out);
    store.ForEachRecord(filter, [&out](const BurnRecord& r) { WriteCsvRow(out, r); });
    return;
  }
  // One JSON array, written a record at a time; text that is not UTF-8 is
  // replaced rather than refused.
  bool first = true;
  out << '[';
  store.ForEachRecord(filter, [&](const BurnRecord& r) {
    out << (first ? "\n" : ",\n")
        << RecordToJson(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    first = false;
  });
  // No records give "[]"; otherwise each record sits on its own line, separated by ",\n", with the
  // closing bracket on a line of its own.
  out << (first ? "]\n" : "\n]\n");
}

}  // namespace qt70::prod

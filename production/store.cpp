// The production store over either database: the schema, pools, the
// allocation of serial numbers and their ends, and burn records.

#include "store.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <system_error>

#include "base/escape.h"
#include "base/file_ops.h"
#include "base/latin1.h"
#include "base/paths.h"
#include "base/random.h"
#include "serial_format.h"
#include "sql_link.h"

namespace qt70::prod {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxPoolName = 64;
// Serialises the creation of the schema by several stations at once.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7370011)";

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
    // One row per number ever issued, with its holder at the last issue.
    "CREATE TABLE qt70_numbers ("
    " pool TEXT NOT NULL REFERENCES qt70_pools (name),"
    " number BIGINT NOT NULL,"
    " serial TEXT NOT NULL,"
    " state TEXT NOT NULL CHECK (state IN ('reserved', 'burnt', 'failed', 'released')),"
    " token TEXT NOT NULL,"
    " station TEXT NOT NULL,"
    " host_id TEXT NOT NULL,"
    " boot_id TEXT NOT NULL,"
    " pid BIGINT NOT NULL,"
    " start_ticks BIGINT NOT NULL,"
    " issues BIGINT NOT NULL,"
    " reserved_ms BIGINT NOT NULL,"
    " ended_ms BIGINT,"
    " note TEXT,"
    " PRIMARY KEY (pool, number))",
    "CREATE INDEX qt70_numbers_by_state ON qt70_numbers (pool, state, number)",
    "CREATE INDEX qt70_numbers_by_host ON qt70_numbers (host_id, state)",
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
    " duration_us BIGINT NOT NULL)",
    "CREATE INDEX qt70_records_by_serial ON qt70_records (serial)",
    "CREATE INDEX qt70_records_by_start ON qt70_records (started_ms)",
};

constexpr const char* kRecordColumns =
    "id, started_ms, ended_ms, station, target_kind, target, tool_version, config_sha256, pool, "
    "serial, image_before, image_after, write_entries, failed_bytes, verification, result, "
    "exit_status, requests, duration_us";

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

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string NewToken() {
  unsigned char bytes[16];
  if (const int err = RandomBytes(bytes, sizeof bytes); err != 0) {
    throw StoreError(StoreError::Kind::Unavailable,
                     std::string("no random bytes for a reservation token: ") + std::strerror(err));
  }
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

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
    if (c < 0x20 || c > 0x7E) {
      return "the pool name \"" + EscapeControls(name) + "\" has a character that is not printable ASCII";
    }
  }
  return "";
}

// Rolls an open transaction back unless it was committed.
class Transaction {
 public:
  explicit Transaction(SqlLink& link) : m_link(link) { m_link.BeginWrite(); }
  ~Transaction() {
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

}  // namespace

std::string DefaultStorePath() {
  return JoinPath(JoinPath(fileops::UserDataFolder(), "qt70otp"), "production.sqlite3");
}

std::string ResolveStoreLocation(const std::string& db) {
  if (!db.empty()) return db;
  const char* env = std::getenv("QT70OTP_DB");
  if (env && env[0]) return env;
  return DefaultStorePath();
}

bool IsPostgresUri(const std::string& location) {
  return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

Store::Store(std::unique_ptr<SqlLink> link, std::string shown)
    : m_link(std::move(link)), m_shown(std::move(shown)) {}

Store::~Store() = default;

std::unique_ptr<Store> Store::Open(const std::string& location, bool mustExist) {
  const std::string where = ResolveStoreLocation(location);
  if (IsPostgresUri(where)) {
    std::unique_ptr<Store> store(new Store(OpenPostgres(where), RedactUri(where)));
    store->EnsureSchema();
    return store;
  }
  if (mustExist) {
    std::error_code error;
    if (!fs::exists(where, error)) {
      throw StoreError(StoreError::Kind::Unavailable,
                       "there is no production store at " + EscapeControls(where) +
                           (error ? ": " + error.message() : std::string()));
    }
  }
  if (where == DefaultStorePath()) {
    // The default store is created on first use, with its folder.
    std::error_code error;
    const fs::path folder = fs::path(where).parent_path();
    fs::create_directories(folder, error);
    if (error) {
      throw StoreError(StoreError::Kind::Unavailable,
                       "cannot create the folder " + EscapeControls(folder.string()) +
                           " for the production store: " + error.message());
    }
  }
  std::unique_ptr<Store> store(new Store(OpenSqlite(where), where));
  store->EnsureSchema();
  return store;
}

std::unique_ptr<Store> Store::OpenReadOnly(const std::string& location) {
  const std::string where = ResolveStoreLocation(location);
  std::unique_ptr<Store> store;
  if (IsPostgresUri(where)) {
    store.reset(new Store(OpenPostgres(where, LinkAccess::ReadOnly), RedactUri(where)));
  } else {
    std::error_code error;
    if (!fs::exists(where, error)) {
      throw StoreError(StoreError::Kind::Unavailable,
                       "there is no production store at " + EscapeControls(where) +
                           (error ? ": " + error.message() : std::string()));
    }
    store.reset(new Store(OpenSqlite(where, LinkAccess::ReadOnly), where));
  }
  if (!store->SchemaPresent()) {
    throw StoreError(StoreError::Kind::Unavailable,
                     "production store " + EscapeControls(store->m_shown) +
                         ": it holds no qt70otp store (no qt70otp tables); it was left as it is");
  }
  store->CheckSchemaVersion();
  return store;
}

bool Store::SchemaPresent() {
  const bool pg = m_link->GetDialect() == Dialect::Postgres;
  const auto found = m_link->Exec(
      pg ? "SELECT CASE WHEN to_regclass('qt70_meta') IS NULL THEN 0 ELSE 1 END"
         : "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'qt70_meta'");
  return Int(found.at(0).at(0)) != 0;
}

void Store::EnsureSchema() {
  const bool pg = m_link->GetDialect() == Dialect::Postgres;
  Transaction txn(*m_link);
  if (pg) m_link->Exec(kSchemaLock);
  if (!SchemaPresent()) {
    if (!pg) {
      // A SQLite file is one application's own: never add tables to another's.
      const auto tables = m_link->Exec("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
      if (Int(tables.at(0).at(0)) != 0) {
        throw StoreError(StoreError::Kind::Unavailable,
                         "production store " + EscapeControls(m_shown) +
                             ": the file is a database of another program; it was left as it is");
      }
    }
    for (const char* statement : kSchema) {
      std::string sql = statement;
      if (const size_t at = sql.find("@ID@"); at != std::string::npos) {
        sql.replace(at, 4, pg ? "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY" : "INTEGER PRIMARY KEY");
      }
      m_link->Exec(sql);
    }
    m_link->Exec("INSERT INTO qt70_meta (key, value) VALUES ('schema_version', $1)",
                 {std::to_string(kSchemaVersion)});
    txn.Commit();
    return;
  }
  CheckSchemaVersion();
  txn.Commit();
}

void Store::CheckSchemaVersion() {
  const auto version = m_link->Exec("SELECT value FROM qt70_meta WHERE key = 'schema_version'");
  const std::string text = version.empty() || !version[0][0] ? "" : *version[0][0];
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || number < 1) {
    throw StoreError(StoreError::Kind::Unavailable,
                     "production store " + EscapeControls(m_shown) +
                         ": it has no valid schema version (\"" + EscapeControls(text) + "\")");
  }
  if (number > kSchemaVersion) {
    throw StoreError(StoreError::Kind::NewerSchema,
                     "production store " + EscapeControls(m_shown) + " has schema version " +
                         std::to_string(number) + ", newer than this qt70otp knows (" +
                         std::to_string(kSchemaVersion) +
                         "); it was left as it is: use the qt70otp that made it, or a newer one");
  }
}

void Store::CreatePool(const PoolDefinition& pool) {
  auto bad = [](const std::string& why) { throw StoreError(StoreError::Kind::BadInput, why); };
  if (const std::string problem = CheckPoolName(pool.name); !problem.empty()) bad(problem);
  std::string problem;
  const auto format = SerialFormat::Parse(pool.format, &problem);
  if (!format) bad(problem);
  problem = CheckPoolRange(*format, pool.first, pool.last);
  if (!problem.empty()) bad("pool " + pool.name + ": " + problem);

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
  status.burnt = issued > ended_otherwise ? issued - ended_otherwise : 0;
  status.free = status.last + 1 - next_new + status.released;
  if (row[8]) {
    status.next = static_cast<uint64_t>(Int(row[8]));
  } else if (next_new <= status.last) {
    status.next = next_new;
  }
  if (status.next) {
    std::string problem;
    if (const auto format = SerialFormat::Parse(status.format, &problem)) {
      status.next_serial = format->Format(*status.next);
    }
  }
  return status;
}

PoolStatus Store::Status(const std::string& pool) {
  const auto rows = m_link->Exec(std::string(kStatusSelect) + " WHERE p.name = $1", {pool});
  if (rows.empty()) {
    throw StoreError(StoreError::Kind::NotFound,
                     "there is no pool named " + EscapeControls(pool) + " in " + EscapeControls(m_shown));
  }
  return StatusOfRow(rows[0]);
}

std::vector<PoolStatus> Store::ListPools() {
  std::vector<PoolStatus> pools;
  for (const auto& row : m_link->Exec(std::string(kStatusSelect) + " ORDER BY p.name")) {
    pools.push_back(StatusOfRow(row));
  }
  return pools;
}

unsigned Store::ReapDeadLocked(int64_t now_ms) {
  // Judged by what is true on this machine now, whoever asks.
  const Holder here = Holder::Current();
  unsigned reaped = 0;
  const auto rows = m_link->Exec(
      "SELECT pool, number, token, station, boot_id, pid, start_ticks FROM qt70_numbers"
      " WHERE host_id = $1 AND state = 'reserved' ORDER BY pool, number",
      {here.host_id});
  for (const auto& row : rows) {
    Holder recorded;
    recorded.host_id = here.host_id;
    recorded.station = row[3].value_or("");
    recorded.boot_id = row[4].value_or("");
    recorded.pid = Int(row[5]);
    recorded.start_ticks = static_cast<uint64_t>(Int(row[6]));
    if (Judge(recorded, here) == Liveness::Alive) continue;
    const std::string note =
        recorded.boot_id != here.boot_id
            ? "abandoned: the machine restarted while station " + recorded.station + " held it"
            : "abandoned: process " + std::to_string(recorded.pid) + " of station " +
                  recorded.station + " ended while holding it";
    m_link->Exec(
        "UPDATE qt70_numbers SET state = 'failed', ended_ms = $1, note = $2"
        " WHERE pool = $3 AND number = $4 AND token = $5 AND state = 'reserved'",
        {now_ms, note, row[0].value_or(""), Int(row[1]), row[2].value_or("")});
    ++reaped;
  }
  return reaped;
}

unsigned Store::ReapDead() {
  Transaction txn(*m_link);
  const unsigned reaped = ReapDeadLocked(NowMs());
  txn.Commit();
  return reaped;
}

Reservation Store::Reserve(const std::string& pool, const Holder& holder) {
  if (holder.station.empty() || holder.host_id.empty()) {
    throw StoreError(StoreError::Kind::BadInput, "a reservation needs a station and a machine");
  }
  const bool pg = m_link->GetDialect() == Dialect::Postgres;
  const int64_t now = NowMs();
  Transaction txn(*m_link);
  ReapDeadLocked(now);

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

  Reservation r;
  r.pool = pool;
  r.token = NewToken();
  const std::string station = AsUtf8(holder.station);
  const auto released = m_link->Exec(
      "SELECT number FROM qt70_numbers WHERE pool = $1 AND state = 'released' ORDER BY number LIMIT 1",
      {pool});
  if (!released.empty()) {
    r.number = static_cast<uint64_t>(Int(released[0][0]));
    m_link->Exec(
        "UPDATE qt70_numbers SET state = 'reserved', token = $3, station = $4, host_id = $5,"
        " boot_id = $6, pid = $7, start_ticks = $8, issues = issues + 1, reserved_ms = $9,"
        " ended_ms = NULL, note = NULL WHERE pool = $1 AND number = $2 AND state = 'released'",
        {pool, static_cast<int64_t>(r.number), r.token, station, holder.host_id, holder.boot_id,
         holder.pid, static_cast<int64_t>(holder.start_ticks), now});
  } else if (next_new <= last) {
    r.number = static_cast<uint64_t>(next_new);
    m_link->Exec(
        "INSERT INTO qt70_numbers (pool, number, serial, state, token, station, host_id, boot_id,"
        " pid, start_ticks, issues, reserved_ms) VALUES ($1, $2, $10, 'reserved', $3, $4, $5, $6,"
        " $7, $8, 1, $9)",
        {pool, next_new, r.token, station, holder.host_id, holder.boot_id, holder.pid,
         static_cast<int64_t>(holder.start_ticks), now, format->Format(r.number)});
    m_link->Exec("UPDATE qt70_pools SET next_number = $2 WHERE name = $1", {pool, next_new + 1});
  } else {
    throw StoreError(StoreError::Kind::Exhausted,
                     "pool " + pool + " in " + EscapeControls(m_shown) + " has no free number left");
  }
  r.serial = format->Format(r.number);
  txn.Commit();
  return r;
}

std::string Store::EndReservation(const Reservation& reservation, NumberEnd end) {
  const auto rows = m_link->Exec(
      "UPDATE qt70_numbers SET state = $1, ended_ms = $2"
      " WHERE pool = $3 AND number = $4 AND token = $5 AND state = 'reserved' RETURNING number",
      {std::string(NumberEndName(end)), NowMs(), reservation.pool,
       static_cast<int64_t>(reservation.number), reservation.token});
  if (!rows.empty()) return "";
  const auto now = m_link->Exec(
      "SELECT state, token, note FROM qt70_numbers WHERE pool = $1 AND number = $2",
      {reservation.pool, static_cast<int64_t>(reservation.number)});
  std::string why = "it is not in the pool";
  if (!now.empty()) {
    const std::string state = now[0][0].value_or("");
    if (now[0][1].value_or("") != reservation.token) {
      why = "it was given back and issued again since";
    } else {
      why = "it is " + state + " already";
      if (now[0][2]) why += " (" + *now[0][2] + ")";
    }
  }
  return "the reservation of " + EscapeControls(reservation.serial) + " in pool " +
         EscapeControls(reservation.pool) + " cannot be ended " + NumberEndName(end) + ": " + why;
}

void Store::Finish(const Reservation& reservation, NumberEnd end) {
  const std::string problem = EndReservation(reservation, end);
  if (!problem.empty()) throw StoreError(StoreError::Kind::NotHeld, problem);
}

int64_t Store::FinishWithRecord(const Reservation& reservation, NumberEnd end,
                                const BurnRecord& record) {
  if (const std::string problem = CheckRecord(record); !problem.empty()) {
    throw StoreError(StoreError::Kind::BadInput, problem);
  }
  Transaction txn(*m_link);
  const std::string problem = EndReservation(reservation, end);
  const int64_t id = InsertRecord(record);
  txn.Commit();
  if (!problem.empty()) {
    throw StoreError(StoreError::Kind::NotHeld,
                     problem + " (the run's record was stored as record " + std::to_string(id) + ")");
  }
  return id;
}

int64_t Store::AddRecord(const BurnRecord& record) {
  if (const std::string problem = CheckRecord(record); !problem.empty()) {
    throw StoreError(StoreError::Kind::BadInput, problem);
  }
  return InsertRecord(record);
}

int64_t Store::InsertRecord(const BurnRecord& record) {
  // Texts from outside (a station name, a path) go to both databases as
  // UTF-8: 8-bit text that is not UTF-8 is taken as ISO-8859-1 (AsUtf8).
  auto text = [](const std::optional<std::string>& s) -> SqlValue {
    if (!s) return std::monostate{};
    return AsUtf8(*s);
  };
  auto image = [](const std::optional<OtpImage>& i) -> SqlValue {
    if (!i) return std::monostate{};
    return ImageHex(*i);
  };
  const auto rows = m_link->Exec(
      "INSERT INTO qt70_records (started_ms, ended_ms, station, target_kind, target, tool_version,"
      " config_sha256, pool, serial, image_before, image_after, write_entries, failed_bytes,"
      " verification, result, exit_status, requests, duration_us) VALUES ($1, $2, $3, $4, $5, $6,"
      " $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18) RETURNING id",
      {record.started_ms, record.ended_ms, AsUtf8(record.station), record.target_kind,
       AsUtf8(record.target), AsUtf8(record.tool_version), record.config_sha256, text(record.pool),
       text(record.serial), image(record.image_before), image(record.image_after),
       static_cast<int64_t>(record.write_entries), static_cast<int64_t>(record.failed_bytes),
       std::string(VerificationName(record.verification)), std::string(OutcomeName(record.result)),
       static_cast<int64_t>(record.exit_status), static_cast<int64_t>(record.requests),
       record.duration_us});
  return Int(rows.at(0).at(0));
}

void Store::ForEachRecord(const RecordFilter& filter,
                          const std::function<void(const BurnRecord&)>& each) {
  std::string sql = std::string("SELECT ") + kRecordColumns + " FROM qt70_records";
  std::vector<SqlValue> params;
  if (filter.serial) {
    params.emplace_back(*filter.serial);
    sql += " WHERE serial = $1";
  }
  if (filter.since_ms) {
    params.emplace_back(*filter.since_ms);
    sql += (params.size() == 1 ? " WHERE" : " AND");
    sql += " started_ms >= $" + std::to_string(params.size());
  }
  sql += " ORDER BY id";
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
    r.verification = VerificationFromName(row[14].value_or("")).value_or(Verification::NotRun);
    r.result = OutcomeFromName(row[15].value_or("")).value_or(RunOutcome::DeviceError);
    r.exit_status = static_cast<int>(Int(row[16]));
    r.requests = static_cast<uint64_t>(Int(row[17]));
    r.duration_us = Int(row[18]);
    each(r);
  });
}

std::vector<BurnRecord> Store::Records(const RecordFilter& filter) {
  std::vector<BurnRecord> records;
  ForEachRecord(filter, [&records](const BurnRecord& r) { records.push_back(r); });
  return records;
}

void Store::ReadRows(std::string_view sql, const std::vector<SqlValue>& params,
                     const std::function<void(const SqlRow&)>& row) {
  m_link->ForEach(sql, params, row);
}

nlohmann::json PoolStatusToJson(const PoolStatus& s) {
  nlohmann::json json = {{"name", s.name},         {"format", s.format},   {"first", s.first},
                         {"last", s.last},         {"free", s.free},       {"reserved", s.reserved},
                         {"burnt", s.burnt},       {"failed", s.failed},   {"released", s.released},
                         {"next", nullptr},        {"next_serial", nullptr}};
  if (s.next) {
    json["next"] = *s.next;
    json["next_serial"] = s.next_serial;
  }
  return json;
}

void ExportRecords(Store& store, const RecordFilter& filter, ExportFormat format, std::ostream& out) {
  if (format == ExportFormat::Csv) {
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
  out << (first ? "]\n" : "\n]\n");
}

}  // namespace qt70::prod

// The store's link over SQLite: one database file shared by every process
// of the machine. WAL journal, full synchronous commits (a commit is on disk
// before it returns), and a busy timeout so that writers queue instead of failing.

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/escape.h"
#include "base/file_ops.h"
#include "sql_link.h"
#include "store_error.h"

namespace qt70::prod {

namespace {

// How long a statement waits for another process's write lock.
constexpr int kBusyTimeoutMs = 10000;

class SqliteLink : public SqlLink {
 public:
  SqliteLink(std::string path, LinkAccess access) : m_path(std::move(path)), m_access(access) {}
  ~SqliteLink() override {
    if (m_db) sqlite3_close_v2(m_db);
  }

  void Open() {
    fileops::Entry entry;
    if (fileops::Inspect(m_path, &entry, true) == 0 && entry.kind != fileops::EntryKind::Regular) {
      Fail(entry.kind == fileops::EntryKind::Folder ? "it is a folder" : "it is not a regular file");
    }
    const bool readOnly = m_access == LinkAccess::ReadOnly;
    const int rc = sqlite3_open_v2(
        m_path.c_str(), &m_db,
        (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX,
        nullptr);
    if (rc != SQLITE_OK) Fail(m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc));
    if (readOnly) {
      // A reader takes the file as it is: no journal-mode switch, no
      // pragma that writes; it waits for writers as they wait for each other.
      sqlite3_extended_result_codes(m_db, 1);
      sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
      return;
    }
    // SQLite falls back to reading a file it may not write: say so now
    // rather than at the first allocation.
    if (sqlite3_db_readonly(m_db, "main") == 1) Fail("it cannot be written (no write permission)");
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    // A new file becomes a WAL database. Switching needs a moment alone
    // with the file, and SQLite answers "database is locked" at once, busy
    // timeout or not, while another process is switching the same new
    // file: that answer is waited out here, for as long as the timeout.
    const std::string mode = JournalModeWal();
    if (mode != "wal") Fail("the database cannot use a write-ahead log");
    Exec("PRAGMA synchronous=FULL");
    Exec("PRAGMA foreign_keys=ON");
  }

  Dialect GetDialect() const override { return Dialect::Sqlite; }

  void ForEach(std::string_view sql, const std::vector<SqlValue>& params,
               const std::function<void(const SqlRow&)>& each) override {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
      Fail(sqlite3_errmsg(m_db));
    }
    struct Finalize {
      sqlite3_stmt* s;
      ~Finalize() { sqlite3_finalize(s); }
    } finalize{stmt};
    // Parameters are named $1, $2, ... as in PostgreSQL.
    const int count = sqlite3_bind_parameter_count(stmt);
    for (int i = 1; i <= count; ++i) {
      const char* name = sqlite3_bind_parameter_name(stmt, i);
      const size_t index = name && name[0] == '$' ? std::strtoul(name + 1, nullptr, 10) : 0;
      if (index < 1 || index > params.size()) Fail("statement parameter out of range");
      const SqlValue& value = params[index - 1];
      int rc = SQLITE_OK;
      if (const auto* n = std::get_if<int64_t>(&value)) {
        rc = sqlite3_bind_int64(stmt, i, *n);
      } else if (const auto* s = std::get_if<std::string>(&value)) {
        rc = sqlite3_bind_text(stmt, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_null(stmt, i);
      }
      if (rc != SQLITE_OK) Fail(sqlite3_errmsg(m_db));
    }
    const int columns = sqlite3_column_count(stmt);
    SqlRow row(static_cast<size_t>(columns));
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) Fail(sqlite3_errmsg(m_db));
      for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
          row[static_cast<size_t>(c)].reset();
        } else {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          row[static_cast<size_t>(c)].emplace(text, static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
        }
      }
      each(row);
    }
  }

  void BeginWrite() override { Exec("BEGIN IMMEDIATE"); }
  void Commit() override { Exec("COMMIT"); }
  void Rollback() noexcept override {
    if (m_db && !sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  [[noreturn]] void Fail(const std::string& what) {
    throw StoreError(StoreError::Kind::Unavailable,
                     "production store " + EscapeControls(m_path) + ": " + EscapeControls(what));
  }

  std::string JournalModeWal() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (int attempt = 0;; ++attempt) {
      sqlite3_stmt* stmt = nullptr;
      int rc = sqlite3_prepare_v2(m_db, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr);
      std::string mode;
      if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
          mode = text ? text : "";
        }
      }
      const std::string error = sqlite3_errmsg(m_db);
      sqlite3_finalize(stmt);
      if (rc == SQLITE_ROW) return mode;
      const int primary = rc & 0xFF;
      if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) ||
          std::chrono::steady_clock::now() >= until) {
        Fail(error);
      }
      // 1, 2, 4 ... 32 ms between tries.
      std::this_thread::sleep_for(std::chrono::milliseconds(1 << std::min(attempt, 5)));
    }
  }

  std::string m_path;
  LinkAccess m_access;
  sqlite3* m_db = nullptr;
};

}  // namespace

std::unique_ptr<SqlLink> OpenSqlite(const std::string& path, LinkAccess access) {
  auto link = std::make_unique<SqliteLink>(path, access);
  link->Open();
  return link;
}

}  // namespace qt70::prod

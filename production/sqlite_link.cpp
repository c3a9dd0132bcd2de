// The store's link over SQLite: one database file shared by every process
// of the machine. WAL journal, full synchronous commits (a commit is on disk
// before it returns), and a busy timeout so that writers queue instead of
// failing. The leases of reservations are files in a folder beside the
// database, each locked (base/file_ops.h's LockExclusive: flock, or
// LockFileEx on Windows) by the process that holds it.

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <thread>

#include "base/escape.h"
#include "base/file_ops.h"
#include "base/paths.h"
#include "spool.h"
#include "sql_link.h"
#include "store_error.h"

namespace qt70::prod {

namespace {

// How long a statement waits for another process's write lock.
constexpr int kBusyTimeoutMs = 10000;
// A lease file that nobody holds and no reservation names is removed once
// it is this old: its maker takes its lock at once after making it.
constexpr std::chrono::seconds kStaleLease{60};

// A lease's name: 16 to 32 lower-case hexadecimal digits, nothing that
// could lead out of the lease folder.
bool LeaseName(const std::string& name) {
  return name.size() >= 16 && name.size() <= 32 &&
         name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// `path` as a file: URI, for the parameters only a URI can carry.
std::string FileUri(const std::string& path) {
  std::string uri = "file:";
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  return uri;
}

class SqliteLink : public SqlLink {
 public:
  explicit SqliteLink(std::string path) : m_path(std::move(path)), m_leaseFolder(m_path + "-leases") {}
  ~SqliteLink() override {
    if (m_db) sqlite3_close_v2(m_db);
    for (const auto& [name, fd] : m_taken) fileops::Close(fd);
    if (m_leaseFd >= 0) {
      // Removed while still locked, so that nobody takes a file that is going.
      if (m_forgetLease) fileops::Remove(LeasePath(m_lease));
      fileops::Close(m_leaseFd);
    }
  }

  void Open(LinkAccess access) {
    fileops::Entry entry;
    if (fileops::Inspect(m_path, &entry, true) == 0 && entry.kind != fileops::EntryKind::Regular) {
      throw StoreError(StoreError::Kind::NotAStore,
                       "production store " + EscapeControls(m_path) + ": " +
                           (entry.kind == fileops::EntryKind::Folder ? "it is a folder"
                                                                     : "it is not a regular file"));
    }
    m_readOnly = access == LinkAccess::ReadOnly;
    const int flags = m_readOnly ? SQLITE_OPEN_READONLY
                                 : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(m_path.c_str(), &m_db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) Fail(m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc));
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    if (m_readOnly) {
      // A WAL database needs its shared-memory file even to be read; in a
      // folder this process may not write, and with no writer at work (no
      // log beside it), it is read as a file nobody changes.
      rc = sqlite3_exec(m_db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
      if ((rc & 0xFF) == SQLITE_CANTOPEN || (rc & 0xFF) == SQLITE_READONLY) {
        fileops::Entry wal;
        if (fileops::Inspect(m_path + "-wal", &wal, true) != 0 || wal.size == 0) {
          sqlite3_close_v2(m_db);
          m_db = nullptr;
          rc = sqlite3_open_v2((FileUri(m_path) + "?immutable=1").c_str(), &m_db,
                               SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
          if (rc != SQLITE_OK) Fail(m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc));
          sqlite3_extended_result_codes(m_db, 1);
        }
      }
      return;
    }
    // SQLite falls back to reading a file it may not write: say so now
    // rather than at the first allocation.
    if (sqlite3_db_readonly(m_db, "main") == 1) Fail("it cannot be written (no write permission)");
    Exec("PRAGMA synchronous=FULL");
    Exec("PRAGMA foreign_keys=ON");
  }

  void PrepareToWrite() override {
    // A new file becomes a WAL database. Switching needs a moment alone
    // with the file, and SQLite answers "database is locked" at once, busy
    // timeout or not, while another process is switching the same new
    // file: that answer is waited out here, for as long as the timeout.
    const std::string mode = JournalModeWal();
    if (mode != "wal") Fail("the database cannot use a write-ahead log");
  }

  std::string Lease() override {
    if (m_leaseFd >= 0) return m_lease;
    if (m_readOnly) Fail("a store opened to read holds no lease");
    if (const int err = fileops::MakeFolder(m_leaseFolder, 0777); err != 0 && err != EEXIST) {
      Fail("cannot make the folder for its leases " + m_leaseFolder + ": " + std::strerror(err));
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::string name = NewUniqueId();
      const std::string path = LeasePath(name);
      int fd = -1;
      if (const int err = fileops::CreateNewFile(path, &fd); err != 0) {
        if (err == EEXIST) continue;
        Fail("cannot make the lease file " + path + ": " + std::strerror(err));
      }
      if (const int err = fileops::LockExclusive(fd); err != 0) {
        fileops::Remove(path);
        fileops::Close(fd);
        Fail("cannot lock the lease file " + path + ": " + std::strerror(err));
      }
      m_leaseFd = fd;
      m_lease = name;
      return m_lease;
    }
    Fail("no free name for a lease file in " + m_leaseFolder);
  }

  LeaseCheck CheckLease(const std::string& lease) override {
    if (!LeaseName(lease)) return LeaseCheck::Unknown;
    if (lease == m_lease) return LeaseCheck::Held;
    if (m_taken.count(lease)) return LeaseCheck::Taken;
    // A file that is not there (removed by hand, or the store copied
    // without its leases) tells nothing about its holder.
    int fd = -1;
    if (fileops::OpenToLock(LeasePath(lease), &fd) != 0) return LeaseCheck::Unknown;
    const int err = fileops::LockExclusive(fd);
    if (err == 0) {
      m_taken[lease] = fd;
      return LeaseCheck::Taken;
    }
    fileops::Close(fd);
    return err == EWOULDBLOCK ? LeaseCheck::Held : LeaseCheck::Unknown;
  }

  void ReleaseLease(const std::string& lease, bool forget) noexcept override {
    const auto taken = m_taken.find(lease);
    if (taken == m_taken.end()) return;
    if (forget) fileops::Remove(LeasePath(lease));
    fileops::Close(taken->second);
    m_taken.erase(taken);
  }

  bool AdoptLease(const std::string& lease) override {
    // An earlier link of this process holds its lock for as long as it is
    // kept open; only this link's own lease is this link's.
    return lease == m_lease;
  }

  void SweepLeases(const std::vector<std::string>& named) override {
    namespace fs = std::filesystem;
    std::error_code error;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(m_leaseFolder, error), end; !error && it != end;
         it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (!LeaseName(name) || name == m_lease || m_taken.count(name) ||
          std::find(named.begin(), named.end(), name) != named.end()) {
        continue;
      }
      const std::string path = LeasePath(name);
      std::error_code failed;
      if (it->symlink_status(failed).type() != fs::file_type::regular) continue;
      const auto written = it->last_write_time(failed);
      if (failed || now - written < kStaleLease) continue;
      int fd = -1;
      if (fileops::OpenToLock(path, &fd) != 0) continue;
      if (fileops::LockExclusive(fd) == 0) fileops::Remove(path);
      fileops::Close(fd);
    }
  }

  void SetForgetLeaseAtClose(bool forget) override { m_forgetLease = forget; }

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
    // A file that SQLite does not take for a database is no store; every
    // other failure may pass (a full disk, a lock held too long).
    const bool notADatabase = m_db && (sqlite3_extended_errcode(m_db) & 0xFF) == SQLITE_NOTADB;
    throw StoreError(notADatabase ? StoreError::Kind::NotAStore : StoreError::Kind::Unavailable,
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

  std::string LeasePath(const std::string& name) const { return JoinPath(m_leaseFolder, name); }

  std::string m_path;
  sqlite3* m_db = nullptr;
  bool m_readOnly = false;
  std::string m_leaseFolder;
  std::string m_lease;  // this link's own lease, once taken
  int m_leaseFd = -1;
  bool m_forgetLease = true;
  std::map<std::string, int> m_taken;  // leases of others this link holds for a moment
};

}  // namespace

std::unique_ptr<SqlLink> OpenSqlite(const std::string& path, LinkAccess access) {
  auto link = std::make_unique<SqliteLink>(path);
  link->Open(access);
  return link;
}

}  // namespace qt70::prod

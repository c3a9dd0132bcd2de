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

// A parameter: NULL, an integer or a text.
using SqlValue = std::variant<std::monostate, int64_t, std::string>;
// A row: one text per column, nothing for NULL.
using SqlRow = std::vector<std::optional<std::string>>;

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
};

// What a link may do. A read-only link never writes: on SQLite the file is
// opened read-only (never created, its journal mode left as it is); on
// PostgreSQL every transaction of the session is read-only.
enum class LinkAccess { ReadWrite, ReadOnly };

// Opens a SQLite database file, creating it when missing (read-write), or
// an existing one to read only.
std::unique_ptr<SqlLink> OpenSqlite(const std::string& path, LinkAccess access = LinkAccess::ReadWrite);
// Connects to PostgreSQL with a connection URI.
std::unique_ptr<SqlLink> OpenPostgres(const std::string& uri, LinkAccess access = LinkAccess::ReadWrite);

// The URI with any password replaced by "***", for messages.
std::string RedactUri(const std::string& uri);

}  // namespace qt70::prod

// The store's link over PostgreSQL (libpq): one server shared by every
// station of a line. Statements carry their parameters separately from the
// text, and long results arrive row by row.

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/escape.h"
#include "sql_link.h"
#include "store_error.h"

namespace qt70::prod {

namespace {

// How long a connection attempt may take, unless the URI says otherwise.
constexpr const char* kConnectTimeoutSeconds = "10";
// How long a statement waits for a row or table another station has locked.
constexpr const char* kLockTimeout = "SET lock_timeout = '15s'";
// A station that vanishes inside a transaction (power loss, a cut cable)
// must not hold a pool's lock until its connection times out.
constexpr const char* kIdleTimeout = "SET idle_in_transaction_session_timeout = '30s'";

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class PgLink : public SqlLink {
 public:
  PgLink(std::string uri, LinkAccess access)
      : m_shown(RedactUri(uri)), m_uri(std::move(uri)), m_access(access) {}
  ~PgLink() override {
    if (m_conn) PQfinish(m_conn);
  }

  void Open() {
    // The URI is expanded as the database name; its own settings override
    // the connect timeout given before it.
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {kConnectTimeoutSeconds, m_uri.c_str(), nullptr};
    m_conn = PQconnectdbParams(keys, values, 1);
    if (!m_conn) Fail("out of memory");
    if (PQstatus(m_conn) != CONNECTION_OK) Fail(Trimmed(PQerrorMessage(m_conn)));
    Exec(kLockTimeout);
    Exec(kIdleTimeout);
    Exec("SET client_min_messages = warning");
    // Every transaction of a reader's session, each lone statement too, is
    // read-only: the server itself refuses any write.
    if (m_access == LinkAccess::ReadOnly) Exec("SET default_transaction_read_only = on");
  }

  Dialect GetDialect() const override { return Dialect::Postgres; }

  void ForEach(std::string_view sql, const std::vector<SqlValue>& params,
               const std::function<void(const SqlRow&)>& each) override {
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (size_t i = 0; i < params.size(); ++i) {
      if (const auto* n = std::get_if<int64_t>(&params[i])) {
        texts[i] = std::to_string(*n);
        values[i] = texts[i].c_str();
      } else if (const auto* s = std::get_if<std::string>(&params[i])) {
        values[i] = s->c_str();
      }
    }
    const std::string text(sql);
    if (!PQsendQueryParams(m_conn, text.c_str(), static_cast<int>(params.size()), nullptr,
                           values.data(), nullptr, nullptr, 0)) {
      Fail(Trimmed(PQerrorMessage(m_conn)));
    }
    PQsetSingleRowMode(m_conn);
    // Every result is read to the end, even after an error or an exception
    // thrown by `each`, so that the connection is ready for the next statement.
    std::string error;
    SqlRow row;
    for (Result r(PQgetResult(m_conn)); r; r.reset(PQgetResult(m_conn))) {
      const ExecStatusType status = PQresultStatus(r.get());
      if (status == PGRES_SINGLE_TUPLE && error.empty()) {
        const int columns = PQnfields(r.get());
        row.assign(static_cast<size_t>(columns), std::nullopt);
        for (int c = 0; c < columns; ++c) {
          if (!PQgetisnull(r.get(), 0, c)) {
            row[static_cast<size_t>(c)].emplace(PQgetvalue(r.get(), 0, c),
                                                static_cast<size_t>(PQgetlength(r.get(), 0, c)));
          }
        }
        try {
          each(row);
        } catch (const std::exception& e) {
          error = e.what();
        }
      } else if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK &&
                 status != PGRES_COMMAND_OK && error.empty()) {
        error = Trimmed(PQresultErrorMessage(r.get()));
        if (error.empty()) error = Trimmed(PQerrorMessage(m_conn));
      }
    }
    if (!error.empty()) Fail(error);
  }

  void BeginWrite() override { Exec("BEGIN"); }
  void Commit() override { Exec("COMMIT"); }
  void Rollback() noexcept override {
    if (m_conn && PQtransactionStatus(m_conn) != PQTRANS_IDLE) {
      Result r(PQexec(m_conn, "ROLLBACK"));
    }
  }

 private:
  [[noreturn]] void Fail(const std::string& what) {
    throw StoreError(StoreError::Kind::Unavailable,
                     "production store " + EscapeControls(m_shown) + ": " + EscapeControls(what));
  }

  std::string m_shown;
  std::string m_uri;
  LinkAccess m_access;
  PGconn* m_conn = nullptr;
};

}  // namespace

std::unique_ptr<SqlLink> OpenPostgres(const std::string& uri, LinkAccess access) {
  auto link = std::make_unique<PgLink>(uri, access);
  link->Open();
  return link;
}

std::string RedactUri(const std::string& uri) {
  std::string shown = uri;
  // postgresql://user:password@host/...: the password sits between the
  // first ':' after the scheme and the '@' that ends the user part.
  const size_t scheme = shown.find("://");
  if (scheme != std::string::npos) {
    const size_t start = scheme + 3;
    const size_t end = shown.find_first_of("/?", start);
    const size_t at = shown.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start) {
      const size_t colon = shown.find(':', start);
      if (colon != std::string::npos && colon < at) shown.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // ...?password=secret&...: a parameter named password, however its name
  // is written (libpq decodes "pass%77ord" too).
  const size_t query = shown.find('?');
  if (query == std::string::npos) return shown;
  auto decoded = [](std::string_view text) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  };
  for (size_t start = query + 1; start <= shown.size();) {
    size_t end = shown.find('&', start);
    if (end == std::string::npos) end = shown.size();
    const size_t equals = shown.find('=', start);
    if (equals != std::string::npos && equals < end &&
        decoded(std::string_view(shown).substr(start, equals - start)) == "password") {
      shown.replace(equals + 1, end - equals - 1, "***");
      end = equals + 4;
    }
    start = end + 1;
  }
  return shown;
}

}  // namespace qt70::prod

// The store's link over PostgreSQL (libpq): one server shared by every
// station of a line. Statements carry their parameters separately from the
// text, and long results arrive row by row.

#include <libpq-fe.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "base/escape.h"
#include "redact.h"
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
// Nor hold its leases for the hours the system's TCP keepalive takes to
// notice it: the server gives up on a silent station after about two
// minutes (over TCP; a Unix socket notices at once).
constexpr const char* kKeepalives[] = {"SET tcp_keepalives_idle = 60",
                                       "SET tcp_keepalives_interval = 10",
                                       "SET tcp_keepalives_count = 6"};

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// libpq's reading of a connection string, option by option.
class ParsedConninfo {
 public:
  ParsedConninfo(const std::string& uri, std::string* problem) {
    char* error = nullptr;
    m_options = PQconninfoParse(uri.c_str(), &error);
    if (!m_options) *problem = error ? Trimmed(error) : "out of memory";
    if (error) PQfreemem(error);
  }
  ~ParsedConninfo() {
    if (m_options) PQconninfoFree(m_options);
  }
  ParsedConninfo(const ParsedConninfo&) = delete;
  ParsedConninfo& operator=(const ParsedConninfo&) = delete;
  explicit operator bool() const { return m_options != nullptr; }
  // The value given for `keyword`, or nothing.
  std::optional<std::string> Value(const char* keyword) const {
    for (const PQconninfoOption* o = m_options; o && o->keyword; ++o) {
      if (std::strcmp(o->keyword, keyword) == 0 && o->val) return std::string(o->val);
    }
    return std::nullopt;
  }

 private:
  PQconninfoOption* m_options = nullptr;
};

std::optional<int64_t> LeaseKey(const std::string& lease) {
  if (lease.empty() || lease.size() > 19 || lease.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::strtoll(lease.c_str(), nullptr, 10);
}

// libpq's notices (warnings of the server) on stderr, as libpq would print
// them, but through the redaction.
void NoticeToStderr(void*, const char* message) {
  std::cerr << "qt70otp: production store: " << EscapeControls(RedactPasswords(Trimmed(message)))
            << '\n';
}

class PgLink : public SqlLink {
 public:
  explicit PgLink(std::string uri) : m_shown(RedactPasswords(uri)), m_uri(std::move(uri)) {}
  ~PgLink() override {
    if (m_conn) PQfinish(m_conn);
  }

  void Open(LinkAccess access) {
    // Whatever part of the URI libpq quotes in a message, its password is
    // hidden there.
    HideSecretsOf(m_uri);
    std::string problem;
    const ParsedConninfo parsed(m_uri, &problem);
    if (!parsed) Refuse(problem);
    // libpq ends the user part at the first '@' or '/': a password with an
    // unencoded '/' or '@' (or an '@' elsewhere) would be read as a host,
    // a port or a database name, and quoted as such in its messages.
    if (const auto looks = UserInfoPassword(m_uri); looks && *looks != parsed.Value("password").value_or("")) {
      Refuse(
          "the user part of the URI holds a '/', '?' or '@' that is not percent-encoded (or an "
          "'@' later in the URI makes it ambiguous), so libpq would not read the password it "
          "shows; write them as %2F, %3F and %40");
    }
    // The URI is expanded as the database name; its own settings override
    // the connect timeout given before it.
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {kConnectTimeoutSeconds, m_uri.c_str(), nullptr};
    m_conn = PQconnectdbParams(keys, values, 1);
    if (!m_conn) Fail("out of memory");
    PQsetNoticeProcessor(m_conn, NoticeToStderr, nullptr);
    if (PQstatus(m_conn) != CONNECTION_OK) Fail(Trimmed(PQerrorMessage(m_conn)));
    Exec(kLockTimeout);
    Exec(kIdleTimeout);
    for (const char* keepalive : kKeepalives) Exec(keepalive);
    Exec("SET client_min_messages = warning");
    // Every transaction of a reader's session, each lone statement too, is
    // read-only: the server itself refuses any write.
    if (access == LinkAccess::ReadOnly) Exec("SET default_transaction_read_only = on");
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

  // The lease: a session-level advisory lock on a random key, held by this
  // session until it ends (a server restart or a dead client ends it too).
  std::string Lease() override {
    if (!m_lease.empty()) return m_lease;
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
      const int64_t key =
          static_cast<int64_t>(((uint64_t{random()} << 32) | random()) & 0x7FFFFFFFFFFFFFFFull);
      if (key == kPgSchemaLockKey || key == 0) continue;
      if (TryLock(key)) {
        m_lease = std::to_string(key);
        return m_lease;
      }
    }
    Fail("no free advisory lock for this connection's lease");
  }

  LeaseCheck CheckLease(const std::string& lease) override {
    const auto key = LeaseKey(lease);
    if (!key) return LeaseCheck::Unknown;
    if (lease == m_lease || m_adopted.count(lease)) return LeaseCheck::Held;
    if (!TryLock(*key)) return LeaseCheck::Held;
    m_taken.insert(lease);
    return LeaseCheck::Taken;
  }

  void ReleaseLease(const std::string& lease, bool) noexcept override {
    if (!m_taken.erase(lease)) return;
    try {
      Exec("SELECT pg_advisory_unlock($1)", {lease});
    } catch (const std::exception&) {
      // A connection that is gone has let go of its locks.
    }
  }

  bool AdoptLease(const std::string& lease) override {
    const auto key = LeaseKey(lease);
    if (!key) return false;
    if (lease == m_lease || m_adopted.count(lease)) return true;
    if (!TryLock(*key)) return false;
    m_adopted.insert(lease);
    return true;
  }

  void SetForgetLeaseAtClose(bool) override {}

 private:
  [[noreturn]] void Fail(const std::string& what) {
    throw StoreError(StoreError::Kind::Unavailable,
                     "production store " + EscapeControls(m_shown) + ": " + EscapeControls(what));
  }
  [[noreturn]] void Refuse(const std::string& what) {
    throw StoreError(StoreError::Kind::BadLocation,
                     "production store " + EscapeControls(m_shown) + ": " + EscapeControls(what));
  }

  bool TryLock(int64_t key) {
    const auto rows = Exec("SELECT pg_try_advisory_lock($1)", {key});
    return !rows.empty() && rows[0][0] == "t";
  }

  std::string m_shown;
  std::string m_uri;
  PGconn* m_conn = nullptr;
  std::string m_lease;
  std::set<std::string> m_taken;    // leases of others this link holds for a moment
  std::set<std::string> m_adopted;  // leases of earlier connections of this process
};

}  // namespace

std::unique_ptr<SqlLink> OpenPostgres(const std::string& uri, LinkAccess access) {
  auto link = std::make_unique<PgLink>(uri);
  link->Open(access);
  return link;
}

std::string PostgresIdentity(const std::string& uri) {
  std::string problem;
  const ParsedConninfo parsed(uri, &problem);
  if (!parsed) return "";
  // libpq's defaults (its environment variables, then its built-in ones)
  // for what the URI does not say.
  PQconninfoOption* defaults = PQconndefaults();
  auto fallback = [defaults](const char* keyword) -> std::string {
    for (const PQconninfoOption* o = defaults; o && o->keyword; ++o) {
      if (std::strcmp(o->keyword, keyword) == 0 && o->val) return o->val;
    }
    return "";
  };
  auto value = [&](const char* keyword) {
    const auto given = parsed.Value(keyword);
    return given && !given->empty() ? *given : fallback(keyword);
  };
  const std::string user = value("user");
  std::string db = value("dbname");
  if (db.empty()) db = user;
  std::string identity = "host=" + value("host") + "\nhostaddr=" + value("hostaddr") + "\nport=" +
                         value("port") + "\ndbname=" + db + "\nuser=" + user;
  if (defaults) PQconninfoFree(defaults);
  return identity;
}

}  // namespace qt70::prod

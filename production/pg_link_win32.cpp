// PostgreSQL stores on Windows: not available yet (libpq is not built for
// Windows here). A PostgreSQL URI is refused with a message that says so
// and never shows the URI, so no password can reach it.

#include "sql_link.h"
#include "store_error.h"

namespace qt70::prod {

std::unique_ptr<SqlLink> OpenPostgres(const std::string&, LinkAccess) {
  throw StoreError(StoreError::Kind::Unavailable,
                   "a PostgreSQL store cannot be used by the Windows build of qt70otp yet; "
                   "give a SQLite file with --db");
}

std::string RedactUri(const std::string& uri) {
  // Only the scheme: nothing of a URI that is never opened is needed.
  const size_t scheme = uri.find("://");
  return scheme == std::string::npos ? "***" : uri.substr(0, scheme + 3) + "***";
}

}  // namespace qt70::prod

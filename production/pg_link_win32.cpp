// PostgreSQL stores on Windows: not available yet (libpq is not built for
// Windows here). A PostgreSQL URI is refused with a message that says so
// and never shows the URI, so no password can reach it. The refusal is
// BadLocation: no store is waited for or spooled for, as for any other
// location that names no store this build can open.

#include "sql_link.h"
#include "store_error.h"

namespace qt70::prod {

std::unique_ptr<SqlLink> OpenPostgres(const std::string&, LinkAccess) {
  throw StoreError(StoreError::Kind::BadLocation,
                   "a PostgreSQL store cannot be used by the Windows build of qt70otp yet; "
                   "give a SQLite file with --db");
}

// Nothing is ever stored for such a store, so nothing is named after it.
std::string PostgresIdentity(const std::string&) { return ""; }

}  // namespace qt70::prod

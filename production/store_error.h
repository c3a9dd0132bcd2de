// The one error type of the production store: a message that says what is
// wrong and where, and a kind that a caller maps to its own exit status.
// Its message has passed the redaction of passwords, whoever wrote it.
#pragma once

#include <stdexcept>
#include <string>

#include "redact.h"

namespace qt70::prod {

class StoreError : public std::runtime_error {
 public:
  enum class Kind {
    Unavailable,  // the store cannot be opened or reached, or a statement failed
    BadInput,     // a pool name, format, range or record field that breaks a rule
    NotFound,     // no pool of that name
    Exists,       // a pool of that name exists already
    Exhausted,    // the pool has no free number left
    NewerSchema,  // the store was made by a newer version of the tool
    NotHeld,      // a reservation that is no longer held as reserved by its holder
    BadLocation,  // the location given is neither a SQLite file path nor a usable PostgreSQL URI
    NotAStore,    // the file or database is not a production store (another program's, or none)
  };
  StoreError(Kind kind, const std::string& message)
      : std::runtime_error(RedactPasswords(message)), m_kind(kind) {}
  Kind GetKind() const { return m_kind; }

 private:
  Kind m_kind;
};

}  // namespace qt70::prod

// The one error type of the production store: a message that says what is
// wrong and where, and a kind that a caller maps to its own exit status.
#pragma once

#include <stdexcept>
#include <string>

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
  };
  StoreError(Kind kind, const std::string& message) : std::runtime_error(message), m_kind(kind) {}
  Kind GetKind() const { return m_kind; }

 private:
  Kind m_kind;
};

}  // namespace qt70::prod

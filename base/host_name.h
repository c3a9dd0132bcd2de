// This machine's name, as the production records and the station name it.
#pragma once

#include <string>

namespace qt70 {

// The host name (gethostname; on Windows the DNS host name), or "localhost"
// when the system gives none.
std::string HostName();

}  // namespace qt70

/*
 * Asks Windows for the DNS host name and falls back to "localhost" when the call fails or returns
 * an empty name.
 */
#include <windows.h>

#include "host_name.h"

namespace qt70 {

std::string HostName() {
  char name[256] = "";
  DWORD size = sizeof name;
  if (!GetComputerNameExA(ComputerNameDnsHostname, name, &size) || name[0] == '\0')
    return "localhost";
  return name;
}

}  // namespace qt70

#include "win32_error_win32.h"

#include <windows.h>

#include <cstdio>

namespace qt70 {

std::string Win32ErrorText(uint32_t code) {
  char buffer[512];
  // English where the system has it, so that messages read alike on every
  // machine; else the system's own language.
  DWORD n = 0;
  for (DWORD language : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), 0ul}) {
    n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       language, buffer, sizeof buffer, nullptr);
    if (n) break;
  }
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' ')) --n;
  char number[32];
  std::snprintf(number, sizeof number, "(err=%lx)", static_cast<unsigned long>(code));
  return n ? std::string(buffer, n) + " " + number : std::string(number);
}

}  // namespace qt70

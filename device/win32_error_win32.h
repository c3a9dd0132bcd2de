// The system's text for a Windows error code. Built for Windows only.
#pragma once

#include <cstdint>
#include <string>

namespace qt70 {

// The system's message for `code` (a GetLastError value) without its line
// end, followed by the code in lower-case hexadecimal, as the port listing's
// texts give it: "Access is denied. (err=5)"; "(err=4d2)" alone when the
// system has no text for the code.
std::string Win32ErrorText(uint32_t code);

}  // namespace qt70

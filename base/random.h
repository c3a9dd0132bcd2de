// Random bytes from the system's generator for secrets and unique names
// (getrandom on Linux, BCryptGenRandom on Windows).
#pragma once

#include <cstddef>

namespace qt70 {

// Fills `size` bytes at `data`; 0, or the error number (errno's values)
// when the system gave none.
int RandomBytes(void* data, size_t size);

}  // namespace qt70

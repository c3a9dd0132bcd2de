// base/random.h on Windows: the system's preferred generator through
// BCryptGenRandom.
#include <windows.h>
#include <bcrypt.h>

#include <cerrno>
#include <climits>

#include "random.h"

namespace qt70 {

int RandomBytes(void* data, size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  while (size > 0) {
    const ULONG chunk = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return EIO;
    bytes += chunk;
    size -= chunk;
  }
  return 0;
}

}  // namespace qt70

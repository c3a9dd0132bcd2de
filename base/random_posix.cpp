// base/random.h on Linux: getrandom(2), which waits only until the kernel's
// generator is seeded once after boot.
#include <sys/random.h>

#include <cerrno>

#include "random.h"

namespace qt70 {

int RandomBytes(void* data, size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(bytes + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    got += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace qt70

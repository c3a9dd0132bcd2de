// base/sha256.h on Linux: OpenSSL's digest.
#include <openssl/evp.h>

#include <algorithm>

#include "sha256.h"

namespace qt70 {

bool Sha256Digest(std::string_view bytes, unsigned char (&digest)[32]) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The digest lands in a buffer big enough for any algorithm; a size other than 32 fails before
  // anything reaches the caller's array.
  if (EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_sha256(), nullptr) != 1 ||
      size != sizeof digest)
    return false;
  std::copy(out, out + size, digest);
  return true;
}

}  // namespace qt70

// base/sha256.h on Windows: the system's own SHA-256 (BCrypt), as OpenSSL's
// is used on Linux; both give the digests of tests/base/test_sha256.cpp.
#include <windows.h>
#include <bcrypt.h>

#include <climits>

#include "sha256.h"

namespace qt70 {

bool Sha256Digest(std::string_view bytes, unsigned char (&digest)[32]) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
    return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return false;
  }
  bool ok = true;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t left = bytes.size();
  while (ok && left > 0) {
    const ULONG chunk = left > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(left);
    ok = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(data), chunk, 0));
    data += chunk;
    left -= chunk;
  }
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return ok;
}

}  // namespace qt70

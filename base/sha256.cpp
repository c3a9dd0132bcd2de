#include "sha256.h"

namespace qt70 {

std::optional<std::string> Sha256Hex(std::string_view bytes) {
  unsigned char digest[32];
  if (!Sha256Digest(bytes, digest)) return std::nullopt;
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

}  // namespace qt70

/*
 * Hexadecimal text of the system's SHA-256 digest; a failed digest gives nothing.
 */
#include "sha256.h"

#include "hex.h"

namespace qt70 {

std::optional<std::string> Sha256Hex(std::string_view bytes) {
  unsigned char digest[32];
  if (!Sha256Digest(bytes, digest)) return std::nullopt;
  return HexText(digest, sizeof digest);
}

}  // namespace qt70

// SHA-256 of bytes, as records name a configuration by it: OpenSSL's on
// Linux (sha256_posix.cpp), the system's BCrypt on Windows (sha256_win32.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qt70 {

// SHA-256 of `bytes`, as 64 lower-case hexadecimal digits; nothing when
// the digest is not available.
std::optional<std::string> Sha256Hex(std::string_view bytes);

// The 32 bytes of the digest, from the system's library; false when it
// gave none.
bool Sha256Digest(std::string_view bytes, unsigned char (&digest)[32]);

}  // namespace qt70

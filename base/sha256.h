// SHA-256 of bytes (OpenSSL's), as records name a configuration by it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qt70 {

// SHA-256 of `bytes`, as 64 lower-case hexadecimal digits; nothing when
// the digest is not available.
std::optional<std::string> Sha256Hex(std::string_view bytes);

}  // namespace qt70

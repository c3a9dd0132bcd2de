/*
 * Writes each byte as two hex digits, high nibble first, from the sixteen-letter table picked by
 * `letters`.
 */
#include "hex.h"

namespace qt70 {

std::string HexText(const unsigned char* bytes, size_t size, HexLetters letters) {
  const char* digits = letters == HexLetters::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}

}  // namespace qt70

// Bytes as hexadecimal text, two digits a byte.
#pragma once

#include <cstddef>
#include <string>

namespace qt70 {

enum class HexLetters { Lower, Upper };

// `size` bytes from `bytes` as 2 * size digits: lower case for digests,
// ids and JSON; upper case where a stored format has always used it.
std::string HexText(const unsigned char* bytes, size_t size,
                    HexLetters letters = HexLetters::Lower);

}  // namespace qt70

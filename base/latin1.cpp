/*
 * Converts between Latin-1 and UTF-8 and checks text for well-formed UTF-8. Going to UTF-8, each
 * byte of 0x80 or above becomes a two-byte sequence. Going back, only code points up to U+00FF are
 * kept, and everything else becomes '?'. AsUtf8 uses the check to leave valid UTF-8 as it is and
 * to read anything else as Latin-1.
 */
#include "latin1.h"

#include <cstdint>

namespace qt70 {

std::string Latin1ToUtf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size() * 2);
  for (char c : latin1) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // The top two bits go into the lead byte and the low six into the continuation: 0xE9 becomes
      // 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string Utf8ToLatin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    unsigned char b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Length of the sequence from its lead byte; 0 for a stray byte.
    size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    // A bad or cut-off sequence gives one '?' and advances a single byte, so the bytes after it
    // are tried again as lead bytes.
    bool ok = len != 0 && i + len <= utf8.size();
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
    if (!ok) {
      out.push_back('?');
      ++i;
      continue;
    }
    // Only lead bytes 0xC2 and 0xC3 reach U+0080 to U+00FF. The overlong leads 0xC0 and 0xC1 give
    // values below 0x80, so C0 80 becomes '?'.
    if (len == 2 && b <= 0xC3) {
      unsigned cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      out.push_back(cp >= 0x80 ? static_cast<char>(cp) : '?');
    } else {
      out.push_back('?');
    }
    i += len;
  }
  return out;
}

bool IsUtf8(std::string_view text) {
  // The sequence's length from its lead byte, its value from all of it,
  // and the least value each length may carry.
  static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t more = lead < 0x80             ? 0
                        : (lead & 0xE0) == 0xC0 ? 1
                        : (lead & 0xF0) == 0xE0 ? 2
                        : (lead & 0xF8) == 0xF0 ? 3
                                                : 4;
    // A `more` of 4 means a continuation byte or 0xF8 and above in the lead position. The size
    // test catches a sequence that needs more bytes than are left.
    if (more == 4 || text.size() - i <= more) return false;
    uint32_t code = more == 0 ? lead : lead & (0x3Fu >> more);
    for (size_t k = 1; k <= more; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    // Refuses overlong forms, values past U+10FFFF and surrogates: E0 80 80 decodes to 0, which is
    // below 0x800.
    if (code < kLeast[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

std::string AsUtf8(std::string_view text) {
  return IsUtf8(text) ? std::string(text) : Latin1ToUtf8(text);
}

}  // namespace qt70

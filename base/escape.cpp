#include "escape.h"

#include <cstdio>

namespace qt70 {

namespace {

// The length of the well-formed UTF-8 sequence of two to four bytes at
// `at`, or 0 when the bytes there are not one.
size_t Utf8Length(std::string_view text, size_t at) {
  const unsigned char b = static_cast<unsigned char>(text[at]);
  size_t len;
  unsigned min;
  unsigned code;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, min = 0x80, code = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, min = 0x800, code = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, min = 0x10000, code = b & 0x07;
  } else {
    return 0;
  }
  if (at + len > text.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[at + i]);
    if ((c & 0xC0) != 0x80) return 0;
    code = (code << 6) | (c & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

void AppendHex(std::string& out, unsigned char b) {
  char hex[5];
  std::snprintf(hex, sizeof hex, "\\x%02X", b);
  out += hex;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[at]);
    if (b >= 0x80) {
      // A C1 control (0x80-0x9F) is a terminal command too, whether it
      // comes as UTF-8 (C2 80 to C2 9F) or as a byte of 8-bit text; other
      // UTF-8 characters and 8-bit letters are kept.
      if (const size_t len = Utf8Length(text, at); len != 0) {
        const unsigned char next = static_cast<unsigned char>(text[at + 1]);
        if (b == 0xC2 && next < 0xA0) {
          AppendHex(out, b);
          AppendHex(out, next);
        } else {
          out.append(text.substr(at, len));
        }
        at += len;
        continue;
      }
      if (b < 0xA0) AppendHex(out, b);
      else out.push_back(static_cast<char>(b));
      ++at;
      continue;
    }
    ++at;
    if (b >= 0x20 && b != 0x7F) {
      out.push_back(static_cast<char>(b));
      continue;
    }
    switch (b) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0x1B: out += "\\e"; break;
      default: AppendHex(out, b);
    }
  }
  return out;
}

std::string QuoteEscaped(std::string_view text) {
  // Built by appending: GCC 12 at -O3 warns, wrongly, of overlapping copies
  // in a concatenation that starts with a literal.
  std::string quoted(1, '"');
  quoted += EscapeControls(text);
  quoted += '"';
  return quoted;
}

}  // namespace qt70

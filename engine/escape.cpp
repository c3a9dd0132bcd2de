#include "escape.h"

#include <cstdio>

namespace qt70 {

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) {
      out.push_back(c);
      continue;
    }
    switch (b) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0x1B: out += "\\e"; break;
      default: {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", b);
        out += hex;
      }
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

// Serial-number formats: parsing the placeholder and formatting numbers.

#include "serial_format.h"

#include <cstdint>
#include <cstdio>

#include "base/escape.h"

namespace qt70::prod {

namespace {

bool Printable(char c) { return c >= 0x20 && c <= 0x7E; }

}  // namespace

std::optional<SerialFormat> SerialFormat::Parse(std::string_view text, std::string* problem) {
  const std::string shown = QuoteEscaped(text);
  for (size_t i = 0; i < text.size(); ++i) {
    if (!Printable(text[i])) {
      char where[96];
      std::snprintf(where, sizeof where, " has a character that is not printable ASCII (byte 0x%02X at offset %zu)",
                    static_cast<unsigned char>(text[i]), i);
      *problem = "the serial format " + shown + where;
      return std::nullopt;
    }
  }
  const size_t open = text.find('{');
  if (open == std::string_view::npos) {
    *problem = "the serial format " + shown + " has no placeholder {n}, {n:W} or {n:WX}";
    return std::nullopt;
  }
  const size_t close = text.find('}', open);
  if (close == std::string_view::npos) {
    *problem = "the serial format " + shown + " has a '{' without its '}'";
    return std::nullopt;
  }
  const std::string_view rest = text.substr(close + 1);
  if (text.substr(0, open).find('}') != std::string_view::npos ||
      rest.find_first_of("{}") != std::string_view::npos) {
    *problem = "the serial format " + shown +
               " must hold exactly one placeholder and no other '{' or '}'";
    return std::nullopt;
  }

  SerialFormat format;
  const std::string_view inner = text.substr(open + 1, close - open - 1);
  if (inner != "n") {
    // n:W or n:WX, W one or two decimal digits giving 1 to 15.
    std::string_view width_text = inner.substr(0, 2) == "n:" ? inner.substr(2) : std::string_view();
    if (!width_text.empty() && width_text.back() == 'X') {
      format.m_hex = true;
      width_text.remove_suffix(1);
    }
    unsigned width = 0;
    bool digits = !width_text.empty() && width_text.size() <= 2;
    for (char c : width_text) {
      if (c < '0' || c > '9') digits = false;
      else width = width * 10 + static_cast<unsigned>(c - '0');
    }
    if (!digits || width < 1 || width > kMaxSerialLength) {
      *problem = "the placeholder {" + std::string(inner) + "} of the serial format " + shown +
                 " is not one of {n}, {n:W} or {n:WX} with a width W from 1 to 15";
      return std::nullopt;
    }
    format.m_width = width;
  }
  format.m_text = std::string(text);
  format.m_prefix = std::string(text.substr(0, open));
  format.m_suffix = std::string(rest);
  return format;
}

std::string SerialFormat::Format(uint64_t number) const {
  char digits[32];
  std::snprintf(digits, sizeof digits, m_hex ? "%0*llX" : "%0*llu", static_cast<int>(m_width),
                static_cast<unsigned long long>(number));
  return m_prefix + digits + m_suffix;
}

std::string CheckPoolRange(const SerialFormat& format, uint64_t first, uint64_t last) {
  if (first > last) {
    return "the first number (" + std::to_string(first) + ") is greater than the last (" +
           std::to_string(last) + ")";
  }
  // Stored numbers are signed 64-bit values in both stores.
  if (last > static_cast<uint64_t>(INT64_MAX - 1)) return "the last number is too large";
  const std::string longest = format.Format(last);
  if (longest.size() > kMaxSerialLength) {
    return "the longest serial number, " + longest + ", has " + std::to_string(longest.size()) +
           " characters; the chip holds at most " + std::to_string(kMaxSerialLength);
  }
  return "";
}

}  // namespace qt70::prod

// The format of the serial numbers a pool issues: literal text around one
// placeholder for the number, e.g. "QT{n:08}" gives QT00000001.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qt70::prod {

// The longest serial number the chip's string field holds.
constexpr unsigned kMaxSerialLength = 15;

class SerialFormat {
 public:
  // Parses FMT: printable ASCII text with exactly one placeholder, `{n}`
  // (decimal), `{n:W}` (decimal, zero-padded to W digits) or `{n:WX}`
  // (upper-case hexadecimal, zero-padded to W digits), W from 1 to 15.
  // Returns nothing with `problem` set when the text breaks a rule.
  static std::optional<SerialFormat> Parse(std::string_view text, std::string* problem);

  // The serial number of `number`.
  std::string Format(uint64_t number) const;
  // The format text as given.
  const std::string& Text() const { return m_text; }

 private:
  std::string m_text;
  std::string m_prefix;
  std::string m_suffix;
  unsigned m_width = 0;
  bool m_hex = false;
};

// Checks that the numbers first..last of `format` make a usable pool: first
// <= last, and the serial number of `last` (the longest) fits the chip's
// 15 characters. Returns "" or what is wrong.
std::string CheckPoolRange(const SerialFormat& format, uint64_t first, uint64_t last);

}  // namespace qt70::prod

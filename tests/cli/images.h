// OTP images and write lists as the command-line tests build and read them:
// a blank image, the write list of a plan's output, the image after part of
// that list was burnt, and the trace lines of the bytes programmed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/text.h"

namespace qt70::test {

// A blank 512-byte image: low half 0x00, high half 0xFF.
inline std::vector<uint8_t> BlankImage() {
  std::vector<uint8_t> image(512, 0x00);
  std::fill(image.begin() + 0x100, image.end(), 0xFF);
  return image;
}

struct Entry {
  unsigned address;
  unsigned value;
};

// The write list of a plan's output ("Will write 0xVV at 0xAAA." lines).
inline std::vector<Entry> PlannedEntries(const std::string& out) {
  std::vector<Entry> list;
  for (const std::string& line : Lines(out)) {
    Entry e{};
    if (std::sscanf(line.c_str(), "Will write 0x%2X at 0x%3X.", &e.value, &e.address) == 2)
      list.push_back(e);
  }
  return list;
}

// The image after the first `n` entries of `list` were burnt: bits are only
// added below 0x100 and only removed from 0x100 up.
inline std::vector<uint8_t> Burnt(std::vector<uint8_t> image, const std::vector<Entry>& list,
                                  size_t n) {
  for (size_t i = 0; i < n && i < list.size(); ++i) {
    uint8_t& byte = image[list[i].address];
    byte = list[i].address < 0x100 ? static_cast<uint8_t>(byte | list[i].value)
                                   : static_cast<uint8_t>(byte & list[i].value);
  }
  return image;
}

// The "AAA = VV" lines that the run prints for each byte it programs.
inline size_t ProgrammedLines(const std::string& out) {
  size_t n = 0;
  for (const std::string& line : Lines(out)) {
    unsigned a = 0, v = 0;
    if (line.size() == 8 && std::sscanf(line.c_str(), "%3x = %2x", &a, &v) == 2) ++n;
  }
  return n;
}

}  // namespace qt70::test

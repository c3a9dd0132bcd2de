// A run that takes a serial number from a pool programs a copy of the
// configuration file in which SERIAL_NUMBER_STRING holds that number; the
// operator's file stays as it is.
#pragma once

#include <string>

namespace qt70::prod {

// The field that holds a chip's serial number: a pool's run puts its number there.
inline constexpr const char* kSerialNumberField = "SERIAL_NUMBER_STRING";

// Returns the configuration document `config` (the bytes of a file) with
// the SERIAL_NUMBER_STRING of every Config element replaced by `serial`
// (16 Byte elements, Index 0 to 15, the characters then zeros; the element
// is added when the file has none, and every other copy of it is removed).
// `serial` must be 1 to 15 printable ASCII characters. Returns "" with
// `problem` set when the serial is unusable or the document cannot be
// parsed or has no Config element; `name` names the file in messages.
std::string ConfigWithSerial(const std::string& config, const std::string& name,
                             const std::string& serial, std::string* problem);

// "" unless a pair of the configuration's ADDRESS_VALUE (read as the
// reader reads it: a number in C notation, 12 bits) sets one of the chip
// registers `first` to `first` + `count` - 1, from which the chip takes its
// serial number string: then "the pairs of NAME override the serial
// number: ...", since a pool's number in the string would never be what the
// chip reports. A document that cannot be parsed gives "" (the reader says why).
std::string PairsOverridingSerial(const std::string& config, const std::string& name,
                                  unsigned first, unsigned count);

}  // namespace qt70::prod

// A run that takes a serial number from a pool programs a copy of the
// configuration file in which SERIAL_NUMBER_STRING holds that number; the
// operator's file stays as it is.
#pragma once

#include <string>

namespace qt70::prod {

// Returns the configuration document `config` (the bytes of a file) with
// the SERIAL_NUMBER_STRING of every Config element replaced by `serial`
// (16 Byte elements, Index 0 to 15, the characters then zeros; the element
// is added when the file has none, and every other copy of it is removed).
// `serial` must be 1 to 15 printable ASCII characters. Returns "" with
// `problem` set when the serial is unusable or the document cannot be
// parsed or has no Config element; `name` names the file in messages.
std::string ConfigWithSerial(const std::string& config, const std::string& name,
                             const std::string& serial, std::string* problem);

}  // namespace qt70::prod

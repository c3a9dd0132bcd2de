// --events-fd on Windows: not available. Only the station's workers write
// events, and the station is not built for Windows.
#include "events.h"

namespace qt70::cli {

void SetEventsFd(int) {}

std::string CheckEventsFd(int fd) {
  return "--events-fd " + std::to_string(fd) +
         ": events are written for the station's workers only, and the station does not run on "
         "Windows";
}

void EmitChipEvent() {}

void EmitSerialEvent(const std::string&) {}

void EmitProgressEvent(unsigned, unsigned) {}

}  // namespace qt70::cli

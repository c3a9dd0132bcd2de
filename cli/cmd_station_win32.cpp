// qt70otp station on Windows: not available yet. The station follows ports
// as they come and go and runs a worker process per chip, which the Windows
// build does not do; it says so and starts nothing.
#include <iostream>

#include "cli.h"

namespace qt70::cli {

int cmd_station(const Options&) {
  std::cerr << "qt70otp: the station is not available on Windows yet; program one chip at a time "
               "with `qt70otp program CONFIG.xml --port COMn`\n";
  return kExitUsage;
}

}  // namespace qt70::cli

// The ports folder on Windows: there is none. Emulated chips are served as
// ports by qt70chip on Linux only; on Windows every port is a COM port of
// the driver, and --ports-dir names a folder that nothing reads.
#include "device/ports_dir.h"

namespace qt70 {

std::string PortsDir(const std::string& option) { return option; }

}  // namespace qt70

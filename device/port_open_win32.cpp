// Opening a port by name on Windows: the COM port of that name.
#include "device/com_transport_win32.h"
#include "device/port_open.h"
#include "device/ports_dir.h"

namespace qt70 {

OpenResult OpenPort(const std::string& name, const std::string&) {
  OpenResult result;
  // The name goes into the device path "\\.\NAME": one that holds a
  // separator or a drive colon would lead to another device or a volume.
  if (!IsPlainPortName(name) || name.find_first_of("\\:") != std::string::npos) {
    result.status = OpenStatus::BadName;
    result.error = "'" + name + "' is not a port name";
    return result;
  }
  result = OpenComPort(name);
  if (result.status != OpenStatus::Ok) result.error = "port " + name + ": " + result.error;
  return result;
}

}  // namespace qt70

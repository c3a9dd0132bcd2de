// Ports coming and going on Windows: not followed yet. The driver's ports
// arrive and leave as device interfaces (RegisterDeviceNotification on a
// window), which only the dialog and the station need, and neither is built
// for Windows; the command line lists and opens ports when it runs. Start
// says so, and the monitor never reports anything.
#include "device/hotplug.h"

#include <windows.h>

namespace qt70 {

CPortMonitor::~CPortMonitor() = default;

bool CPortMonitor::Start(const std::string&, Callback, std::string* error) {
  if (error) *error = "ports coming and going are not followed on Windows";
  return false;
}

void CPortMonitor::Stop() {}

std::vector<int> CPortMonitor::Fds() const { return {}; }

int CPortMonitor::Dispatch() { return 0; }

int CPortMonitor::Poll(int timeoutMs) {
  if (timeoutMs > 0) Sleep(static_cast<DWORD>(timeoutMs));
  return 0;
}

}  // namespace qt70

// qt70otp ports: the ports present, one name a line, in the order of the
// dialog's port list.

#include <iostream>
#include <vector>

#include "base/escape.h"
#include "cli.h"
#include "console_operator.h"
#include "device/device_session.h"
#include "device/ports.h"
#include "device/ports_dir.h"
#include "json_report.h"

namespace qt70::cli {

int cmd_ports(const Options& options) {
  if (!options.positional.empty()) return Usage("ports takes no file argument");
  if (!options.image.empty() || !options.port.empty() || !options.faults.empty() ||
      !options.xml_out.empty())
    return Usage("ports takes only --ports-dir");
  ConsoleOperator ui;
  CDeviceLink link{ui};
  CSettings settings;
  CDeviceSession session(link, settings, ui, PortsDir(options.ports_dir));
  std::vector<std::string> list;
  int status = kExitOk;
  try {
    session.EnumCOMPorts(list);
  } catch (const PortEnumError& e) {
    // The names found before the failure are still worth showing.
    ui.MessageBox(e.what(), "Error", MB_ICONERROR);
    status = kExitDevice;
  }
  // A name is whatever a device or a file in the ports folder is called.
  for (const std::string& name : list) std::cout << EscapeControls(name) << '\n';
  if (options.doc) {
    nlohmann::ordered_json& ports = (*options.doc)["ports"] = nlohmann::ordered_json::array();
    for (const std::string& name : list) ports.push_back(AsUtf8(name));
  }
  return status;
}

}  // namespace qt70::cli

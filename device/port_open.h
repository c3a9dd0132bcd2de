// Opening a port by name: a served emulated chip in the ports folder, or a
// serial device under /dev.
#pragma once

#include <memory>
#include <string>

#include "driver.h"

namespace qt70 {

// Ok: opened. Busy: another program holds the port. Missing: no such port.
// BadName: not a port name. Refused: the port is there but may not or must
// not be used: the system denies this user access, its ports folder or
// socket could be another user's, or the name stands for both an emulated
// port and a device.
enum class OpenStatus { Ok, Busy, Missing, BadName, Refused };

struct OpenResult {
  std::unique_ptr<ITransport> transport;  // set when status is Ok
  OpenStatus status = OpenStatus::Missing;
  std::string error;  // what went wrong, naming the port; empty when Ok
};

// Opens port NAME: the emulated port NAME in the ports folder when that
// socket exists, else /dev/NAME. An empty `portsDir` means PortsDir("").
// A name that is not a plain file name gives BadName and touches nothing.
// The ports folder is used only when CheckPortsDir trusts it and a socket
// only when it belongs to this user; when the folder exists but is not
// trusted, no port is opened at all (Refused, naming the folder). A name
// that is both a socket there and an entry of /dev is Refused rather than
// guessed at: an emulated port never stands in for a real device.
OpenResult OpenPort(const std::string& name, const std::string& portsDir);

}  // namespace qt70

/*
 * Turns a port name into an open transport: either the socket of an emulated chip in a trusted
 * ports folder, or the serial device /dev/NAME. Once a name passes IsPlainPortName, every error
 * text that comes back starts with "port NAME: ". The folder's trust decides which of the two
 * paths is taken.
 */
#include "port_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ports_dir.h"
#include "serial_transport.h"
#include "socket_transport.h"

namespace qt70 {

OpenResult OpenPort(const std::string& name, const std::string& portsDir) {
  OpenResult result;
  if (!IsPlainPortName(name)) {
    result.status = OpenStatus::BadName;
    result.error = "'" + name + "' is not a port name";
    return result;
  }
  // The lambda moves `result` out, so it must be its last use; each caller returns its value at
  // once.
  auto refuse = [&](const std::string& why) {
    result.status = OpenStatus::Refused;
    result.error = "port " + name + ": " + why;
    return std::move(result);
  };
  // An empty folder falls back to PortsDir(""), which looks at the environment and then the
  // default places.
  const std::string dir = portsDir.empty() ? PortsDir("") : portsDir;
  const std::string device = "/dev/" + name;

  const PortsDirCheck folder = CheckPortsDir(dir);
  switch (folder.trust) {
    case PortsDirTrust::Missing: break;  // no emulated chip served: the device
    case PortsDirTrust::Unusable:
    case PortsDirTrust::Untrusted: return refuse(folder.error);
    case PortsDirTrust::Trusted: {
      // The checked real path, so that a link changed since leads nowhere new.
      const std::string entry = folder.path + (folder.path == "/" ? "" : "/") + name;
      struct stat st {};
      // ENOENT means no socket of that name, so the device is tried; any other error refuses the
      // port.
      if (lstat(entry.c_str(), &st) != 0) {
        const int err = errno;
        if (err != ENOENT)
          return refuse("cannot look for it in ports folder " + dir + ": " + std::strerror(err));
        break;
      }
      if (!S_ISSOCK(st.st_mode)) break;  // not a served port: the device
      if (st.st_uid != getuid())
        return refuse("its socket " + entry + " belongs to another user (uid " +
                      std::to_string(st.st_uid) + ")");
      // Any lstat outcome but ENOENT, even a permission error, counts as a device being there, so
      // the name is refused.
      struct stat dev {};
      if (lstat(device.c_str(), &dev) == 0 || errno != ENOENT)
        return refuse("the name stands for both the emulated port " + entry +
                      " and the device " + device +
                      "; stop that emulated chip or serve it under another name");
      std::string error;
      const std::string socketPath = PortSocketPath(folder.path, name, &error);
      if (socketPath.empty()) return refuse(error);
      // The socket's result replaces `result` whole, transport and status included.
      result = ConnectSocketPort(socketPath);
      if (result.status != OpenStatus::Ok) result.error = "port " + name + ": " + result.error;
      return result;
    }
  }
  result = OpenSerialDevice(device);
  if (result.status != OpenStatus::Ok) result.error = "port " + name + ": " + result.error;
  return result;
}

}  // namespace qt70

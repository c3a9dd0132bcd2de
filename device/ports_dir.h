// The ports folder: where served emulated chips appear, one Unix socket per
// port, named after the port.
#pragma once

#include <string>
#include <string_view>

namespace qt70 {

// The ports folder: `option` when it is not empty, else $QT70OTP_PORTS, else
// $XDG_RUNTIME_DIR/qt70otp/ports, else /tmp/qt70otp-<uid>/ports.
std::string PortsDir(const std::string& option);

// A port name that can stand as one file name: not empty, no '/', not "."
// or "..", no NUL. Any other name is refused and never made into a path.
bool IsPlainPortName(std::string_view name);

// The socket path of port `name` in folder `dir`. Empty when the name is
// not plain or the path does not fit a Unix socket address (with `error`).
std::string PortSocketPath(const std::string& dir, const std::string& name, std::string* error);

// What CheckPortsDir found.
enum class PortsDirTrust {
  Trusted,    // the folder may be used: `path` holds its real path
  Missing,    // the folder (or a folder above it) does not exist
  Unusable,   // it cannot be used: not a directory, not searchable, ... (`err`)
  Untrusted,  // another user could put sockets in it or swap it
};

struct PortsDirCheck {
  PortsDirTrust trust = PortsDirTrust::Missing;
  std::string path;   // the folder with every symbolic link resolved (Trusted)
  int err = 0;        // the system's error (Unusable)
  std::string error;  // what is wrong, naming the folder (Unusable, Untrusted)
};

// Any socket in the ports folder is taken for a port, so the folder may be
// used only when nobody but this user or root can put one there or swap
// the folder for another: the folder must be a directory that belongs to
// this user or root and that no other user may write, and so must every
// folder above it up to "/", except that a folder above it may be writable
// by others when it is sticky (as /tmp is), since then only the owners may
// rename or remove what is in it. Symbolic links are resolved first and
// the checks apply to the real path, which the caller then uses instead of
// `dir`, so that a link changed after the check leads nowhere new.
PortsDirCheck CheckPortsDir(const std::string& dir);

// Creates the ports folder and any missing parents with mode 0700, then
// applies CheckPortsDir. Returns false with a message otherwise.
bool EnsurePortsDir(const std::string& dir, std::string* error);

}  // namespace qt70

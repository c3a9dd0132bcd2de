// A COM port on Windows: the chip maker's driver presents every chip as one,
// and the driver requests go to it as DeviceIoControl on the port's handle.
// A port of any other driver rejects them, which the tool reads as a port
// without OTP access.
//
// Built for Windows only. The header keeps <windows.h> out: its MB_ and ID
// names collide with the tool's own.
#pragma once

#include <string>

#include "driver.h"
#include "port_open.h"

namespace qt70 {

class ComTransport : public ITransport {
 public:
  // Takes an open port handle (a HANDLE) opened for overlapped I/O.
  explicit ComTransport(void* handle);
  ~ComTransport() override;
  ComTransport(const ComTransport&) = delete;
  ComTransport& operator=(const ComTransport&) = delete;

  // One request with the 4-byte record as input and the output bytes of
  // `code` as output. The handle is overlapped, so the request carries an
  // OVERLAPPED and the call waits for it to complete before it returns: the
  // output is complete when this returns true.
  bool DeviceIoControl(uint32_t code, const QTUSB_CUSTOM_RW_GENERIC& in, uint8_t* out) override;

 private:
  void* m_handle;
  void* m_event;  // manual-reset event of the request in flight
};

// The device path of a port: "\\.\" and the name, e.g. \\.\COM5.
std::string ComDevicePath(const std::string& name);

// Opens port NAME exclusively (share mode 0) for reading, writing and
// overlapped I/O. Busy when another program holds it (or the system keeps
// this user out, which Windows reports the same way), Missing when there is
// no such port.
OpenResult OpenComPort(const std::string& name);

}  // namespace qt70

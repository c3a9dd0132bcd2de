/*
 * Opens a terminal device for exclusive use and forwards driver requests to it as ioctl calls.
 * OpenSerialDevice sorts open errors into Missing, Refused or Busy, refuses non-terminals, and
 * takes a flock and then TIOCEXCL before handing the descriptor to SerialTransport.
 * SerialTransport owns the descriptor, and on destruction drops exclusive mode and closes it. Each
 * DeviceIoControl copies the encoded record into an 8-byte buffer, lets the driver overwrite it,
 * and copies output_size(code) bytes back.
 */
#include "serial_transport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qt70 {

SerialTransport::~SerialTransport() {
  if (m_fd >= 0) {
    // Clears the exclusive mode set at open before the descriptor is closed.
    ioctl(m_fd, TIOCNXCL);
    close(m_fd);
  }
}

bool SerialTransport::DeviceIoControl(uint32_t code, const QTUSB_CUSTOM_RW_GENERIC& in,
                                      uint8_t* out) {
  uint8_t buffer[8] = {};
  const auto record = in.encode();
  std::memcpy(buffer, record.data(), record.size());
  int r;
  // EINTR is retried. Any other error, such as a code the driver does not know, returns false and
  // leaves out untouched.
  do r = ioctl(m_fd, static_cast<unsigned long>(code), buffer);
  while (r < 0 && errno == EINTR);
  if (r < 0) return false;
  std::memcpy(out, buffer, output_size(code));
  return true;
}

OpenResult OpenSerialDevice(const std::string& path) {
  OpenResult result;
  int fd;
  do fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM) {
      // The device's permissions keep this user out: nobody holds the port.
      result.status = OpenStatus::Refused;
      result.error = "this user may not open " + path + ": " + std::strerror(err);
      return result;
    }
    // A device that is absent or gone reads as Missing; any other open error counts as Busy.
    result.status = (err == ENOENT || err == ENOTDIR || err == ENXIO || err == ENODEV || err == EIO)
                        ? OpenStatus::Missing
                        : OpenStatus::Busy;  // EBUSY (held exclusively), ...
    result.error = "cannot open " + path + ": " + std::strerror(err);
    return result;
  }
  if (!isatty(fd)) {
    close(fd);
    result.status = OpenStatus::Missing;
    result.error = path + " is not a serial device";
    return result;
  }
  // TIOCEXCL keeps others from opening the terminal; the flock stops other
  // instances of this tool even where TIOCEXCL does not hold (root).
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    result.status = OpenStatus::Busy;
    result.error = err == EWOULDBLOCK ? path + " is in use by another program"
                                      : "cannot lock " + path + ": " + std::strerror(err);
    return result;
  }
  if (ioctl(fd, TIOCEXCL) != 0) {
    const int err = errno;
    close(fd);
    result.status = OpenStatus::Busy;
    result.error = "cannot open " + path + " exclusively: " + std::strerror(err);
    return result;
  }
  result.transport = std::make_unique<SerialTransport>(fd);
  result.status = OpenStatus::Ok;
  return result;
}

}  // namespace qt70

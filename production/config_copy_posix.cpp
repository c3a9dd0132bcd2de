/*
 * Keeps configuration bytes in an anonymous in-memory file named by its /proc/self/fd path; Make
 * returns "" or the error text.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_ops.h"
#include "config_copy.h"

namespace qt70::prod {

ConfigCopy::~ConfigCopy() {
  if (m_fd >= 0) ::close(m_fd);
}

std::string ConfigCopy::Make(const std::string& bytes) {
  const int fd = ::memfd_create("qt70otp-config", MFD_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  if (const int err = fileops::WriteAll(fd, bytes.data(), bytes.size())) {
    ::close(fd);
    return std::strerror(err);
  }
  m_fd = fd;
  // This path works only while m_fd stays open, which is why the destructor closes it.
  m_path = "/proc/self/fd/" + std::to_string(fd);
  return "";
}

}  // namespace qt70::prod

/*
 * Keeps configuration bytes in a uniquely named temporary file, which is deleted on destruction;
 * Make returns "" or the error text.
 */
#include <cstring>

#include "base/file_ops.h"
#include "base/paths.h"
#include "config_copy.h"

namespace qt70::prod {

ConfigCopy::~ConfigCopy() {
  if (!m_path.empty()) fileops::Remove(m_path);
}

std::string ConfigCopy::Make(const std::string& bytes) {
  std::string path = JoinPath(fileops::TemporaryFolder(), "qt70otp-config-XXXXXX");
  int fd = -1;
  if (const int err = fileops::CreateUniqueFile(&path, &fd); err != 0) return std::strerror(err);
  int err = fileops::WriteAll(fd, bytes.data(), bytes.size());
  // A close error is reported only when the write succeeded, keeping the first error.
  if (const int closed = fileops::Close(fd); err == 0) err = closed;
  if (err != 0) {
    fileops::Remove(path);
    return std::strerror(err);
  }
  m_path = path;
  return "";
}

}  // namespace qt70::prod

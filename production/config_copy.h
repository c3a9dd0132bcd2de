// The private copy of a configuration that a run programs (the operator's
// file with the serial number put in): a path the engine's reader opens,
// and that nothing outside this process is meant to see or keep.
//
// Linux: a memfd, read through /proc/self/fd/N; it lives in memory only and
// goes with the process however it ends. Windows has no file that lives
// in memory only and opens by a path: the copy is a new file in the user's
// temporary folder (private to the user there), removed when the copy goes;
// a process killed before that leaves it behind.
#pragma once

#include <string>

namespace qt70::prod {

class ConfigCopy {
 public:
  ConfigCopy() = default;
  ~ConfigCopy();
  ConfigCopy(const ConfigCopy&) = delete;
  ConfigCopy& operator=(const ConfigCopy&) = delete;

  // Makes the copy of `bytes` (once); "" or why it could not be made.
  std::string Make(const std::string& bytes);
  // The path the engine reads: "" until Make succeeded.
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
  int m_fd = -1;  // the memfd (Linux)
};

}  // namespace qt70::prod

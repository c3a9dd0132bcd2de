// The few POSIX calls that the project's portable tests make, for their
// Windows build (included before each of their sources): environment
// variables, scratch folders, and a FIFO, which Windows does not have: a
// folder stands in for it, the other kind of name that is not a regular
// file, so that the tests' refusals of such names still run.
#pragma once

#include <direct.h>
#include <stdlib.h>
#include <time.h>

#ifdef __cplusplus
#include <string>

#include "base/file_ops.h"

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

inline char* mkdtemp(char* pattern) {
  std::string path = pattern;
  if (qt70::fileops::CreateUniqueFolder(&path) != 0) return nullptr;
  path.copy(pattern, path.size());
  return pattern;
}

inline int mkfifo(const char* path, unsigned) { return _mkdir(path); }
#endif

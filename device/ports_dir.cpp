/*
 * Finds, names and vets the folder where emulated ports appear as Unix sockets. PortsDir picks the
 * folder, and PortSocketPath builds a socket path that fits sockaddr_un. CheckPortsDir resolves
 * links and walks from the folder up to "/" judging owner and write bits at each level, and only
 * its Trusted result carries the real path that callers must use. EnsurePortsDir creates the
 * folder and then holds it to the same check.
 */
#include "ports_dir.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qt70 {

namespace {
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
}  // namespace

std::string PortsDir(const std::string& option) {
  if (!option.empty()) return option;
  // An environment variable set to an empty string counts as unset.
  if (std::string env = Env("QT70OTP_PORTS"); !env.empty()) return env;
  if (std::string runtime = Env("XDG_RUNTIME_DIR"); !runtime.empty()) return runtime + "/qt70otp/ports";
  // For uid 1000 this gives /tmp/qt70otp-1000/ports.
  return "/tmp/qt70otp-" + std::to_string(getuid()) + "/ports";
}

std::string PortSocketPath(const std::string& dir, const std::string& name, std::string* error) {
  if (!IsPlainPortName(name)) {
    if (error) *error = "'" + name + "' is not a plain port name";
    return "";
  }
  // "/run/p/" and "COM1" give "/run/p/COM1"; an empty dir gives "/COM1".
  std::string path = (dir.empty() || dir.back() != '/') ? dir + "/" + name : dir + name;
  // sun_path must also hold the terminating NUL, hence >= here and size minus one in the message.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    if (error)
      *error = "socket path " + path + " is longer than a Unix socket address allows (" +
               std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes)";
    return "";
  }
  return path;
}

PortsDirCheck CheckPortsDir(const std::string& dir) {
  PortsDirCheck check;
  std::string folder = "ports folder " + dir;
  auto unusable = [&](int err, const std::string& message) {
    check.trust = PortsDirTrust::Unusable;
    check.err = err;
    check.error = message;
    return check;
  };
  auto untrusted = [&](const std::string& why) {
    check.trust = PortsDirTrust::Untrusted;
    check.error = folder + " " + why + "; name another folder with --ports-dir or QT70OTP_PORTS";
    return check;
  };
  if (dir.empty()) return unusable(ENOENT, "the ports folder is empty");

  // realpath allocates the result, which is freed once copied; ENOENT on any component leaves the
  // default check, which is Missing.
  char* real = realpath(dir.c_str(), nullptr);
  if (!real) {
    const int err = errno;
    if (err == ENOENT) return check;  // Missing
    return unusable(err, "cannot use " + folder + ": " + std::strerror(err));
  }
  const std::string resolved = real;
  std::free(real);
  // The message names both the given folder and its resolved path.
  if (resolved != dir) folder += " (" + resolved + ")";  // what the checks below looked at
  std::string at = resolved;

  const uid_t me = getuid();
  // The first pass judges the folder itself; each later pass judges one folder above it, up to and
  // including "/".
  for (bool isFolder = true;; isFolder = false) {
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0) {
      const int err = errno;
      return unusable(err, "cannot use " + folder + ": " + at + ": " + std::strerror(err));
    }
    if (!S_ISDIR(st.st_mode)) return unusable(ENOTDIR, folder + " is not a directory");
    // A folder owned by root passes as well as one of this user.
    const bool foreign = st.st_uid != me && st.st_uid != 0;
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const std::string owner = "another user (uid " + std::to_string(st.st_uid) + ")";
    if (isFolder) {
      if (foreign) return untrusted("belongs to " + owner);
      if (othersWrite) return untrusted("is writable by other users");
    } else {
      // Whoever may rename entries here could swap the folder for their own.
      if (foreign) return untrusted("lies in " + at + ", which belongs to " + owner);
      // Only folders above the ports folder may be group- or world-writable, and only when sticky.
      if (othersWrite && !(st.st_mode & S_ISVTX))
        return untrusted("lies in " + at + ", which other users may change");
    }
    if (at == "/") break;
    const size_t slash = at.rfind('/');
    // "/a/b" becomes "/a", and "/a" becomes "/" because its only slash is at index 0.
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
  check.trust = PortsDirTrust::Trusted;
  check.path = resolved;
  return check;
}

bool EnsurePortsDir(const std::string& dir, std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error) *error = message;
    return false;
  };
  if (dir.empty()) return fail("the ports folder is empty");
  // Create each missing component, parents first.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    // Components that already exist are taken whatever their mode; the check below judges them.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return fail("cannot create ports folder " + part + ": " + std::strerror(errno));
  }
  const PortsDirCheck check = CheckPortsDir(dir);
  switch (check.trust) {
    case PortsDirTrust::Trusted: return true;
    // The folder can be Missing here if it was removed between the mkdir calls and the check.
    case PortsDirTrust::Missing:
      return fail("cannot use ports folder " + dir + ": " + std::strerror(ENOENT));
    default: return fail(check.error);
  }
}

}  // namespace qt70

// The ports present on Linux: the tty devices that udev knows and the
// served emulated chips in the ports folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "device/ports.h"
#include "device/ports_dir.h"

#if QT70_HAVE_UDEV
#include <libudev.h>
#endif

namespace qt70 {

namespace {

std::string ErrText(int err) { return std::strerror(err); }

[[noreturn]] void CannotStart(const std::string& what, int err) {
  throw PortEnumError("Cannot start the port enumeration (" + what + "). (err=" + ErrText(err) +
                      ")");
}
[[noreturn]] void CannotGoOn(const std::string& what, int err) {
  throw PortEnumError("Cannot go on with the port enumeration (" + what + "). (err=" +
                      ErrText(err) + ")");
}
[[noreturn]] void CannotRead(const std::string& what, int err) {
  throw PortEnumError("Cannot read the port entry " + what + ". (err=" + ErrText(err) + ")");
}

}  // namespace

void ListRealPorts(std::vector<std::string>& list) {
#if QT70_HAVE_UDEV
  struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
  };
  errno = 0;
  std::unique_ptr<udev, UdevDeleter> ctx(udev_new());
  if (!ctx) CannotStart("udev", errno ? errno : ENOMEM);
  std::unique_ptr<udev_enumerate, UdevDeleter> en(udev_enumerate_new(ctx.get()));
  if (!en) CannotStart("udev tty devices", errno ? errno : ENOMEM);
  if (int rc = udev_enumerate_add_match_subsystem(en.get(), "tty"); rc < 0)
    CannotStart("udev tty devices", -rc);
  if (int rc = udev_enumerate_scan_devices(en.get()); rc < 0)
    CannotStart("udev tty devices", -rc);
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
    const char* syspath = udev_list_entry_get_name(entry);
    if (!syspath) continue;
    errno = 0;
    std::unique_ptr<udev_device, UdevDeleter> dev(
        udev_device_new_from_syspath(ctx.get(), syspath));
    if (!dev) {
      int err = errno ? errno : ENODEV;
      // A device that went away since the scan is simply not present.
      if (err == ENOENT || err == ENODEV) continue;
      CannotRead(syspath, err);
    }
    // Serial ports sit on a device (a USB interface, a platform UART); the
    // virtual consoles and pseudo-terminals do not.
    if (!udev_device_get_parent(dev.get())) continue;
    const char* name = udev_device_get_sysname(dev.get());
    if (name && IsPlainPortName(name)) InsertPortName(list, name);
  }
#else
  (void)list;
#endif
}

void ListEmulatedPorts(const std::string& portsDir, std::vector<std::string>& list) {
  if (portsDir.empty()) return;
  const PortsDirCheck folder = CheckPortsDir(portsDir);
  switch (folder.trust) {
    case PortsDirTrust::Trusted: break;
    case PortsDirTrust::Missing: return;  // no emulated chip has been served yet
    case PortsDirTrust::Unusable: CannotStart("ports folder " + portsDir, folder.err);
    case PortsDirTrust::Untrusted:
      throw PortEnumError("The emulated ports are not listed: " + folder.error + ".");
  }
  // The real path: the folder that was checked, whatever its links do now.
  DIR* dir = opendir(folder.path.c_str());
  if (!dir) {
    if (errno == ENOENT) return;  // removed since the check
    CannotStart("ports folder " + portsDir, errno);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, closedir);
  // A socket of another user cannot have been put here by anyone but root;
  // it is left out and named once the rest is listed.
  std::string foreign;
  for (;;) {
    errno = 0;
    dirent* de = readdir(dir);
    if (!de) {
      if (errno) CannotGoOn("ports folder " + portsDir, errno);
      break;
    }
    std::string name = de->d_name;
    if (!IsPlainPortName(name)) continue;
    if (de->d_type != DT_SOCK && de->d_type != DT_UNKNOWN) continue;
    struct stat st;
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we looked
      CannotRead(portsDir + "/" + name, errno);
    }
    if (!S_ISSOCK(st.st_mode)) continue;
    if (st.st_uid != getuid()) {
      if (foreign.empty())
        foreign = "The emulated port " + name + " in ports folder " + portsDir +
                  " is not listed: its socket belongs to another user (uid " +
                  std::to_string(st.st_uid) + ").";
      continue;
    }
    InsertPortName(list, name);
  }
  if (!foreign.empty()) throw PortEnumError(foreign);
}

}  // namespace qt70

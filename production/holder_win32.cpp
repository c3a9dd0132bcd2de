// The identity of a reservation's holder on Windows, and the check of
// whether a recorded holder is still alive.
//
// A process is told by its id and its creation time, which Windows keeps as
// a time of day (100 ns since 1601): a process that reused the id, also
// after a restart, was created at another time. Windows has no boot id to
// record; the creation time alone tells a holder from before a restart.

#include <windows.h>

#include <string>

#include "holder.h"

namespace qt70::prod {

namespace {

// The machine's own id, set when Windows was installed.
std::string MachineGuid() {
  char value[128] = "";
  DWORD size = sizeof value;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value, &size) != ERROR_SUCCESS)
    return "";
  return value;
}

enum class Lookup { Found, NoSuchProcess, CannotTell };

Lookup Look(int64_t pid, uint64_t* created, bool* running) {
  if (pid <= 0 || pid > 0xFFFFFFFFll) return Lookup::NoSuchProcess;
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr)
    return GetLastError() == ERROR_INVALID_PARAMETER ? Lookup::NoSuchProcess : Lookup::CannotTell;
  FILETIME creation{}, exit{}, kernel{}, user{};
  DWORD code = 0;
  const bool ok = GetProcessTimes(process, &creation, &exit, &kernel, &user) &&
                  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  if (!ok) return Lookup::CannotTell;
  *created = (static_cast<uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
  // An ended process whose handle someone still holds: it never runs again.
  *running = code == STILL_ACTIVE;
  return Lookup::Found;
}

}  // namespace

std::string HostName() {
  char name[256] = "";
  DWORD size = sizeof name;
  if (!GetComputerNameExA(ComputerNameDnsHostname, name, &size) || name[0] == '\0')
    return "localhost";
  return name;
}

bool ProcessStart(int64_t pid, uint64_t* start_ticks, char* state) {
  uint64_t created = 0;
  bool running = false;
  if (Look(pid, &created, &running) != Lookup::Found) return false;
  if (start_ticks) *start_ticks = created;
  if (state) *state = running ? 'R' : 'Z';
  return true;
}

Holder Holder::Current(const std::string& station) {
  Holder me;
  me.station = station.empty() ? HostName() : station;
  me.host_id = MachineGuid();
  if (me.host_id.empty()) me.host_id = "host:" + HostName();
  me.pid = static_cast<int64_t>(GetCurrentProcessId());
  ProcessStart(me.pid, &me.start_ticks, nullptr);
  return me;
}

Liveness Judge(const Holder& recorded, const Holder& here) {
  if (recorded.boot_id != here.boot_id) return Liveness::Dead;
  uint64_t created = 0;
  bool running = false;
  switch (Look(recorded.pid, &created, &running)) {
    case Lookup::NoSuchProcess: return Liveness::Dead;
    // A process this user may not look at (another user's station): its
    // number is not taken from it on a guess.
    case Lookup::CannotTell: return Liveness::Alive;
    case Lookup::Found: break;
  }
  return created == recorded.start_ticks && running ? Liveness::Alive : Liveness::Dead;
}

}  // namespace qt70::prod

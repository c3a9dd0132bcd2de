// The identity of a reservation's holder, read from /proc, and the check of
// whether a recorded holder is still alive.

#include "holder.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qt70::prod {

namespace {

std::string FirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

std::string HostName() {
  char name[256] = "";
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

bool ProcessStart(int64_t pid, uint64_t* start_ticks, char* state) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // pid (comm) state ppid ...: comm may hold spaces and parentheses, so the
  // fields are counted from the last ')'. The start time is field 22.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  char st = '?';
  uint64_t start = 0;
  for (int n = 3; fields >> field; ++n) {
    if (n == 3) st = field.empty() ? '?' : field[0];
    if (n == 22) {
      start = std::strtoull(field.c_str(), nullptr, 10);
      if (start_ticks) *start_ticks = start;
      if (state) *state = st;
      return true;
    }
  }
  return false;
}

Holder Holder::Current(const std::string& station) {
  Holder me;
  me.station = station.empty() ? HostName() : station;
  me.host_id = FirstLine("/etc/machine-id");
  if (me.host_id.empty()) me.host_id = "host:" + HostName();
  me.boot_id = FirstLine("/proc/sys/kernel/random/boot_id");
  me.pid = ::getpid();
  ProcessStart(me.pid, &me.start_ticks, nullptr);
  return me;
}

Liveness Judge(const Holder& recorded, const Holder& here) {
  if (recorded.boot_id != here.boot_id) return Liveness::Dead;
  uint64_t start = 0;
  char state = '?';
  if (!ProcessStart(recorded.pid, &start, &state)) return Liveness::Dead;
  if (start != recorded.start_ticks) return Liveness::Dead;
  if (state == 'Z' || state == 'X') return Liveness::Dead;
  return Liveness::Alive;
}

}  // namespace qt70::prod

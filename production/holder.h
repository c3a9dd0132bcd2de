// Who holds a reservation: enough to tell later, from the same machine,
// whether that process is still alive, without mistaking a process that
// reused its pid (or a machine that rebooted) for the holder.
#pragma once

#include <cstdint>
#include <string>

namespace qt70::prod {

struct Holder {
  std::string station;     // the station name shown in records (default: the host name)
  std::string host_id;     // the machine: /etc/machine-id, else "host:" and the host name
  std::string boot_id;     // /proc/sys/kernel/random/boot_id: changes at every boot
  int64_t pid = 0;
  uint64_t start_ticks = 0;  // the process's start time since boot, in clock ticks (/proc)

  // The calling process on this machine, under `station` ("" for the host name).
  static Holder Current(const std::string& station = "");
};

// The host name, for the default station name.
std::string HostName();

// What a look at this machine's processes says about a holder recorded on it.
enum class Liveness { Alive, Dead };

// Judges a holder recorded on this machine (same host_id) as `here` (the
// caller's identity): dead when the machine has booted since, when no
// process has its pid, when the process with that pid started at another
// time (the pid was reused), or when it is a zombie that can never finish.
Liveness Judge(const Holder& recorded, const Holder& here);

// Reads the start time and state of process `pid` from /proc; false when
// there is no such process.
bool ProcessStart(int64_t pid, uint64_t* start_ticks, char* state);

}  // namespace qt70::prod

// The station: programs every chip that appears on a watched port, one
// worker process per busy port, and keeps what the operator sees (one
// status per port, the totals, the last records). The terminal and the
// window are views of it; they hold no logic.
//
// The supervisor holds no chip state of its own: each unit is a run of
// `qt70otp program --yes` in its own process, which reports its progress as
// JSON lines on a pipe and its end as its --json document.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qt70::station {

// What a port's tile shows. Passed, Failed and Skipped stay after the chip
// was removed (present false), whenever it was pulled, until a chip comes.
enum class PortState {
  Idle,         // no chip, or a chip handled already that is still plugged in
  Programming,  // a worker runs on it
  Passed,       // the last unit passed; waits for its removal
  Failed,       // the last unit failed; waits for its removal
  Skipped,      // the chip was locked already and holds the configuration
                // ("already programmed"); waits for its removal
  NotAChip,     // the port gives no OTP access: no unit, taken again only
                // after it was removed and came back
  Busy,         // another program holds the port: no unit, tried again soon
};
// "idle", "programming", "passed", "failed", "skipped", "not-a-chip", "busy".
const char* PortStateName(PortState state);

struct PortStatus {
  std::string port;        // as the system names it (any bytes); see ShownText
  PortState state = PortState::Idle;
  bool present = false;    // a chip (its port) is there now
  unsigned entry = 0;      // while programming: write-list entry `entry` of `total` is next
                           // (1-based; total + 1 once the list is done)
  unsigned total = 0;
  // While programming, the number reserved for the unit; once it ended,
  // only a number that was burnt or failed with it ("" otherwise).
  std::string serial;
  std::string result;      // the last unit's outcome ("success", "locked", ...), "" before any
  std::string reason;      // failed, skipped, busy or not a chip: why, in words for the
                           // operator (its first line for a tile, details below)
  bool record_pending = false;  // the unit's record waits in its worker's spool
  int exit_status = 0;     // the last unit's exit status
  int64_t started_ms = 0;  // the last unit's start and end (ms since the epoch)
  int64_t ended_ms = 0;
};

struct Totals {
  unsigned passed = 0;
  unsigned failed = 0;
  unsigned skipped = 0;
  int64_t since_ms = 0;  // the station's start
  // passed / (passed + failed), 0 when none; skipped units do not count.
  double Yield() const;
  // Units handled (passed, failed or skipped) per hour since the start;
  // nothing before a minute has passed or kRateUnits units are done, when a
  // rate would be a guess from a few seconds.
  std::optional<double> UnitsPerHour(int64_t now_ms) const;
};
constexpr unsigned kRateUnits = 10;
constexpr int64_t kRateMinMs = 60000;

// What the station works with, for a header line: the configuration file
// and the start of its SHA-256, the pool with its next number and free
// count, the station's name and the store (its password hidden).
struct StationInfo {
  std::string config;         // the path as given
  std::string config_sha256;  // 64 hex digits
  std::string pool;           // "" without a serial pool
  bool pool_known = false;    // the pool's figures below were read
  std::string pool_next;      // the next serial number, "" when none is free
  uint64_t pool_free = 0;
  std::string station;
  std::string store;          // the store's location, any password hidden
};

// One thing that happened, as the views report it.
struct StationEvent {
  enum class Kind {
    PortAdded,    // a watched port appeared
    PortRemoved,  // it went away
    UnitStarted,  // a worker started on it
    Progress,     // the worker is at entry/total
    UnitDone,     // the unit ended: passed, failed or skipped
    PortChecked,  // the port is no unit now: not a chip, or busy (its state says)
    Message,      // a station-wide message (text)
  };
  Kind kind = Kind::Message;
  int64_t at_ms = 0;
  PortStatus port;   // the port's status after the event (empty port for Message)
  std::string text;  // Message: the text
};

// What every view draws from: the ports by name, the totals, the last
// records (newest first, at most kRecentUnits).
struct StationSnapshot {
  StationInfo info;
  std::vector<PortStatus> ports;
  Totals totals;
  std::vector<PortStatus> recent;  // the last units that ended, as their ports stood then
  bool stopping = false;           // a stop was asked: no new chip is taken
  unsigned records_pending = 0;    // units whose record waits in a spool
};
constexpr size_t kRecentUnits = 10;

// Text from outside (a port's name, a worker's words) as every view shows
// it: control characters escaped, and bytes that are not UTF-8 replaced by
// U+FFFD, so that a terminal, a JSON document and the window all get text.
std::string ShownText(std::string_view text);
// The same without the escapes, for JSON (which escapes on its own).
std::string Utf8Text(std::string_view text);

struct StationOptions {
  std::string config;                  // CONFIG.xml
  std::string serial_pool;             // --serial-pool NAME ("" for none)
  std::string db;                      // --db DB ("" for the default store)
  std::string station;                 // --station NAME ("" for the host name)
  std::vector<std::string> port_globs; // --ports GLOB..., empty for every listed port
  std::string ports_dir;               // --ports-dir DIR ("" for the default)
  bool once = false;                   // --once
  std::string worker_program;          // the qt70otp to run for a unit ("" for this program's own)
  int64_t unit_time_limit_ms = 120000; // a worker still running after this is stopped
};

// Whether a station with these --ports patterns takes `port` (shell
// patterns, as fnmatch matches them; no pattern takes every port).
bool WatchesPort(const std::vector<std::string>& port_globs, const std::string& port);

class Station {
 public:
  using Listener = std::function<void(const StationEvent&, const StationSnapshot&)>;

  // Checks the options (the configuration file readable, every glob
  // usable); throws std::runtime_error with the text for the operator.
  Station(StationOptions options, Listener listener);
  ~Station();  // stops any worker still running
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Starts watching the ports and takes the chips already present.
  // Throws std::runtime_error when the ports cannot be watched.
  void Start();
  // Waits at most timeout_ms for something to happen (a port, a worker's
  // line or end, a time limit), handles it and reports it to the listener.
  // 0 polls without waiting; the window calls it from a timer.
  void Step(int timeout_ms);

  // First call: take no new chip and let running units finish. Second call:
  // stop the running units between entries, as a signal stops `program`.
  void RequestStop();
  // True when nothing runs and nothing more will be taken: after a stop,
  // or with --once when every port present at the start was handled.
  bool Finished() const;
  // 0 when every unit passed or was skipped, 5 when any failed.
  int ExitStatus() const;

  // The last fault of a view (an exception its listener threw), "" when
  // none. A view's fault never stops the station or a running unit.
  const std::string& ViewFault() const;

  const StationSnapshot& Snapshot() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qt70::station

// qt70otp station CONFIG.xml: programs every chip that appears on a watched
// port until stopped (or, with --once, the chips present at the start), and
// shows it: a live table on a terminal, one line per event otherwise, one
// JSON object per event with --json. With --check it only checks what the
// station needs (a service's ExecStartPre= runs it) and starts nothing.

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "base/escape.h"
#include "cli.h"
#include "device/ports.h"
#include "device/ports_dir.h"
#include "production/serial_config.h"
#include "production/store.h"
#include "production/verify.h"
#include "station/event_format.h"
#include "station/station.h"
#include "station/terminal_view.h"
#include "target.h"

namespace qt70::cli {

namespace {

volatile sig_atomic_t g_stopSignals = 0;

void OnStationSignal(int) { g_stopSignals = g_stopSignals + 1; }

// SIGINT and SIGTERM only count here: the loop asks the station to stop. No
// SA_RESTART, so that the wait for the ports ends at once.
void CountStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStationSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // a background job's stays ignored
    sigaction(sig, &action, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

unsigned TerminalWidth() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 100;
}

// The events' texts are UTF-8 already; a byte that slipped through is
// replaced rather than ending the output.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

void Put(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// station --check: everything the station needs before its first unit,
// each finding on one line of stdout and each problem on stderr, nothing
// changed (no store, pool or ports folder is made). Returns the status of
// the first problem: 2 for what the station itself would refuse to start
// with (the options, the file not readable, the store or the pool), 1 for
// a configuration file that each unit's run would reject, 4 for a ports
// folder that cannot be watched; 0 when the station can start.
int CheckStation(const station::StationOptions& so) {
  namespace fs = std::filesystem;
  int status = kExitOk;
  auto problem = [&status](int code, const std::string& text) {
    std::cerr << "qt70otp: " << EscapeControls(text) << '\n';
    if (status == kExitOk) status = code;
  };
  auto found = [](const std::string& text) { Put(EscapeControls(text) + "\n"); };

  // The station's own checks of its options (the file readable, the
  // patterns, the time limit, the worker program), without its store.
  station::StationOptions probe = so;
  probe.serial_pool.clear();
  try {
    station::Station check(probe, nullptr);
  } catch (const std::exception& e) {
    problem(kExitUsage, e.what());
    return status;
  }

  // The file as each unit's run reads it.
  {
    Session session;
    if (prod::LoadVerifyRequest(session.engine, session.files, so.config.c_str()))
      found("configuration file " + so.config + ": accepted");
    else
      problem(kExitRejected, "configuration file " + so.config + " is rejected (see above)");
  }

  // The store: the one the units record to. Without a pool a SQLite file
  // that is not there yet is made by the first record; a pool needs it.
  const std::string where = prod::ResolveStoreLocation(so.db);
  std::string nextSerial;
  try {
    std::error_code error;
    if (const std::string refused = prod::CheckStoreLocation(where); !refused.empty()) {
      problem(kExitUsage, "the production store given is refused: " + refused);
    } else if (!prod::IsPostgresUri(where) && so.serial_pool.empty() && !fs::exists(where, error)) {
      const fs::path folder = fs::path(where).parent_path();
      if (where != prod::DefaultStorePath() &&
          access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) != 0) {
        problem(kExitUsage, "the production store " + where + " cannot be made: folder " +
                                folder.string() + ": " + std::strerror(errno));
      } else {
        found("production store " + where + ": not there yet; the first record makes it");
      }
    } else {
      // Read only: the check changes nothing, not even an older schema.
      const auto store = prod::Store::OpenReadOnly(so.db);
      found("production store " + store->Location() + ": ready");
      if (!so.serial_pool.empty()) {
        const prod::PoolStatus pool = store->Status(so.serial_pool);
        if (!pool.next) {
          problem(kExitUsage, "pool " + pool.name + " has no free number left (" +
                                  std::to_string(pool.burnt) + " burnt, " +
                                  std::to_string(pool.failed) + " failed, " +
                                  std::to_string(pool.reserved) + " reserved)");
        } else {
          nextSerial = pool.next_serial;
          found("pool " + pool.name + ": " + std::to_string(pool.free) + " free, the next is " +
                nextSerial);
        }
      }
    }
  } catch (const prod::StoreError& e) {
    problem(kExitUsage, e.what());
  }
  // A unit programs a copy of the file holding its serial number: a
  // number the file cannot take would fail every unit.
  if (!nextSerial.empty()) {
    std::ifstream in(so.config, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string why;
    if (prod::ConfigWithSerial(bytes.str(), so.config, nextSerial, &why).empty())
      problem(kExitRejected, why);
  }

  // The ports folder (made at the start when missing) and the ports that
  // the patterns take now. None is no problem: chips come and go.
  const std::string portsDir = PortsDir(so.ports_dir);
  const PortsDirCheck folder = CheckPortsDir(portsDir);
  if (folder.trust == PortsDirTrust::Untrusted || folder.trust == PortsDirTrust::Unusable) {
    problem(kExitDevice, "the ports cannot be watched: " + folder.error);
  } else {
    std::vector<std::string> present;
    try {
      if (folder.trust == PortsDirTrust::Trusted) ListPorts(portsDir, present);
      else ListRealPorts(present);
    } catch (const PortEnumError& e) {
      std::cerr << "qt70otp: the port list is incomplete: " << EscapeControls(e.what()) << '\n';
    }
    std::string watched;
    unsigned matching = 0;
    for (const std::string& port : present) {
      if (!station::WatchesPort(so.port_globs, port)) continue;
      watched += (matching++ ? ", " : "") + port;
    }
    found("ports folder " + portsDir +
          (folder.trust == PortsDirTrust::Missing ? ": not there yet; the station makes it"
                                                  : ": usable"));
    found("ports watched now: " + (matching ? watched : std::string("none")) + " (" +
          std::to_string(matching) + " of " + std::to_string(present.size()) + " present)");
  }
  if (status == kExitOk) found("the station can start");
  return status;
}

}  // namespace

int cmd_station(const Options& options) {
  if (options.positional.size() != 1) return Usage("station needs exactly one CONFIG.xml");
  station::StationOptions so;
  so.config = options.positional[0];
  so.serial_pool = options.serial_pool;
  so.db = options.db;
  so.station = options.station;
  so.port_globs = options.port_globs;
  so.ports_dir = options.ports_dir;
  so.once = options.once;
  if (options.time_limit_s > 0) so.unit_time_limit_ms = std::llround(options.time_limit_s * 1000);
  if (options.check) return CheckStation(so);

  enum class View { Table, Lines, Json };
  const View view = options.json                 ? View::Json
                    : isatty(STDOUT_FILENO) == 1 ? View::Table
                                                 : View::Lines;
  station::LiveTable table;
  std::string lastMessage;
  int64_t lastDraw = 0;
  auto draw = [&](const station::StationSnapshot& snapshot, bool force) {
    const int64_t now = NowMs();
    if (!force && now - lastDraw < 250) return;
    lastDraw = now;
    Put(table.Redraw(snapshot, now, TerminalWidth(), lastMessage));
  };
  auto listener = [&](const station::StationEvent& event, const station::StationSnapshot& snapshot) {
    switch (view) {
      case View::Json:
        Put(station::EventToJson(event).dump(-1, ' ', false, kReplace) + "\n");
        break;
      case View::Lines: Put(station::EventToLine(event) + "\n"); break;
      case View::Table:
        if (event.kind == station::StationEvent::Kind::Message) lastMessage = "station: " + event.text;
        draw(snapshot, event.kind != station::StationEvent::Kind::Progress);
        break;
    }
  };

  CountStopSignals();
  std::unique_ptr<station::Station> made;
  try {
    made = std::make_unique<station::Station>(so, listener);
  } catch (const std::exception& e) {
    std::cerr << "qt70otp: " << EscapeControls(e.what()) << '\n';
    return kExitUsage;
  }
  station::Station& st = *made;
  try {
    st.Start();
    if (view == View::Table) draw(st.Snapshot(), true);
    int handled = 0;
    while (!st.Finished()) {
      for (; handled < g_stopSignals; ++handled) st.RequestStop();
      st.Step(100);
      if (view == View::Table) draw(st.Snapshot(), false);
    }
    const int64_t now = NowMs();
    const station::Totals& totals = st.Snapshot().totals;
    switch (view) {
      case View::Json:
        Put(station::TotalsToJson(totals, now).dump(-1, ' ', false, kReplace) + "\n");
        break;
      case View::Lines: Put("totals: " + station::TotalsLine(totals, now) + "\n"); break;
      case View::Table: draw(st.Snapshot(), true); break;
    }
    if (!st.ViewFault().empty())
      std::cerr << "qt70otp: the station's output failed: " << EscapeControls(st.ViewFault())
                << '\n';
    return st.ExitStatus();
  } catch (const std::exception& e) {
    // The ports cannot be watched.
    std::cerr << "qt70otp: " << EscapeControls(e.what()) << '\n';
    return kExitDevice;
  }
}

}  // namespace qt70::cli

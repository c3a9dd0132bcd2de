// qt70otp station CONFIG.xml: programs every chip that appears on a watched
// port until stopped (or, with --once, the chips present at the start), and
// shows it: a live table on a terminal, one line per event otherwise, one
// JSON object per event with --json.

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "cli.h"
#include "engine/escape.h"
#include "station/event_format.h"
#include "station/station.h"
#include "station/terminal_view.h"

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

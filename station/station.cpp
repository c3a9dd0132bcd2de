// The station's supervisor: watches the ports, starts one `qt70otp program`
// process per chip that appears, follows its events on a pipe, and turns its
// end into the port's status, the totals and the last records.
//
// Everything runs on the caller's thread: Step waits on the port monitor,
// the workers' pipes, their pidfds (readable when the process ends) and the
// time limits. The process plumbing is worker_process's, what a worker says
// and what its end means is worker_protocol's.

#include "station/station.h"

#include <fnmatch.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "base/escape.h"
#include "base/run_outcome.h"
#include "device/hotplug.h"
#include "device/ports.h"
#include "device/ports_dir.h"
#include "engine/version.h"
#include "production/redact.h"
#include "production/spool.h"
#include "production/store.h"
#include "station/worker_process.h"
#include "station/worker_protocol.h"

namespace qt70::station {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t MonoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long a worker asked to stop (SIGTERM) gets before it is killed.
int64_t GraceMs(int64_t limit_ms) { return std::clamp<int64_t>(limit_ms / 10, 500, 5000); }

// How soon a port that another program holds is tried again.
constexpr int64_t kBusyRetryMs = 2000;

// How often the pool's figures are read again while units end.
constexpr int64_t kPoolRefreshMs = 1000;

// The environment variable through which a worker gets the store: a
// process's command line is readable by every user of the machine, its
// environment only by that user and root (/proc/PID/environ).
constexpr const char* kStoreVariable = "QT70OTP_DB";

// The qt70otp beside the running program (the station runs from qt70otp or
// from the window's program, both installed together).
std::string DefaultWorker() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "qt70otp";
  return (self.parent_path() / "qt70otp").string();
}

}  // namespace

const char* PortStateName(PortState state) {
  switch (state) {
    case PortState::Idle: return "idle";
    case PortState::Programming: return "programming";
    case PortState::Passed: return "passed";
    case PortState::Failed: return "failed";
    case PortState::Skipped: return "skipped";
    case PortState::NotAChip: return "not-a-chip";
    case PortState::Busy: return "busy";
  }
  return "idle";
}

std::string Utf8Text(std::string_view text) {
  // Plain ASCII, as port names and serial numbers mostly are, is UTF-8.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; }))
    return std::string(text);
  // Otherwise nlohmann's checked UTF-8 writer replaces what is not UTF-8
  // with U+FFFD; reading its output back gives the text.
  return nlohmann::json::parse(
             nlohmann::json(std::string(text))
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
      .get<std::string>();
}

std::string ShownText(std::string_view text) { return Utf8Text(EscapeControls(text)); }

double Totals::Yield() const {
  const unsigned judged = passed + failed;
  return judged == 0 ? 0.0 : static_cast<double>(passed) / judged;
}

std::optional<double> Totals::UnitsPerHour(int64_t now_ms) const {
  const int64_t elapsed = now_ms - since_ms;
  const unsigned units = passed + failed + skipped;
  if (elapsed <= 0 || (elapsed < kRateMinMs && units < kRateUnits)) return std::nullopt;
  return units * 3600000.0 / static_cast<double>(elapsed);
}

// One running unit: its worker process and the station's clock on it.
struct Worker {
  uint64_t id = 0;  // tells its descriptors' readiness apart from an earlier worker's
  WorkerProcess process;
  int64_t started_ms = 0;
  int64_t deadline = 0;     // monotonic ms: SIGTERM then
  int64_t kill_at = 0;      // monotonic ms: SIGKILL then (0 before the SIGTERM)
  bool timed_out = false;
  bool pidfd_ready = false;  // the pidfd said the process ended: reap it
  // Its --json document is whole on stdout: it decides the unit, and the
  // time limit no longer stops the worker. One that still runs a whole time
  // limit after that is killed; its document stands.
  bool document = false;
  // Started, but the port has not been shown as a unit yet: that waits for
  // the worker's first event (it says "chip" once the port proved one), so
  // that a port that is no chip, or busy, is never shown programming.
  bool quiet = true;
};

struct PortEntry {
  PortStatus status;
  bool handled = false;  // a unit ended on the chip that is there now
  int64_t retry_at = 0;  // busy: monotonic ms of the next try (0: none due)
  std::unique_ptr<Worker> worker;
};

struct Station::Impl {
  StationOptions options;
  Listener listener;
  std::string ports_dir;
  std::string station_name;
  std::string config_sha256;
  CPortMonitor monitor;
  std::map<std::string, PortEntry> ports;
  std::vector<std::string> once_pending;  // --once: ports present at the start, not yet handled
  StationSnapshot snapshot;
  bool started = false;
  unsigned stop_requests = 0;
  std::string view_fault;
  bool pool_stale = false;   // units ended since the pool's figures were read
  int64_t pool_read_at = 0;  // monotonic ms
  std::unique_ptr<prod::Store> store;  // opened for the records the supervisor writes itself
  int64_t next_replay_ms = 0;          // the spool is not tried again before this
  static constexpr int64_t kReplayEveryMs = 5000;
  // The ports monitor's and the running workers' descriptors, watched with
  // epoll: a wake-up costs what is ready, not what is open.
  int epoll_fd = -1;
  std::vector<int> watched_monitor_fds;
  uint64_t next_worker_id = 0;
  std::map<uint64_t, std::string> worker_ports;  // worker id -> its port

  // What an epoll event stands for: the ports monitor (0), or one of a
  // worker's descriptors (its id times 4 plus the kind).
  enum FdKind : uint64_t { kEvents = 0, kOut = 1, kErr = 2, kPidfd = 3 };
  static uint64_t Tag(uint64_t id, FdKind kind) { return (id << 2) | kind; }

  void WatchFd(int fd, uint64_t tag) {
    if (fd < 0 || epoll_fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }

  bool Watched(const std::string& port) const { return WatchesPort(options.port_globs, port); }

  void Rebuild() {
    snapshot.ports.clear();
    for (const auto& [name, entry] : ports) snapshot.ports.push_back(entry.status);
    std::sort(snapshot.ports.begin(), snapshot.ports.end(),
              [](const PortStatus& a, const PortStatus& b) { return PortNameLess(a.port, b.port); });
    snapshot.stopping = stop_requests > 0;
  }

  void Emit(StationEvent::Kind kind, const PortStatus* port, const std::string& text = "") {
    Rebuild();
    StationEvent event;
    event.kind = kind;
    event.at_ms = NowMs();
    if (port) event.port = *port;
    event.text = text;
    if (!listener) return;
    // A view that fails (its output, its drawing) is a view's problem: the
    // station and the units it runs go on.
    try {
      listener(event, snapshot);
    } catch (const std::exception& e) {
      view_fault = e.what();
    } catch (...) {
      view_fault = "unknown error";
    }
  }

  // The pool's next number and free count for the header, read again at
  // most once a kPoolRefreshMs while units end. A store that does not
  // answer leaves the figures unknown; the units record on their own.
  void ReadPool(bool force) {
    if (options.serial_pool.empty() || (!force && !pool_stale)) return;
    const int64_t now = MonoMs();
    if (!force && now - pool_read_at < kPoolRefreshMs) return;
    pool_read_at = now;
    pool_stale = false;
    StationInfo& info = snapshot.info;
    try {
      if (!store) store = prod::Store::Open(options.db);
      const prod::PoolStatus pool = store->Status(options.serial_pool);
      info.pool_known = true;
      info.pool_next = pool.next ? pool.next_serial : "";
      info.pool_free = pool.free;
    } catch (const std::exception&) {
      store.reset();
      info.pool_known = false;
    }
  }

  // The spool of records that workers (or the supervisor) could not store:
  // stored as soon as the store answers again, tried at most every few
  // seconds while any waits. Until then the units say "record pending".
  void ReplaySpool() {
    const int64_t now = MonoMs();
    if (now < next_replay_ms) return;
    next_replay_ms = now + kReplayEveryMs;
    const std::string location = prod::ResolveStoreLocation(options.db);
    try {
      if (prod::SpoolEntries(location).empty() && snapshot.records_pending == 0) return;
      const prod::SpoolReplay replay = prod::ReplaySpoolInto(location);
      for (const std::string& note : replay.notes) Message(note);
      if (replay.waiting != 0) return;
    } catch (const std::exception&) {
      return;  // the store is still away: try again later
    }
    if (snapshot.records_pending == 0) return;
    Message("the pending records are stored in " + snapshot.info.store);
    snapshot.records_pending = 0;
    for (auto& [name, entry] : ports) {
      if (!entry.status.record_pending) continue;
      entry.status.record_pending = false;
      Emit(StationEvent::Kind::UnitDone, &entry.status);
    }
  }

  void Message(const std::string& text) { Emit(StationEvent::Kind::Message, nullptr, text); }

  bool MayTake(const std::string& port) const {
    if (stop_requests > 0) return false;
    if (!options.once) return true;
    return std::find(once_pending.begin(), once_pending.end(), port) != once_pending.end();
  }

  void OnArrival(const std::string& port) {
    if (!Watched(port)) return;
    PortEntry& entry = ports[port];
    entry.status.port = port;
    if (entry.status.present) return;  // told twice
    entry.status.present = true;
    entry.handled = false;
    entry.retry_at = 0;
    // A port that was no unit (not a chip, busy) starts over.
    if (entry.status.state == PortState::NotAChip || entry.status.state == PortState::Busy) {
      entry.status.state = PortState::Idle;
      entry.status.reason.clear();
    }
    Emit(StationEvent::Kind::PortAdded, &entry.status);
    MaybeStart(entry);
  }

  void OnRemoval(const std::string& port) {
    auto found = ports.find(port);
    if (found == ports.end() || !found->second.status.present) return;
    PortEntry& entry = found->second;
    entry.status.present = false;
    entry.handled = false;
    entry.retry_at = 0;
    // A running unit ends by itself (its requests fail); its tile keeps the
    // programming state until then. A unit's outcome stays on the tile as it
    // would had the chip been pulled during the run: the same whichever
    // moment it went. A port that was no unit goes back to idle.
    if (!entry.worker) {
      if (entry.status.state == PortState::NotAChip || entry.status.state == PortState::Busy) {
        entry.status.state = PortState::Idle;
        entry.status.reason.clear();
      }
      once_pending.erase(std::remove(once_pending.begin(), once_pending.end(), port),
                         once_pending.end());
    }
    Emit(StationEvent::Kind::PortRemoved, &entry.status);
  }

  void MaybeStart(PortEntry& entry) {
    if (!entry.status.present || entry.handled || entry.worker || !MayTake(entry.status.port))
      return;
    StartWorker(entry);
  }

  // The store is not among them: it may hold a password, and every user
  // can read a command line. WorkerEnv hands it over.
  std::vector<std::string> WorkerArgs(const std::string& port) const {
    std::vector<std::string> args = {options.worker_program, "program", options.config,
                                     "--port", port, "--yes", "--json", "--probe-first",
                                     "--events-fd", std::to_string(kWorkerEventsFd),
                                     "--ports-dir", ports_dir, "--station", station_name};
    if (!options.serial_pool.empty()) {
      args.push_back("--serial-pool");
      args.push_back(options.serial_pool);
    }
    return args;
  }

  // The workers' environment: the station's own, with $QT70OTP_DB set to
  // --db when one was given (otherwise the workers read the variable as the
  // station did, or take the default store).
  std::vector<std::string> WorkerEnv() const {
    std::vector<std::string> env;
    const std::string prefix = std::string(kStoreVariable) + "=";
    for (char** var = environ; var && *var; ++var)
      if (options.db.empty() || std::strncmp(*var, prefix.c_str(), prefix.size()) != 0)
        env.emplace_back(*var);
    if (!options.db.empty()) env.push_back(prefix + options.db);
    return env;
  }

  void StartWorker(PortEntry& entry) {
    PortStatus& st = entry.status;
    auto worker = std::make_unique<Worker>();
    entry.retry_at = 0;
    if (const std::string why = SpawnWorker(WorkerArgs(st.port), WorkerEnv(), worker->process);
        !why.empty()) {
      // A unit that failed before it began: counted, so that --once ends.
      st.state = PortState::Failed;
      st.result = OutcomeName(RunOutcome::DeviceError);
      st.reason = "cannot start a worker: " + why;
      st.started_ms = st.ended_ms = NowMs();
      entry.handled = true;
      ++snapshot.totals.failed;
      once_pending.erase(std::remove(once_pending.begin(), once_pending.end(), st.port),
                         once_pending.end());
      Emit(StationEvent::Kind::UnitDone, &st);
      return;
    }
    const WorkerProcess& p = worker->process;
    worker->id = ++next_worker_id;
    worker->started_ms = NowMs();
    worker->deadline = MonoMs() + options.unit_time_limit_ms;
    // (A closed descriptor leaves the epoll set by itself.)
    WatchFd(p.events, Tag(worker->id, kEvents));
    WatchFd(p.out, Tag(worker->id, kOut));
    WatchFd(p.err, Tag(worker->id, kErr));
    WatchFd(p.pidfd, Tag(worker->id, kPidfd));
    worker_ports[worker->id] = st.port;
    entry.worker = std::move(worker);
  }

  // The port shows its unit running.
  void ShowStarted(PortEntry& entry, Worker& w) {
    PortStatus& st = entry.status;
    w.quiet = false;
    st.state = PortState::Programming;
    st.entry = 0;
    st.total = 0;
    st.serial.clear();
    st.reason.clear();
    st.result.clear();
    st.exit_status = kExitOk;
    st.started_ms = w.started_ms;
    st.ended_ms = 0;
    st.record_pending = false;
    Emit(StationEvent::Kind::UnitStarted, &st);
  }

  // Handles the complete lines of a worker's event pipe.
  void ReadEvents(PortEntry& entry, Worker& w) {
    for (const WorkerEvent& event : TakeWorkerEvents(w.process.events_buf)) {
      // The worker has the chip: the port is a unit now.
      if (w.quiet) ShowStarted(entry, w);
      if (event.kind == WorkerEvent::Kind::Chip) continue;
      if (event.kind == WorkerEvent::Kind::Serial) {
        entry.status.serial = event.serial;
      } else {
        entry.status.entry = event.entry;
        entry.status.total = event.total;
        Emit(StationEvent::Kind::Progress, &entry.status);
      }
    }
  }

  void Pump(PortEntry& entry, short revents_events, short revents_out, short revents_err) {
    Worker& w = *entry.worker;
    DrainReady(w.process, revents_events != 0, revents_out != 0, revents_err != 0);
    if (revents_events) ReadEvents(entry, w);
    if (revents_out && !w.document && !w.timed_out)
      w.document = WorkerDocumentWritten(w.process.out_buf);
  }

  // The worker ended: read what is left, judge the unit, report it.
  void Finish(PortEntry& entry) {
    const std::unique_ptr<Worker> owned = std::move(entry.worker);
    Worker& w = *owned;
    WorkerProcess& p = w.process;
    worker_ports.erase(w.id);
    DrainAndClose(p);
    ReadEvents(entry, w);
    CloseFd(p.pidfd);

    PortStatus& st = entry.status;
    const UnitEnd end = JudgeWorkerEnd(p.wait_status, w.timed_out, p.out_buf, p.err_buf);
    if (end.verdict == UnitVerdict::NotAChip || end.verdict == UnitVerdict::Busy) {
      NoUnit(entry, end);
      return;
    }
    if (w.quiet) ShowStarted(entry, w);
    st.ended_ms = NowMs();
    // Killed before its document: the number it reserved (its event) ends
    // failed, as an abandoned reservation does. Otherwise the document says
    // whether the chip holds a number.
    if (!end.station_records) st.serial = end.serial;
    st.result = end.result;
    st.reason = end.reason;
    st.exit_status = end.exit_status;
    st.record_pending = end.record_pending;
    if (end.record_pending) ++snapshot.records_pending;
    switch (end.verdict) {
      case UnitVerdict::Passed:
        st.state = PortState::Passed;
        ++snapshot.totals.passed;
        break;
      case UnitVerdict::Skipped:
        st.state = PortState::Skipped;
        ++snapshot.totals.skipped;
        break;
      case UnitVerdict::Failed:
      case UnitVerdict::NotAChip:  // (handled above)
      case UnitVerdict::Busy:
        st.state = PortState::Failed;
        ++snapshot.totals.failed;
        break;
    }

    entry.handled = st.present;
    if (options.once) {
      once_pending.erase(std::remove(once_pending.begin(), once_pending.end(), st.port),
                         once_pending.end());
    }
    if (end.station_records) Record(st, w);
    // The pool's figures: at once when this was the last unit running (the
    // header then shows where the station stopped), else at the next due read.
    pool_stale = true;
    ReadPool(std::none_of(ports.begin(), ports.end(),
                          [](const auto& port) { return port.second.worker != nullptr; }));
    snapshot.recent.insert(snapshot.recent.begin(), st);
    if (snapshot.recent.size() > kRecentUnits) snapshot.recent.resize(kRecentUnits);
    Emit(StationEvent::Kind::UnitDone, &st);
  }

  // A worker that found no unit: the port is not a chip (taken again only
  // after it came back), or another program holds it (tried again soon).
  // No number, no record, nothing counted.
  void NoUnit(PortEntry& entry, const UnitEnd& end) {
    PortStatus& st = entry.status;
    st.entry = st.total = 0;
    st.serial.clear();
    if (!st.present) {  // gone meanwhile: its removal was reported
      st.state = PortState::Idle;
      st.reason.clear();
      return;
    }
    const PortState state =
        end.verdict == UnitVerdict::Busy ? PortState::Busy : PortState::NotAChip;
    // Tried again while it stays busy: nothing new to report.
    const bool changed = st.state != state;
    st.state = state;
    st.reason = end.reason;
    if (state == PortState::NotAChip) {
      entry.handled = true;
      once_pending.erase(std::remove(once_pending.begin(), once_pending.end(), st.port),
                         once_pending.end());
    } else {
      entry.retry_at = MonoMs() + kBusyRetryMs;
    }
    if (changed) Emit(StationEvent::Kind::PortChecked, &st);
  }

  // Busy ports whose time to try again has come.
  void RetryBusy() {
    const int64_t now = MonoMs();
    for (auto& [name, entry] : ports) {
      if (entry.retry_at == 0 || now < entry.retry_at) continue;
      entry.retry_at = 0;
      if (entry.status.present && !entry.handled && !entry.worker && MayTake(name))
        StartWorker(entry);
    }
  }

  // The record of a unit whose worker could not leave its own.
  void Record(const PortStatus& st, const Worker& w) {
    prod::BurnRecord record;
    record.started_ms = w.started_ms;
    record.ended_ms = std::max(st.ended_ms, w.started_ms);
    record.station = station_name;
    record.target_kind = "port";
    record.target = st.port;
    record.tool_version = QT70_TOOL_VERSION;
    record.config_sha256 = config_sha256;
    if (!st.serial.empty()) {
      record.serial = st.serial;
      if (!options.serial_pool.empty()) record.pool = options.serial_pool;
    }
    record.verification = prod::Verification::NotRun;
    record.result = RunOutcome::DeviceError;
    record.exit_status = std::clamp(st.exit_status, 0, 255);
    record.duration_us = (record.ended_ms - record.started_ms) * 1000;
    // The station's own account: the time limit, a crash.
    record.reason = prod::RecordReason(st.reason);
    // The connection kept since the last record may have gone (a database
    // server restarted): one more try on a new one, then the spool, as a
    // worker's record goes there; the same unique id stores it once.
    const std::string uid = prod::NewUniqueId();
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        if (!store) store = prod::Store::Open(options.db);
        store->AddRecord(record, uid);
        return;
      } catch (const std::exception&) {
        store.reset();
      }
    }
    try {
      prod::SpoolEntry entry;
      entry.uid = uid;
      entry.store = snapshot.info.store;
      entry.written_ms = NowMs();
      entry.record = record;
      prod::WriteSpoolEntry(prod::ResolveStoreLocation(options.db), entry);
      ++snapshot.records_pending;
      Message("the record of the unit on " + ShownText(st.port) +
              " waits in the spool until the store answers again");
    } catch (const std::exception& e) {
      Message("the record of the unit on " + ShownText(st.port) + " could not be written: " +
              e.what());
    }
  }

  // Checks the end of every worker whose pidfd said so (those without a
  // pidfd are polled), and every time limit. A wake-up for one worker's
  // progress costs no system call for the others.
  void CheckWorkers() {
    const int64_t now = MonoMs();
    for (auto& [name, entry] : ports) {
      if (!entry.worker) continue;
      Worker& w = *entry.worker;
      if (w.process.pidfd < 0 || w.pidfd_ready) ReapWorker(w.process);
      if (w.process.exited) continue;
      if (w.document) {
        // Its document decides the unit; the time limit is not for it.
        if (now >= w.deadline + options.unit_time_limit_ms) SignalWorker(w.process, SIGKILL);
      } else if (w.kill_at == 0 && now >= w.deadline) {
        w.timed_out = true;
        SignalWorker(w.process, SIGTERM);
        SignalWorker(w.process, SIGCONT);
        w.kill_at = now + GraceMs(options.unit_time_limit_ms);
      } else if (w.kill_at != 0 && now >= w.kill_at) {
        SignalWorker(w.process, SIGKILL);
      }
    }
    // Judge the ended units after the loop: Finish may start new workers.
    std::vector<std::string> ended;
    for (auto& [name, entry] : ports)
      if (entry.worker && entry.worker->process.exited) ended.push_back(name);
    for (const std::string& name : ended) Finish(ports[name]);
  }

  int64_t NextTimeout(int timeout_ms) const {
    int64_t wait = timeout_ms;
    const int64_t now = MonoMs();
    for (const auto& [name, entry] : ports) {
      if (!entry.worker) continue;
      const Worker& w = *entry.worker;
      const int64_t at = w.document  ? w.deadline + options.unit_time_limit_ms
                         : w.kill_at ? w.kill_at
                                     : w.deadline;
      wait = std::min<int64_t>(wait, std::max<int64_t>(0, at - now));
      if (w.process.pidfd < 0) wait = std::min<int64_t>(wait, 20);
    }
    for (const auto& [name, entry] : ports)
      if (entry.retry_at != 0)
        wait = std::min<int64_t>(wait, std::max<int64_t>(0, entry.retry_at - now));
    return std::max<int64_t>(wait, 0);
  }

  void Step(int timeout_ms) {
    if (!started) return;
    // The monitor keeps its descriptors; should they change, watch the new ones.
    if (const std::vector<int> now = monitor.Fds(); now != watched_monitor_fds) {
      for (int fd : watched_monitor_fds) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
      for (int fd : now) WatchFd(fd, 0);
      watched_monitor_fds = now;
    }
    const int wait = static_cast<int>(NextTimeout(timeout_ms));
    epoll_event ready[64];
    const int n = epoll_wait(epoll_fd, ready, 64, wait);
    if (n < 0 && errno != EINTR) {
      Message(std::string("cannot wait for the ports and workers: ") + std::strerror(errno));
      return;
    }
    // Gathered per worker first: one worker's end must not be judged
    // between two of its own descriptors.
    struct Ready {
      short events = 0, out = 0, err = 0;
      bool pidfd = false;
    };
    std::map<uint64_t, Ready> by_worker;
    bool monitor_ready = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = ready[i].data.u64;
      if (tag == 0) {
        monitor_ready = true;
        continue;
      }
      Ready& r = by_worker[tag >> 2];
      const short bits = static_cast<short>(ready[i].events ? POLLIN : 0);
      switch (tag & 3) {
        case kEvents: r.events = bits; break;
        case kOut: r.out = bits; break;
        case kErr: r.err = bits; break;
        case kPidfd: r.pidfd = true; break;
      }
    }
    for (const auto& [id, r] : by_worker) {
      const auto port = worker_ports.find(id);
      if (port == worker_ports.end()) continue;
      auto found = ports.find(port->second);
      if (found == ports.end() || !found->second.worker || found->second.worker->id != id) continue;
      if (r.pidfd) found->second.worker->pidfd_ready = true;
      Pump(found->second, r.events, r.out, r.err);
    }
    if (monitor_ready) monitor.Dispatch();
    CheckWorkers();
    RetryBusy();
    ReadPool(false);
    if (snapshot.records_pending > 0) ReplaySpool();
  }

  void StopWorkers() {
    std::vector<WorkerProcess*> running;
    for (auto& [name, entry] : ports)
      if (entry.worker) running.push_back(&entry.worker->process);
    qt70::station::StopWorkers(running);
    for (auto& [name, entry] : ports) entry.worker.reset();
  }
};

Station::Station(StationOptions options, Listener listener) : m_impl(std::make_unique<Impl>()) {
  Impl& d = *m_impl;
  if (options.config.empty()) throw std::runtime_error("no configuration file given");
  std::ifstream in(options.config, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + EscapeControls(options.config) + ": " +
                             std::strerror(errno));
  }
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + EscapeControls(options.config));
  for (const std::string& glob : options.port_globs) {
    if (glob.empty()) throw std::runtime_error("--ports needs a pattern");
    if (glob.find('\0') != std::string::npos)
      throw std::runtime_error("a --ports pattern holds a NUL character");
  }
  if (options.unit_time_limit_ms <= 0) throw std::runtime_error("the time limit must be positive");
  if (options.worker_program.empty()) options.worker_program = DefaultWorker();
  if (access(options.worker_program.c_str(), X_OK) != 0) {
    throw std::runtime_error("cannot run " + EscapeControls(options.worker_program) + ": " +
                             std::strerror(errno));
  }
  d.config_sha256 = prod::Sha256Hex(bytes.str());
  d.station_name = options.station.empty() ? prod::HostName() : options.station;
  d.ports_dir = PortsDir(options.ports_dir);
  StationInfo& info = d.snapshot.info;
  info.config = options.config;
  info.config_sha256 = d.config_sha256;
  info.pool = options.serial_pool;
  info.station = d.station_name;
  info.store = prod::RedactPasswords(prod::ResolveStoreLocation(options.db));
  if (!options.serial_pool.empty()) {
    try {
      d.store = prod::Store::Open(options.db);
      d.store->Status(options.serial_pool);
    } catch (const std::exception& e) {
      throw std::runtime_error(e.what());
    }
  }
  // Records an earlier run left in the spool: stored by the first replay
  // (opening the store for the pool above has done it already).
  try {
    if (!d.store)
      d.snapshot.records_pending =
          static_cast<unsigned>(prod::SpoolEntries(prod::ResolveStoreLocation(options.db)).size());
  } catch (const std::exception&) {
  }
  d.options = std::move(options);
  d.listener = std::move(listener);
  d.ReadPool(true);
}

Station::~Station() {
  m_impl->StopWorkers();
  m_impl->monitor.Stop();
  CloseFd(m_impl->epoll_fd);
}

void Station::Start() {
  Impl& d = *m_impl;
  if (d.started) return;
  // A closed output pipe must be a write error, not the station's end.
  struct sigaction old {};
  sigaction(SIGPIPE, nullptr, &old);
  if (old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);

  // Made before the first worker, whose descriptors it watches.
  d.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (d.epoll_fd < 0)
    throw std::runtime_error(std::string("cannot wait for the ports and workers: ") + std::strerror(errno));
  std::string error;
  if (!d.monitor.Start(d.ports_dir,
                       [&d](unsigned event, unsigned, const std::string& port) {
                         if (event == DBT_DEVICEARRIVAL) d.OnArrival(port);
                         else if (event == DBT_DEVICEREMOVECOMPLETE) d.OnRemoval(port);
                       },
                       &error)) {
    throw std::runtime_error("cannot watch the ports in " + EscapeControls(d.ports_dir) + ": " +
                             error);
  }
  d.started = true;
  d.snapshot.totals.since_ms = NowMs();
  std::vector<std::string> present;
  try {
    ListPorts(d.ports_dir, present);
  } catch (const PortEnumError& e) {
    d.Message(std::string("the port list is incomplete: ") + e.what());
  }
  for (const std::string& port : present)
    if (d.Watched(port)) d.once_pending.push_back(port);
  for (const std::string& port : present) d.OnArrival(port);
}

void Station::Step(int timeout_ms) { m_impl->Step(std::max(timeout_ms, 0)); }

void Station::RequestStop() {
  Impl& d = *m_impl;
  ++d.stop_requests;
  if (d.stop_requests == 1) {
    d.Message("stopping: no new chip is taken; running units finish");
    return;
  }
  unsigned running = 0;
  for (auto& [name, entry] : d.ports) {
    if (!entry.worker) continue;
    SignalWorker(entry.worker->process, SIGINT);
    ++running;
  }
  if (d.stop_requests == 2 && running > 0)
    d.Message("interrupting " + std::to_string(running) + " running unit(s)");
}

bool Station::Finished() const {
  const Impl& d = *m_impl;
  for (const auto& [name, entry] : d.ports)
    if (entry.worker) return false;
  if (d.stop_requests > 0) return true;
  return d.options.once && d.started && d.once_pending.empty();
}

int Station::ExitStatus() const {
  return m_impl->snapshot.totals.failed > 0 ? kExitUnitFailed : kExitOk;
}

const std::string& Station::ViewFault() const { return m_impl->view_fault; }

const StationSnapshot& Station::Snapshot() const { return m_impl->snapshot; }

bool WatchesPort(const std::vector<std::string>& port_globs, const std::string& port) {
  if (port_globs.empty()) return true;
  for (const std::string& glob : port_globs)
    if (fnmatch(glob.c_str(), port.c_str(), 0) == 0) return true;
  return false;
}

}  // namespace qt70::station

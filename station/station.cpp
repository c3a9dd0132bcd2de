// The station's supervisor: watches the ports, starts one `qt70otp program`
// process per chip that appears, follows its events on a pipe, and turns its
// end into the port's status, the totals and the last records.
//
// Everything runs on the caller's thread: Step polls the port monitor, the
// workers' pipes, their pidfds (readable when the process ends) and the time
// limits. Workers run in their own process groups with every other
// descriptor closed, so a terminal's Ctrl-C, a worker's crash or a worker's
// signals reach neither the station nor another worker.

#include "station/station.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/epoll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

#include "device/hotplug.h"
#include "device/ports.h"
#include "device/ports_dir.h"
#include "engine/escape.h"
#include "production/store.h"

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

// Text kept from a worker's stdout and stderr: its document is small; a
// worker that prints without end must not fill the station's memory.
constexpr size_t kMaxOutput = 1 << 20;

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Reads what is pending on a non-blocking descriptor into `into` (up to the
// cap); false at the end of the stream or on an error.
bool Drain(int fd, std::string& into) {
  char buffer[4096];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (into.size() < kMaxOutput)
        into.append(buffer, std::min(static_cast<size_t>(n), kMaxOutput - into.size()));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The qt70otp beside the running program (the station runs from qt70otp or
// from the window's program, both installed together).
std::string DefaultWorker() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "qt70otp";
  return (self.parent_path() / "qt70otp").string();
}

std::string LastLine(const std::string& text) {
  size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return "";
  const size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end + 1 - (start == std::string::npos ? 0 : start + 1));
}

}  // namespace

const char* PortStateName(PortState state) {
  switch (state) {
    case PortState::Idle: return "idle";
    case PortState::Programming: return "programming";
    case PortState::Passed: return "passed";
    case PortState::Failed: return "failed";
    case PortState::Skipped: return "skipped";
  }
  return "idle";
}

const char* EventKindName(StationEvent::Kind kind) {
  switch (kind) {
    case StationEvent::Kind::PortAdded: return "port-added";
    case StationEvent::Kind::PortRemoved: return "port-removed";
    case StationEvent::Kind::UnitStarted: return "unit-started";
    case StationEvent::Kind::Progress: return "progress";
    case StationEvent::Kind::UnitDone: return "unit-done";
    case StationEvent::Kind::Message: return "message";
  }
  return "message";
}

double Totals::Yield() const {
  const unsigned judged = passed + failed;
  return judged == 0 ? 0.0 : static_cast<double>(passed) / judged;
}

double Totals::UnitsPerHour(int64_t now_ms) const {
  const int64_t elapsed = now_ms - since_ms;
  if (elapsed <= 0) return 0.0;
  return (passed + failed + skipped) * 3600000.0 / static_cast<double>(elapsed);
}

// One running unit: the worker process and what it said so far.
struct Worker {
  uint64_t id = 0;  // tells its descriptors' readiness apart from an earlier worker's
  pid_t pid = -1;
  int pidfd = -1;
  int events = -1;  // the worker's --events-fd, read end
  int out = -1;     // its stdout (the --json document)
  int err = -1;     // its stderr
  std::string events_buf, out_buf, err_buf;
  std::string serial;  // from a "serial" event
  int64_t started_ms = 0;
  int64_t deadline = 0;     // monotonic ms: SIGTERM then
  int64_t kill_at = 0;      // monotonic ms: SIGKILL then (0 before the SIGTERM)
  bool timed_out = false;
  bool pidfd_ready = false;  // the pidfd said the process ended: reap it
  bool exited = false;
  int wait_status = 0;
};

struct PortEntry {
  PortStatus status;
  bool handled = false;  // a unit ended on the chip that is there now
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
  std::unique_ptr<prod::Store> store;  // opened for the records the supervisor writes itself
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

  bool Watched(const std::string& port) const {
    if (options.port_globs.empty()) return true;
    for (const std::string& glob : options.port_globs)
      if (fnmatch(glob.c_str(), port.c_str(), 0) == 0) return true;
    return false;
  }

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
    if (listener) listener(event, snapshot);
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
    Emit(StationEvent::Kind::PortAdded, &entry.status);
    MaybeStart(entry);
  }

  void OnRemoval(const std::string& port) {
    auto found = ports.find(port);
    if (found == ports.end() || !found->second.status.present) return;
    PortEntry& entry = found->second;
    entry.status.present = false;
    entry.handled = false;
    // A running unit ends by itself (its requests fail); its tile keeps the
    // programming state until then.
    if (!entry.worker) {
      entry.status.state = PortState::Idle;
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

  std::vector<std::string> WorkerArgs(const std::string& port) const {
    std::vector<std::string> args = {options.worker_program, "program", options.config,
                                     "--port", port, "--yes", "--json", "--events-fd", "3",
                                     "--ports-dir", ports_dir, "--station", station_name};
    if (!options.serial_pool.empty()) {
      args.push_back("--serial-pool");
      args.push_back(options.serial_pool);
    }
    if (!options.db.empty()) {
      args.push_back("--db");
      args.push_back(options.db);
    }
    return args;
  }

  void StartWorker(PortEntry& entry) {
    PortStatus& st = entry.status;
    auto worker = std::make_unique<Worker>();
    int events[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto fail = [&](const std::string& what) {
      for (int* p : {events, out, err})
        for (int i = 0; i < 2; ++i) CloseFd(p[i]);
      // A unit that failed before it began: counted, so that --once ends.
      st.state = PortState::Failed;
      st.result = "device-error";
      st.reason = "cannot start a worker: " + what;
      st.started_ms = st.ended_ms = NowMs();
      entry.handled = true;
      ++snapshot.totals.failed;
      once_pending.erase(std::remove(once_pending.begin(), once_pending.end(), st.port),
                         once_pending.end());
      Emit(StationEvent::Kind::UnitDone, &st);
    };
    if (pipe2(events, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
      return fail(std::strerror(errno));

    std::vector<std::string> args = WorkerArgs(st.port);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) return fail(std::strerror(errno));
    if (pid == 0) {
      // The child: its own process group, the stop signals as a new program
      // has them, fd 0 /dev/null, 1 and 2 and 3 the pipes, nothing else.
      setpgid(0, 0);
      for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
      // dup2 onto 0..3 in an order that cannot clobber a source: the pipe
      // ends are all above 3 unless the station started with 0-3 closed, so
      // move them high first.
      const int e = fcntl(events[1], F_DUPFD_CLOEXEC, 10);
      const int o = fcntl(out[1], F_DUPFD_CLOEXEC, 10);
      const int r = fcntl(err[1], F_DUPFD_CLOEXEC, 10);
      const int i = fcntl(in, F_DUPFD_CLOEXEC, 10);
      if (in < 0 || e < 0 || o < 0 || r < 0 || i < 0) _exit(127);
      if (dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(r, 2) < 0 || dup2(e, 3) < 0) _exit(127);
#ifdef SYS_close_range
      syscall(SYS_close_range, 4u, ~0u, 0u);
#else
      for (int fd = 4; fd < 1024; ++fd) close(fd);
#endif
      execv(argv[0], argv.data());
      const char msg[] = "qt70otp station: cannot run the worker program\n";
      ssize_t ignored = write(2, msg, sizeof msg - 1);
      (void)ignored;
      _exit(127);
    }
    // Also here, so that a signal sent to the group before the child's own
    // setpgid runs already finds it.
    setpgid(pid, pid);
    CloseFd(events[1]);
    CloseFd(out[1]);
    CloseFd(err[1]);
    for (int fd : {events[0], out[0], err[0]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    worker->id = ++next_worker_id;
    worker->pid = pid;
    worker->pidfd = PidfdOpen(pid);
    worker->events = events[0];
    worker->out = out[0];
    worker->err = err[0];
    worker->started_ms = NowMs();
    worker->deadline = MonoMs() + options.unit_time_limit_ms;
    // (A closed descriptor leaves the epoll set by itself.)
    WatchFd(worker->events, Tag(worker->id, kEvents));
    WatchFd(worker->out, Tag(worker->id, kOut));
    WatchFd(worker->err, Tag(worker->id, kErr));
    WatchFd(worker->pidfd, Tag(worker->id, kPidfd));
    worker_ports[worker->id] = st.port;
    entry.worker = std::move(worker);

    st.state = PortState::Programming;
    st.entry = 0;
    st.total = 0;
    st.serial.clear();
    st.reason.clear();
    st.result.clear();
    st.exit_status = 0;
    st.started_ms = entry.worker->started_ms;
    st.ended_ms = 0;
    Emit(StationEvent::Kind::UnitStarted, &st);
  }

  // Handles the complete lines of a worker's event pipe.
  void ReadEvents(PortEntry& entry, Worker& w) {
    size_t start = 0;
    for (size_t nl; (nl = w.events_buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = w.events_buf.substr(start, nl - start);
      nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_object() || !event.contains("event") || !event["event"].is_string()) continue;
      const std::string kind = event["event"].get<std::string>();
      if (kind == "serial" && event.contains("serial") && event["serial"].is_string()) {
        w.serial = event["serial"].get<std::string>();
        entry.status.serial = w.serial;
      } else if (kind == "progress" && event.value("entry", -1) >= 0 &&
                 event.value("total", -1) >= 0 && event["entry"].is_number_integer() &&
                 event["total"].is_number_integer()) {
        entry.status.entry = event["entry"].get<unsigned>();
        entry.status.total = event["total"].get<unsigned>();
        Emit(StationEvent::Kind::Progress, &entry.status);
      }
    }
    w.events_buf.erase(0, start);
  }

  void Pump(PortEntry& entry, short revents_events, short revents_out, short revents_err) {
    Worker& w = *entry.worker;
    if (w.events >= 0 && revents_events) {
      if (!Drain(w.events, w.events_buf)) CloseFd(w.events);
      ReadEvents(entry, w);
    }
    if (w.out >= 0 && revents_out && !Drain(w.out, w.out_buf)) CloseFd(w.out);
    if (w.err >= 0 && revents_err && !Drain(w.err, w.err_buf)) CloseFd(w.err);
  }

  // The worker ended: read what is left, judge the unit, report it.
  void Finish(PortEntry& entry) {
    const std::unique_ptr<Worker> owned = std::move(entry.worker);
    Worker& w = *owned;
    worker_ports.erase(w.id);
    for (int* fd : {&w.events, &w.out, &w.err}) {
      if (*fd < 0) continue;
      std::string& into = fd == &w.events ? w.events_buf : fd == &w.out ? w.out_buf : w.err_buf;
      Drain(*fd, into);
      CloseFd(*fd);
    }
    ReadEvents(entry, w);
    CloseFd(w.pidfd);

    PortStatus& st = entry.status;
    st.ended_ms = NowMs();
    const nlohmann::json doc = nlohmann::json::parse(w.out_buf, nullptr, false);
    const bool has_doc = doc.is_object();
    auto text = [&](const char* key) {
      return has_doc && doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>()
                                                                  : std::string();
    };
    if (const std::string serial = text("serial"); !serial.empty()) st.serial = serial;
    const std::string result = text("result");

    // A worker that was killed left no record; one stopped by SIGTERM after
    // the time limit may still have written its document and record, and
    // then its own account stands.
    const bool supervisor_record = WIFSIGNALED(w.wait_status) || (w.timed_out && !has_doc);
    if (w.timed_out || WIFSIGNALED(w.wait_status)) {
      st.state = PortState::Failed;
      st.result = "device-error";
      st.exit_status = WIFSIGNALED(w.wait_status) ? 128 + WTERMSIG(w.wait_status) : 255;
      st.reason = w.timed_out ? "worker stopped after the time limit"
                              : "worker crashed (signal " + std::to_string(WTERMSIG(w.wait_status)) + ")";
    } else {
      st.exit_status = WEXITSTATUS(w.wait_status);
      if (st.exit_status == 0) {
        st.state = PortState::Passed;
        st.result = result.empty() ? "success" : result;
        st.reason.clear();
      } else if (st.exit_status == 3 || result == "locked") {
        st.state = PortState::Skipped;
        st.result = result.empty() ? "locked" : result;
        st.reason = "already programmed";
        // A number taken for it went back to the pool: the chip does not hold it.
        st.serial.clear();
      } else {
        st.state = PortState::Failed;
        st.result = result.empty() ? "device-error" : result;
        st.reason = WorkerMessage(doc, w);
      }
    }

    if (st.state == PortState::Passed) ++snapshot.totals.passed;
    else if (st.state == PortState::Skipped) ++snapshot.totals.skipped;
    else ++snapshot.totals.failed;

    entry.handled = st.present;
    if (options.once) {
      once_pending.erase(std::remove(once_pending.begin(), once_pending.end(), st.port),
                         once_pending.end());
    }
    if (supervisor_record) Record(st, w);
    snapshot.recent.insert(snapshot.recent.begin(), st);
    if (snapshot.recent.size() > kRecentUnits) snapshot.recent.resize(kRecentUnits);
    Emit(StationEvent::Kind::UnitDone, &st);
  }

  // The reason a worker gave for its failure, in words for the operator.
  static std::string WorkerMessage(const nlohmann::json& doc, const Worker& w) {
    if (doc.is_object()) {
      if (doc.contains("message") && doc["message"].is_string() &&
          !doc["message"].get<std::string>().empty())
        return doc["message"].get<std::string>();
      // Without a message of its own: the last message box, else the last note.
      for (const char* key : {"messages", "notes"}) {
        if (!doc.contains(key) || !doc[key].is_array() || doc[key].empty()) continue;
        const nlohmann::json& last = doc[key].back();
        if (last.is_string()) return last.get<std::string>();
        if (last.is_object() && last.contains("text") && last["text"].is_string())
          return last["text"].get<std::string>();
      }
      if (doc.contains("result") && doc["result"].is_string())
        return doc["result"].get<std::string>();
    }
    // Its stderr: the first of its own notes ("qt70otp: ..."), else the last line.
    for (size_t at = 0; at < w.err_buf.size();) {
      size_t nl = w.err_buf.find('\n', at);
      if (nl == std::string::npos) nl = w.err_buf.size();
      if (w.err_buf.compare(at, 9, "qt70otp: ") == 0) return w.err_buf.substr(at + 9, nl - at - 9);
      at = nl + 1;
    }
    if (const std::string line = LastLine(w.err_buf); !line.empty()) return line;
    return "worker ended with exit status " + std::to_string(WEXITSTATUS(w.wait_status));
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
    record.result = prod::RunOutcome::DeviceError;
    record.exit_status = std::clamp(st.exit_status, 0, 255);
    record.duration_us = (record.ended_ms - record.started_ms) * 1000;
    // The connection kept since the last record may have gone (a database
    // server restarted): one more try on a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        if (!store) store = prod::Store::Open(options.db);
        store->AddRecord(record);
        return;
      } catch (const std::exception& e) {
        store.reset();
        if (attempt == 1) {
          Message("the record of the unit on " + EscapeControls(st.port) +
                  " could not be written: " + e.what());
        }
      }
    }
  }

  void Signal(Worker& w, int sig) {
    if (w.pid > 0 && !w.exited) kill(-w.pid, sig);
  }

  // Checks the end of every worker whose pidfd said so (those without a
  // pidfd are polled), and every time limit. A wake-up for one worker's
  // progress costs no system call for the others.
  void CheckWorkers() {
    const int64_t now = MonoMs();
    for (auto& [name, entry] : ports) {
      if (!entry.worker) continue;
      Worker& w = *entry.worker;
      if (!w.exited && (w.pidfd < 0 || w.pidfd_ready)) {
        int status = 0;
        const pid_t r = waitpid(w.pid, &status, WNOHANG);
        if (r == w.pid) {
          w.exited = true;
          w.wait_status = status;
        }
      }
      if (w.exited) continue;
      if (w.kill_at == 0 && now >= w.deadline) {
        w.timed_out = true;
        Signal(w, SIGTERM);
        Signal(w, SIGCONT);
        w.kill_at = now + GraceMs(options.unit_time_limit_ms);
      } else if (w.kill_at != 0 && now >= w.kill_at) {
        Signal(w, SIGKILL);
      }
    }
    // Judge the ended units after the loop: Finish may start new workers.
    std::vector<std::string> ended;
    for (auto& [name, entry] : ports)
      if (entry.worker && entry.worker->exited) ended.push_back(name);
    for (const std::string& name : ended) Finish(ports[name]);
  }

  int64_t NextTimeout(int timeout_ms) const {
    int64_t wait = timeout_ms;
    const int64_t now = MonoMs();
    for (const auto& [name, entry] : ports) {
      if (!entry.worker) continue;
      const Worker& w = *entry.worker;
      const int64_t at = w.kill_at ? w.kill_at : w.deadline;
      wait = std::min<int64_t>(wait, std::max<int64_t>(0, at - now));
      if (w.pidfd < 0) wait = std::min<int64_t>(wait, 20);
    }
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
  }

  void StopWorkers() {
    for (auto& [name, entry] : ports)
      if (entry.worker) Signal(*entry.worker, SIGTERM);
    const int64_t until = MonoMs() + 2000;
    for (auto& [name, entry] : ports) {
      if (!entry.worker) continue;
      Worker& w = *entry.worker;
      int status = 0;
      while (!w.exited) {
        const pid_t r = waitpid(w.pid, &status, WNOHANG);
        if (r == w.pid || r < 0) {
          w.exited = true;
          break;
        }
        if (MonoMs() >= until) {
          kill(-w.pid, SIGKILL);
          waitpid(w.pid, &status, 0);
          w.exited = true;
          break;
        }
        usleep(10000);
      }
      for (int* fd : {&w.events, &w.out, &w.err, &w.pidfd}) CloseFd(*fd);
      entry.worker.reset();
    }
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
  if (!options.serial_pool.empty()) {
    try {
      d.store = prod::Store::Open(options.db);
      d.store->Status(options.serial_pool);
    } catch (const std::exception& e) {
      throw std::runtime_error(e.what());
    }
  }
  d.options = std::move(options);
  d.listener = std::move(listener);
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
    d.Signal(*entry.worker, SIGINT);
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

int Station::ExitStatus() const { return m_impl->snapshot.totals.failed > 0 ? 5 : 0; }

const StationSnapshot& Station::Snapshot() const { return m_impl->snapshot; }

nlohmann::json EventToJson(const StationEvent& event) {
  nlohmann::json j;
  j["event"] = EventKindName(event.kind);
  j["at_ms"] = event.at_ms;
  if (event.kind == StationEvent::Kind::Message) {
    j["text"] = event.text;
    return j;
  }
  const PortStatus& p = event.port;
  j["port"] = p.port;
  j["state"] = PortStateName(p.state);
  j["present"] = p.present;
  if (event.kind == StationEvent::Kind::Progress || p.total > 0) {
    j["entry"] = p.entry;
    j["total"] = p.total;
  }
  if (!p.serial.empty()) j["serial"] = p.serial;
  if (event.kind == StationEvent::Kind::UnitDone) {
    j["result"] = p.result;
    j["reason"] = p.reason;
    j["exit_status"] = p.exit_status;
    j["started_ms"] = p.started_ms;
    j["ended_ms"] = p.ended_ms;
  }
  return j;
}

std::string EventToLine(const StationEvent& event) {
  const PortStatus& p = event.port;
  const std::string port = EscapeControls(p.port);
  switch (event.kind) {
    case StationEvent::Kind::PortAdded: return port + ": chip present";
    case StationEvent::Kind::PortRemoved: return port + ": chip removed";
    case StationEvent::Kind::UnitStarted: return port + ": programming";
    case StationEvent::Kind::Progress:
      return port + ": entry " + std::to_string(p.entry) + " of " + std::to_string(p.total);
    case StationEvent::Kind::UnitDone: {
      std::string line = port + ": " + PortStateName(p.state);
      if (!p.serial.empty()) line += " " + EscapeControls(p.serial);
      if (p.state != PortState::Passed && !p.reason.empty())
        line += " (" + EscapeControls(p.reason) + ")";
      const int64_t ms = p.ended_ms - p.started_ms;
      char took[32];
      std::snprintf(took, sizeof took, " in %.1f s", static_cast<double>(ms) / 1000.0);
      return line + took;
    }
    case StationEvent::Kind::Message: return "station: " + EscapeControls(event.text);
  }
  return "";
}

}  // namespace qt70::station

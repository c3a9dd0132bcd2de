#include "station/worker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/run_outcome.h"
#include "station/worker_protocol.h"

namespace qt70::station {

namespace {

// Text kept from a worker's stdout and stderr: its document is small; a
// worker that prints without end must not fill the station's memory.
constexpr size_t kMaxOutput = 1 << 20;

// The pipes' write ends land on 1, 2 and kWorkerEventsFd; every descriptor
// above is closed, and the copies made on the way sit above all of them.
constexpr int kFirstSpareFd = 10;
static_assert(kWorkerEventsFd > STDERR_FILENO && kWorkerEventsFd < kFirstSpareFd);

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// The child's side of SpawnWorker, from fork to exec; never returns.
[[noreturn]] void RunChild(int events, int out, int err, std::vector<char*>& argv,
                           std::vector<char*>& envp) {
  // Its own process group, the stop signals as a new program has them,
  // fd 0 /dev/null, 1 and 2 and the events descriptor the pipes, nothing else.
  setpgid(0, 0);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // dup2 onto 0..3 in an order that cannot clobber a source: the pipe
  // ends are all above 3 unless the station started with 0-3 closed, so
  // move them high first.
  const int e = fcntl(events, F_DUPFD_CLOEXEC, kFirstSpareFd);
  const int o = fcntl(out, F_DUPFD_CLOEXEC, kFirstSpareFd);
  const int r = fcntl(err, F_DUPFD_CLOEXEC, kFirstSpareFd);
  const int i = fcntl(in, F_DUPFD_CLOEXEC, kFirstSpareFd);
  if (in < 0 || e < 0 || o < 0 || r < 0 || i < 0) _exit(kExitCannotRun);
  if (dup2(i, STDIN_FILENO) < 0 || dup2(o, STDOUT_FILENO) < 0 || dup2(r, STDERR_FILENO) < 0 ||
      dup2(e, kWorkerEventsFd) < 0)
    _exit(kExitCannotRun);
#ifdef SYS_close_range
  syscall(SYS_close_range, static_cast<unsigned>(kWorkerEventsFd + 1), ~0u, 0u);
#else
  for (int fd = kWorkerEventsFd + 1; fd < 1024; ++fd) close(fd);
#endif
  execve(argv[0], argv.data(), envp.data());
  const char msg[] = "qt70otp station: cannot run the worker program\n";
  ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
  (void)ignored;
  _exit(kExitCannotRun);
}

}  // namespace

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string SpawnWorker(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        WorkerProcess& worker) {
  int events[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto fail = [&](const std::string& why) {
    for (int* p : {events, out, err})
      for (int i = 0; i < 2; ++i) CloseFd(p[i]);
    return why;
  };
  if (pipe2(events, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    return fail(std::strerror(errno));

  // Made before the fork: the child only calls what is safe after it.
  std::vector<std::string> owned = args, ownedEnv = env;
  std::vector<char*> argv, envp;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : ownedEnv) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) return fail(std::strerror(errno));
  if (pid == 0) RunChild(events[1], out[1], err[1], argv, envp);
  // Also here, so that a signal sent to the group before the child's own
  // setpgid runs already finds it.
  setpgid(pid, pid);
  CloseFd(events[1]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  for (int fd : {events[0], out[0], err[0]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  worker.pid = pid;
  worker.pidfd = PidfdOpen(pid);
  worker.events = events[0];
  worker.out = out[0];
  worker.err = err[0];
  return "";
}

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

void DrainReady(WorkerProcess& w, bool events, bool out, bool err) {
  if (w.events >= 0 && events && !Drain(w.events, w.events_buf)) CloseFd(w.events);
  if (w.out >= 0 && out && !Drain(w.out, w.out_buf)) CloseFd(w.out);
  if (w.err >= 0 && err && !Drain(w.err, w.err_buf)) CloseFd(w.err);
}

void DrainAndClose(WorkerProcess& w) {
  for (int* fd : {&w.events, &w.out, &w.err}) {
    if (*fd < 0) continue;
    std::string& into = fd == &w.events ? w.events_buf : fd == &w.out ? w.out_buf : w.err_buf;
    Drain(*fd, into);
    CloseFd(*fd);
  }
}

void SignalWorker(const WorkerProcess& w, int sig) {
  if (w.pid > 0 && !w.exited) kill(-w.pid, sig);
}

bool ReapWorker(WorkerProcess& w) {
  if (w.exited) return true;
  int status = 0;
  if (waitpid(w.pid, &status, WNOHANG) == w.pid) {
    w.exited = true;
    w.wait_status = status;
  }
  return w.exited;
}

void StopWorkers(const std::vector<WorkerProcess*>& workers) {
  for (WorkerProcess* w : workers) SignalWorker(*w, SIGTERM);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::seconds(2);
  for (WorkerProcess* w : workers) {
    int status = 0;
    while (!w->exited) {
      const pid_t r = waitpid(w->pid, &status, WNOHANG);
      if (r == w->pid || r < 0) {
        w->exited = true;
        break;
      }
      if (Clock::now() >= until) {
        kill(-w->pid, SIGKILL);
        waitpid(w->pid, &status, 0);
        w->exited = true;
        break;
      }
      usleep(10000);
    }
    for (int* fd : {&w->events, &w->out, &w->err, &w->pidfd}) CloseFd(*fd);
  }
}

}  // namespace qt70::station

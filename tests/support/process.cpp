/*
 * Runs a test's child process: the constructor opens each standard stream, builds argv and the
 * environment, then forks and execs, learning through a close-on-exec pipe whether exec failed.
 * Captured output goes through pipes whose read ends a collector thread drains under m_mutex,
 * while Out() and Err() drain what is left on demand. Reap records the end once, and Wait, Stop,
 * Running and the destructor all go through it, so the status never changes afterwards.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/files.h"

extern char** environ;

namespace qt70::test {

namespace fs = std::filesystem;

std::string ProgramPath(const std::string& name) { return std::string(QT70_BIN_DIR) + "/" + name; }

// done is tested before the deadline, so a condition that already holds succeeds even with zero
// seconds; the wait can overrun by up to one 10 ms sleep.
bool WaitFor(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

Stream Stream::File(const fs::path& path) {
  Stream s(Kind::File);
  s.m_path = path;
  return s;
}

Stream Stream::Fd(int fd) {
  Stream s(Kind::Fd);
  s.m_fd = fd;
  return s;
}

// Gives the descriptor the child should get for this stream, or -1 to leave it the test's own;
// descriptors it opens go into `owned`, and a failure is noted in m_problem, which later stops the
// fork.
int Process::Open(const Stream& s, bool output, Output* capture, std::vector<int>& owned) {
  switch (s.m_kind) {
    case Stream::Kind::Inherit:
      return -1;
    case Stream::Kind::Fd:
      return s.m_fd;
    case Stream::Kind::Capture: {
      if (!output) {
        // Captured input is an empty memory file, so the child reads end-of-file at once.
        const int empty = memfd_create("empty", MFD_CLOEXEC);
        if (empty < 0) m_problem = std::string("memfd_create: ") + std::strerror(errno);
        else owned.push_back(empty);
        return empty;
      }
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) {
        m_problem = std::string("pipe: ") + std::strerror(errno);
        return -1;
      }
      // Non-blocking, so Drain returns on EAGAIN instead of waiting on the pipe while it holds
      // m_mutex.
      fcntl(ends[0], F_SETFL, O_NONBLOCK);
      capture->fd = ends[0];
      owned.push_back(ends[1]);
      return ends[1];
    }
    case Stream::Kind::File: {
      const int flags = output ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
      const int fd = open(s.m_path.c_str(), flags | O_NOCTTY | O_CLOEXEC, 0644);
      if (fd < 0) m_problem = s.m_path.string() + ": " + std::strerror(errno);
      else owned.push_back(fd);
      return fd;
    }
  }
  return -1;
}

Process::Process(Command command) {
  // The streams are opened here, so that a problem with one shows in the
  // test; `owned` is what this process closes once the child has its copy.
  std::vector<int> owned;
  m_out.kind = command.out.m_kind;
  m_out.path = command.out.m_path;
  m_err.kind = command.err.m_kind;
  m_err.path = command.err.m_path;
  const int in = Open(command.in, false, nullptr, owned);
  const int out = Open(command.out, true, &m_out, owned);
  const int err = Open(command.err, true, &m_err, owned);

  // Everything the child needs is made before fork: after it, in a test
  // with threads, only async-signal-safe calls are allowed.
  std::vector<std::string> args{command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  // A test entry is dropped when some command.env entry begins with its NAME=, and command.env is
  // appended: with PATH=/a in the test and PATH=/b in the command, the child sees only PATH=/b.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& set : command.env) replaced |= set.rfind(name, 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), command.env.begin(), command.env.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int failed[2] = {-1, -1};  // the child writes errno here when exec fails
  // Close-on-exec: a successful exec closes the child's write end, so the parent reads
  // end-of-file; a failed exec sends errno instead.
  if (m_problem.empty() && pipe2(failed, O_CLOEXEC) != 0)
    m_problem = std::string("pipe: ") + std::strerror(errno);
  if (m_problem.empty()) {
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == 0) {
      // The child dies with the thread that forked it; checking the parent afterwards covers a
      // parent that ended before prctl took effect.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      int from[3] = {in, out, err};
      // A source that is itself one of 0, 1, 2 moves up first, so that no
      // dup2 below overwrites a source still to be used.
      for (int i = 0; i < 3; ++i)
        if (from[i] >= 0 && from[i] < 3 && from[i] != i) from[i] = fcntl(from[i], F_DUPFD, 3);
      for (int i = 0; i < 3; ++i) {
        if (from[i] < 0) continue;
        // dup2 onto itself would keep the close-on-exec flag, so a source already in place only
        // has that flag cleared.
        if (from[i] == i) fcntl(i, F_SETFD, 0);
        else dup2(from[i], i);
      }
      // execve resets caught signals but keeps ignored ones and the mask, so the defaults and an
      // empty mask are set here explicitly.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(argv[0], argv.data(), envp.data());
      const int error = errno;
      ssize_t ignored = write(failed[1], &error, sizeof error);
      (void)ignored;
      _exit(127);
    }
    if (m_pid < 0) m_problem = std::string("fork: ") + std::strerror(errno);
  }
  // The parent's write end must close before the read, or the read would never see end-of-file
  // after a successful exec.
  if (failed[1] >= 0) close(failed[1]);
  if (failed[0] >= 0) {
    int error = 0;
    ssize_t n;
    while ((n = read(failed[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof error))
      m_problem = "cannot run " + command.program + ": " + std::strerror(error);
    close(failed[0]);
  }
  // Closing the parent's copies of the child's write ends lets the pipes reach end-of-file once
  // the child and its descendants close theirs.
  for (int fd : owned) close(fd);
  // No child exists, so the Process counts as ended with status 127, and no later call signals or
  // waits on pid -1.
  if (m_pid < 0) {
    m_ended = true;
    m_status = 127;
  }
  if (m_out.fd >= 0 || m_err.fd >= 0) m_collector = std::thread([this] { Collect(); });
}

Process::~Process() {
  if (!m_ended) {
    kill(m_pid, SIGCONT);  // a stopped child dies as well
    kill(m_pid, SIGKILL);
    Reap(true);
  }
  // The collector sees the flag within one 20 ms poll, so the join cannot hang on a pipe that a
  // grandchild keeps open.
  m_stopCollecting = true;
  if (m_collector.joinable()) m_collector.join();
  for (int fd : {m_out.fd, m_err.fd})
    if (fd >= 0) close(fd);
}

void Process::Drain(Output& output) {
  char buffer[65536];
  // Reads until the pipe is empty for now (EAGAIN) or has ended (0 or another error); at the end,
  // the descriptor is closed and set to -1, which poll then ignores.
  while (output.fd >= 0) {
    const ssize_t n = read(output.fd, buffer, sizeof buffer);
    if (n > 0) {
      output.text.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else {  // the end: every writer has closed it
      close(output.fd);
      output.fd = -1;
    }
  }
}

void Process::Collect() {
  // Until both pipes end, or the Process goes (a grandchild may hold a pipe
  // open after the child has ended).
  while (!m_stopCollecting) {
    pollfd ready[2];
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_out.fd < 0 && m_err.fd < 0) return;
      ready[0] = {m_out.fd, POLLIN, 0};
      ready[1] = {m_err.fd, POLLIN, 0};
    }
    // The lock is not held while polling, so Text can drain the same pipes meanwhile; the 20 ms
    // timeout lets the loop see m_stopCollecting.
    if (poll(ready, 2, 20) <= 0) continue;
    std::lock_guard<std::mutex> lock(m_mutex);
    Drain(m_out);
    Drain(m_err);
  }
}

std::string Process::Text(Output& output) const {
  if (output.kind == Stream::Kind::File) {
    // Only a regular file reads back what was written (not a terminal or /dev/full).
    std::error_code ec;
    return fs::is_regular_file(output.path, ec) ? ReadFile(output.path) : std::string();
  }
  // What the pipe holds now too: once the child has ended, that is all it wrote.
  std::lock_guard<std::mutex> lock(m_mutex);
  Drain(output);
  return output.text;
}

bool Process::Reap(bool block) {
  if (m_ended) return true;
  int status = 0;
  pid_t done;
  while ((done = waitpid(m_pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done == 0) return false;
  m_ended = true;
  if (done < 0) m_status = -1;  // reaped elsewhere; nothing to tell
  else m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return true;
}

bool Process::Running() { return !Reap(false); }

void Process::Signal(int signal) {
  if (!m_ended) kill(m_pid, signal);
}

bool Process::Catches(std::initializer_list<int> wanted) const {
  if (m_ended) return false;
  std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    unsigned long long caught = 0;
    // SigCgt is a hex mask with bit sig-1 set for each caught signal: SIGINT, which is 2, is bit
    // 1. No such line, as when the status file cannot be read, gives false.
    if (std::sscanf(line.c_str(), "SigCgt: %llx", &caught) != 1) continue;
    for (int sig : wanted)
      if (!(caught & 1ull << (sig - 1))) return false;
    return true;
  }
  return false;
}

int Process::Wait(double seconds) {
  // Polled every 2 ms: the tests run hundreds of short programs.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (!Reap(false) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // If the child is still running at the deadline, it is killed and reaped, then its status is
  // replaced by kTimedOut; later calls return that too, since Reap no longer changes it.
  if (!Reap(false)) {
    kill(m_pid, SIGCONT);
    kill(m_pid, SIGKILL);
    Reap(true);
    m_status = kTimedOut;
  }
  return m_status;
}

int Process::Stop(int signal, double seconds) {
  Signal(signal);
  return Wait(seconds);
}

std::string Process::FirstLine(double seconds) {
  std::string out;
  WaitFor(
      [&] {
        out = Out();
        return out.find('\n') != std::string::npos || !Running();
      },
      seconds);
  // Read again after the wait, since the child may have written more since the last check; without
  // a newline, all the text so far is returned.
  out = Out();
  const size_t end = out.find('\n');
  return end == std::string::npos ? out : out.substr(0, end + 1);
}

Result RunToEnd(Command command, double seconds) {
  Process process(std::move(command));
  const int status = process.Wait(seconds);
  return {status, process.Out(), process.Err()};
}

}  // namespace qt70::test

// A program of the tool (qt70chip, qt70otp) run as a real process with its
// standard output and error on pipes. Every wait is bounded; a process still
// running when the object goes is killed and reaped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_data_home.h"

extern char** environ;

namespace qt70::test {

// Reads what is there on fd until a newline (when `line`), the end, or the deadline.
inline std::string ReadFor(int fd, int timeoutMs, bool line) {
  using Clock = std::chrono::steady_clock;
  std::string text;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char c[256];
    ssize_t n = read(fd, c, line ? 1 : sizeof c);
    if (n <= 0) break;
    text.append(c, static_cast<size_t>(n));
    if (line && c[0] == '\n') break;
  }
  return text;
}

class Process {
 public:
  // Starts `binary` with `args`. `stdoutFile`, when given, takes the place
  // of the output pipe (e.g. "/dev/full"); standard input is /dev/null.
  Process(const std::string& binary, const std::vector<std::string>& args,
          const char* stdoutFile = nullptr) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFile)
      posix_spawn_file_actions_addopen(&actions, 1, stdoutFile, O_WRONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all{binary};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    m_out = out[0];
    m_err = err[0];
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (m_pid > 0) {
      kill(m_pid, SIGCONT);
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
    if (m_err >= 0) close(m_err);
  }

  // The first line on stdout, within the time limit.
  std::string FirstLine(int timeoutMs = 5000) { return ReadFor(m_out, timeoutMs, true); }
  // The exit status (128 + signal when killed), or -1 when it did not end in time.
  int Wait(int timeoutMs = 5000) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_pid > 0) {
      int status = 0;
      pid_t r = waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) {
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_status;
  }
  // Waits for the end while draining both pipes, so that a talkative
  // process cannot block on a full pipe; the output is kept for Out/Err.
  int Finish(int timeoutMs = 15000) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool outOpen = m_out >= 0, errOpen = m_err >= 0;
    while ((outOpen || errOpen) && Clock::now() < deadline) {
      pollfd p[2] = {{outOpen ? m_out : -1, POLLIN, 0}, {errOpen ? m_err : -1, POLLIN, 0}};
      if (poll(p, 2, 100) < 0 && errno != EINTR) break;
      char buffer[4096];
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          (i == 0 ? m_outText : m_errText).append(buffer, static_cast<size_t>(n));
        } else {
          (i == 0 ? outOpen : errOpen) = false;
        }
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return Wait(left > 0 ? static_cast<int>(left) : 0);
  }
  const std::string& Out() const { return m_outText; }
  const std::string& Err() const { return m_errText; }

  int Stop(int signal, int timeoutMs = 5000) {
    if (m_pid > 0) kill(m_pid, signal);
    return Wait(timeoutMs);
  }
  void Signal(int signal) {
    if (m_pid > 0) kill(m_pid, signal);
  }
  std::string Stderr() { return ReadFor(m_err, 2000, false); }
  bool Started() const { return m_pid > 0 || m_status >= 0; }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_out = -1, m_err = -1;
  int m_status = -1;
  std::string m_outText, m_errText;
};

}  // namespace qt70::test

// The one way the tests run a program: a child process whose standard
// streams go where the test wants them (collected for the test to read, to
// a file, to a descriptor the test holds, or left as the test's own), that
// the test can signal and watch, and whose end is waited for with a bound.
// A child still running when its Process goes is killed and reaped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_data_home.h"

namespace qt70::test {

// A program of the build: build/bin/NAME.
std::string ProgramPath(const std::string& name);

// Polls `done` every 10 ms for at most `seconds`; true once it held.
bool WaitFor(const std::function<bool()>& done, double seconds);

// Where one standard stream of a child goes (or, for stdin, comes from).
class Stream {
 public:
  // Output: a pipe that a thread of the Process empties as the child writes,
  // so that the child never blocks on it (and, unlike a file, no file-size
  // limit applies); Process::Out() and Err() give what came so far. Input:
  // an empty file.
  static Stream Capture() { return Stream(Kind::Capture); }
  // /dev/null.
  static Stream Null() { return File("/dev/null"); }
  // A file or device by path: created and emptied before the child starts
  // for output, read for input. Out() and Err() read it back.
  static Stream File(const std::filesystem::path& path);
  // A descriptor the test holds (a terminal, a pipe); it stays the test's.
  static Stream Fd(int fd);
  // The test's own stream.
  static Stream Inherit() { return Stream(Kind::Inherit); }

 private:
  friend class Process;
  enum class Kind { Capture, File, Fd, Inherit };
  explicit Stream(Kind kind) : m_kind(kind) {}
  Kind m_kind;
  std::filesystem::path m_path;
  int m_fd = -1;
};

// What to run and how.
struct Command {
  std::string program = {};  // a path: ProgramPath("qt70otp"), "/bin/sh"
  std::vector<std::string> args = {};
  Stream in = Stream::Null();
  Stream out = Stream::Capture();
  Stream err = Stream::Capture();
  std::vector<std::string> env = {};  // NAME=VALUE, set for the child on top of the test's own
};

// A program of the build with `args`, stdin from /dev/null, output captured.
inline Command Program(const std::string& name, std::vector<std::string> args = {}) {
  return Command{.program = ProgramPath(name), .args = std::move(args)};
}

// How a child ended, as Wait() and Stop() give it: the exit status (0 to
// 255), minus the signal that killed it, or kTimedOut when it had not ended
// in time and was killed.
constexpr int kTimedOut = -1000;

class Process {
 public:
  // Starts the child at once. It gets the signal dispositions of a shell's
  // foreground job (SIGINT, SIGTERM and SIGPIPE at their defaults, nothing
  // blocked) and is killed when the thread that started it ends.
  explicit Process(Command command);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // False when the program could not be run; Problem() says why.
  bool Started() const { return m_problem.empty(); }
  const std::string& Problem() const { return m_problem; }
  pid_t Pid() const { return m_pid; }

  // True until the child has ended.
  bool Running();
  // Sends `signal` while the child runs (never to a pid reused since).
  void Signal(int signal);
  // True once the child has handlers for every one of `wanted` (from
  // /proc/PID/status), e.g. {SIGINT, SIGTERM} once it can be stopped cleanly.
  // (Not named "signals": Qt defines that word as a macro.)
  bool Catches(std::initializer_list<int> wanted) const;

  // Waits at most `seconds` for the end; see kTimedOut. Once ended, the same
  // status every time.
  int Wait(double seconds);
  // Signal(signal), then Wait(seconds).
  int Stop(int signal, double seconds = 5);

  // What the child wrote so far to a captured stream or to a regular file
  // ("" for other streams). Once the child has ended, all it wrote.
  std::string Out() const { return Text(m_out); }
  std::string Err() const { return Text(m_err); }
  // The first line of stdout (with its newline) once it is complete, or
  // what there is when the child ends or `seconds` pass.
  std::string FirstLine(double seconds = 5);

 private:
  struct Output {
    Stream::Kind kind = Stream::Kind::Inherit;
    std::filesystem::path path;
    int fd = -1;       // the read end of a captured stream's pipe, until its end
    std::string text;  // what came through that pipe so far
  };
  int Open(const Stream& stream, bool output, Output* capture, std::vector<int>& owned);
  // Moves what is in the pipe into `output.text`; with m_mutex held.
  static void Drain(Output& output);
  std::string Text(Output& output) const;
  void Collect();  // the reader thread
  bool Reap(bool block);

  pid_t m_pid = -1;
  bool m_ended = false;
  int m_status = -1;
  std::string m_problem;
  mutable std::mutex m_mutex;  // guards the Outputs' fd and text
  mutable Output m_out, m_err;
  std::atomic<bool> m_stopCollecting{false};
  std::thread m_collector;
};

// A finished run.
struct Result {
  int status = -1;  // as Process::Wait gives it
  std::string out = {}, err = {};
};

// Runs `command` to its end, waiting at most `seconds`. (Not "Run": in a
// test fixture that name is GoogleTest's Test::Run.)
Result RunToEnd(Command command, double seconds = 60);

}  // namespace qt70::test

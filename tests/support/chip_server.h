// A qt70chip server for the tests: an emulated chip served as a port in a
// ports folder, started and waited for until it says it is serving, stopped
// (or killed, as a pulled plug) with bounded waits.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace qt70::test {

class ChipServer {
 public:
  ChipServer() = default;
  ChipServer(const ChipServer&) = delete;
  ChipServer& operator=(const ChipServer&) = delete;
  ~ChipServer() { Stop(); }

  // Starts `qt70chip --port PORT --image IMAGE --ports-dir DIR --create
  // [--fault F]...` and waits up to `seconds` for its "serving" line. Its
  // stderr is the test's own.
  bool Start(const std::string& dir, const std::string& port, const std::string& image,
             const std::vector<std::string>& faults = {}, double seconds = 10);

  // SIGTERM and a wait of at most 5 s, then SIGKILL: the exit status, as
  // Process::Wait gives it (-1 when it never started).
  int Stop();
  // SIGKILL at once, as a pulled plug or a crash would end it.
  void Kill();
  bool Running() { return m_process && m_process->Running(); }
  pid_t Pid() const { return m_process ? m_process->Pid() : -1; }
  // What it printed on stdout, or why it did not start: for messages.
  std::string Output() const;

 private:
  std::unique_ptr<Process> m_process;
};

}  // namespace qt70::test

/*
 * Runs the qt70chip emulator as a child Process and treats it as ready only once its first stdout
 * line announces the port, killing it otherwise; stopping goes through Process::Stop with a
 * 5-second bound.
 */
#include "support/chip_server.h"

#include <signal.h>

namespace qt70::test {

bool ChipServer::Start(const std::string& dir, const std::string& port, const std::string& image,
                       const std::vector<std::string>& faults, double seconds) {
  Command command = Program("qt70chip", {"--port", port, "--image", image, "--ports-dir", dir,
                                         "--create"});
  for (const std::string& f : faults) {
    command.args.push_back("--fault");
    command.args.push_back(f);
  }
  command.err = Stream::Inherit();
  m_process = std::make_unique<Process>(std::move(command));
  if (!m_process->Started()) return false;
  const std::string line = m_process->FirstLine(seconds);
  // FirstLine hands back a partial line when the server exits or the wait runs out, so the
  // trailing newline is required as well as the prefix.
  if (line.rfind("qt70chip: serving " + port + " at ", 0) == 0 && line.back() == '\n') return true;
  Kill();
  return false;
}

int ChipServer::Stop() { return m_process ? m_process->Stop(SIGTERM, 5) : -1; }

void ChipServer::Kill() {
  if (m_process) m_process->Stop(SIGKILL, 5);
}

std::string ChipServer::Output() const {
  if (!m_process) return "not started";
  return m_process->Started() ? m_process->Out() : m_process->Problem();
}

}  // namespace qt70::test

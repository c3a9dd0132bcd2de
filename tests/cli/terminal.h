// A pseudo-terminal for the tests of what a command shows on a terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace qt70::test {

// A pseudo-terminal in raw mode (bytes arrive as written) whose output a
// thread collects while the child runs.
class Terminal {
 public:
  Terminal() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) return;
    m_path = ptsname(m_master);
    m_slave = open(m_path.c_str(), O_RDWR | O_NOCTTY);
    termios mode{};
    tcgetattr(m_slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(m_slave, TCSANOW, &mode);
    m_reader = std::thread([this] {
      while (true) {
        pollfd p{m_master, POLLIN, 0};
        const int ready = poll(&p, 1, 20);
        char buffer[4096];
        const ssize_t n =
            ready > 0 && (p.revents & POLLIN) ? read(m_master, buffer, sizeof buffer) : 0;
        if (n > 0) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_bytes.append(buffer, static_cast<size_t>(n));
        } else if (m_stop) {
          return;
        }
      }
    });
  }
  ~Terminal() {
    Stop();
    if (m_slave >= 0) close(m_slave);
    if (m_master >= 0) close(m_master);
  }
  bool Ok() const { return m_slave >= 0; }
  const std::string& Path() const { return m_path; }
  int Fd() const { return m_slave; }
  // Everything written so far.
  std::string Bytes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
  }
  // Collects what is still on its way, then stops collecting.
  void Stop() {
    m_stop = true;
    if (m_reader.joinable()) m_reader.join();
  }

 private:
  int m_master = -1, m_slave = -1;
  std::string m_path;
  std::thread m_reader;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::string m_bytes;
};

}  // namespace qt70::test

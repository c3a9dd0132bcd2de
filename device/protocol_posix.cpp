// The blocking socket helpers of the emulated-chip protocol (Linux).
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "device/protocol.h"

namespace qt70::protocol {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for `events` or the deadline passes.
bool WaitReady(int fd, short events, int timeoutMs, Clock::time_point deadline) {
  while (true) {
    // A negative timeoutMs makes poll wait without limit. Otherwise the wait is the time left to
    // the shared deadline, clamped to 0, so a passed deadline still polls once without waiting.
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      wait = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, wait);
    if (r > 0) return true;  // ready, or an error/hang-up the next call reports
    if (r == 0) {
      // ETIMEDOUT lets callers tell a silent peer apart from one that closed the connection.
      errno = ETIMEDOUT;
      return false;
    }
    // After EINTR the loop recomputes the time left, so the overall deadline still holds.
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool SendAll(int fd, const uint8_t* data, size_t size, int timeoutMs) {
  // The deadline is fixed once per call, so timeoutMs bounds the whole transfer rather than each
  // wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. MSG_DONTWAIT keeps every
    // wait inside WaitReady, where the deadline applies.
    ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitReady(fd, POLLOUT, timeoutMs, deadline)) return false;
  }
  return true;
}

bool ReceiveAll(int fd, uint8_t* data, size_t size, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  size_t done = 0;
  while (done < size) {
    ssize_t n = recv(fd, data + done, size - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      // errno 0 marks an orderly close by the peer, distinct from the ETIMEDOUT that WaitReady
      // sets.
      errno = 0;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitReady(fd, POLLIN, timeoutMs, deadline)) return false;
  }
  return true;
}

}  // namespace qt70::protocol

#include "events.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "station/worker_protocol.h"

namespace qt70::cli {

namespace {

int g_fd = -1;

void Emit(const std::string& line) {
  // One write: a line is short, and on a pipe a write of up to PIPE_BUF
  // bytes is never split. SIGPIPE is ignored, so a reader that left gives
  // EPIPE here, which is dropped.
  ssize_t n;
  do {
    n = ::write(g_fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace

void SetEventsFd(int fd) { g_fd = fd; }

std::string CheckEventsFd(int fd) {
  if (fd <= STDOUT_FILENO)
    return "--events-fd " + std::to_string(fd) +
           ": standard input and output cannot take events; give a descriptor from 2 up";
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return "--events-fd " + std::to_string(fd) + ": not an open file descriptor";
  if ((flags & O_ACCMODE) == O_RDONLY)
    return "--events-fd " + std::to_string(fd) + ": the descriptor is open for reading only";
  return "";
}

void EmitChipEvent() {
  if (g_fd >= 0) Emit(station::EncodeChipEvent());
}

void EmitSerialEvent(const std::string& serial) {
  if (g_fd >= 0) Emit(station::EncodeSerialEvent(serial));
}

void EmitProgressEvent(unsigned entry, unsigned total) {
  if (g_fd >= 0) Emit(station::EncodeProgressEvent(entry, total));
}

}  // namespace qt70::cli

// cli/terminal.h on POSIX: isatty, write(2), poll and read on standard
// input, dup2 over /dev/null, fopencookie.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "signals.h"
#include "terminal.h"

namespace qt70::cli {

namespace {

int FdOf(StdStream stream) {
  switch (stream) {
    case StdStream::In: return STDIN_FILENO;
    case StdStream::Out: return STDOUT_FILENO;
    default: return STDERR_FILENO;
  }
}

StreamWrite g_streamWrite = nullptr;

ssize_t CookieWrite(void*, const char* data, size_t size) {
  return static_cast<ssize_t>(g_streamWrite(data, size));
}

}  // namespace

void SetUpStandardStreams() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

bool IsTerminal(StdStream stream) { return isatty(FdOf(stream)) == 1; }

const char* EraseLine() { return "\r\x1b[K"; }

void WriteStderr(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(STDERR_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that went away: nothing to tell
    data += n;
    size -= static_cast<size_t>(n);
  }
}

LineRead ReadTerminalLine(std::string* line) {
  // Read without the stream: a stop signal must end the wait, and poll is
  // never restarted after a signal.
  line->clear();
  while (true) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR && StopSignal() == 0) continue;
      return errno == EINTR ? LineRead::Stopped : LineRead::Error;
    }
    char c;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return LineRead::End;
    if (c == '\n') return LineRead::Line;
    *line += c;
  }
}

int MuteStdout() {
  const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  return saved;
}

void RestoreStdout(int saved) {
  if (saved >= 0) {
    dup2(saved, STDOUT_FILENO);
    close(saved);
  } else {
    close(STDOUT_FILENO);
  }
}

std::FILE* OpenWriteStream(StreamWrite write) {
  g_streamWrite = write;
  cookie_io_functions_t io{};
  io.write = CookieWrite;
  std::FILE* f = fopencookie(nullptr, "w", io);
  // Unbuffered: each write reaches its function whole, at once.
  if (f) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

}  // namespace qt70::cli

#include "progress.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "signals.h"

namespace qt70::cli {

namespace {

constexpr char kErase[] = "\r\x1b[K";

bool StderrIsTerminal() {
  static const bool terminal = isatty(STDERR_FILENO) == 1;
  return terminal;
}

char g_text[64] = "";
bool g_shown = false;

// Straight to the descriptor: nothing of the progress line passes through
// the streams (and the notes collected from them).
void Put(const char* text, size_t size) {
  while (size > 0) {
    const ssize_t n = write(STDERR_FILENO, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that went away: nothing to tell
    text += n;
    size -= static_cast<size_t>(n);
  }
}

void Draw() {
  char line[sizeof kErase + sizeof g_text];
  const int n = std::snprintf(line, sizeof line, "%s%s", kErase, g_text);
  Put(line, static_cast<size_t>(n));
  g_shown = true;
  SetLineOpen(true);
}

ssize_t TraceWrite(void*, const char* data, size_t size) {
  const bool shown = g_shown;
  ClearProgress();
  const size_t written = std::fwrite(data, 1, size, stdout);
  std::fflush(stdout);
  if (shown && size > 0 && data[size - 1] == '\n') Draw();
  return written == size ? static_cast<ssize_t>(size) : -1;
}

}  // namespace

void ShowProgress(unsigned entry, unsigned total) {
  if (!StderrIsTerminal()) return;
  if (entry > total) {
    ClearProgress();
    return;
  }
  std::snprintf(g_text, sizeof g_text, "Programming: entry %u of %u", entry, total);
  Draw();
}

void ClearProgress() {
  if (!g_shown) return;
  Put(kErase, sizeof kErase - 1);
  g_shown = false;
  SetLineOpen(false);
}

std::FILE* TraceStream() {
  if (!StderrIsTerminal() || isatty(STDOUT_FILENO) != 1) return stdout;
  static std::FILE* stream = [] {
    cookie_io_functions_t io{};
    io.write = TraceWrite;
    std::FILE* f = fopencookie(nullptr, "w", io);
    // Unbuffered: each trace line reaches the terminal whole, at once.
    if (f) std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
  }();
  return stream ? stream : stdout;
}

}  // namespace qt70::cli

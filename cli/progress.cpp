#include "progress.h"

#include <algorithm>
#include <cstring>

#include "signals.h"
#include "terminal.h"

namespace qt70::cli {

namespace {

bool StderrIsTerminal() {
  static const bool terminal = IsTerminal(StdStream::Err);
  return terminal;
}

char g_text[64] = "";
bool g_shown = false;

// Straight to the descriptor: nothing of the progress line passes through
// the streams (and the notes collected from them).
void Put(const char* text, size_t size) { WriteStderr(text, size); }

void Draw() {
  char line[128 + sizeof g_text];
  const int n = std::snprintf(line, sizeof line, "%s%s", EraseLine(), g_text);
  Put(line, std::min(static_cast<size_t>(n), sizeof line - 1));
  g_shown = true;
  SetLineOpen(true);
}

long TraceWrite(const char* data, size_t size) {
  const bool shown = g_shown;
  ClearProgress();
  const size_t written = std::fwrite(data, 1, size, stdout);
  std::fflush(stdout);
  if (shown && size > 0 && data[size - 1] == '\n') Draw();
  return written == size ? static_cast<long>(size) : -1;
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
  Put(EraseLine(), std::strlen(EraseLine()));
  g_shown = false;
  SetLineOpen(false);
}

std::FILE* TraceStream() {
  if (!StderrIsTerminal() || !IsTerminal(StdStream::Out)) return stdout;
  // Unbuffered: each trace line reaches the terminal whole, at once.
  static std::FILE* stream = OpenWriteStream(TraceWrite);
  return stream ? stream : stdout;
}

}  // namespace qt70::cli

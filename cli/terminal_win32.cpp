// cli/terminal.h on Windows: consoles told by GetConsoleMode (the C
// runtime's isatty says yes to NUL too), WriteFile on the standard handles,
// the C runtime's descriptors pointed at NUL for --json.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstring>

#include "signals.h"
#include "terminal.h"

namespace qt70::cli {

namespace {

DWORD HandleId(StdStream stream) {
  switch (stream) {
    case StdStream::In: return STD_INPUT_HANDLE;
    case StdStream::Out: return STD_OUTPUT_HANDLE;
    default: return STD_ERROR_HANDLE;
  }
}

// The console on stderr takes "\x1b[K" once virtual terminal processing is
// on (Windows 10 and later).
bool TakesEraseSequence() {
  static const bool takes = [] {
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(err, &mode)) return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }();
  return takes;
}

}  // namespace

void SetUpStandardStreams() {
  // The C runtime has no line buffering (it buffers fully instead): no
  // buffer at all, so that every line is out when it is written. Line ends
  // stay "\r\n", as Windows' text files have them.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

bool IsTerminal(StdStream stream) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(HandleId(stream)), &mode) != 0;
}

const char* EraseLine() {
  // Without the sequence: blanks over the longest progress line.
  return TakesEraseSequence() ? "\r\x1b[K" : "\r                                        \r";
}

void WriteStderr(const char* data, size_t size) {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  while (size > 0) {
    DWORD n = 0;
    if (!WriteFile(err, data, static_cast<DWORD>(size), &n, nullptr) || n == 0) return;
    data += n;
    size -= n;
  }
}

LineRead ReadTerminalLine(std::string* line) {
  // One character at a time from the console, which hands them over once
  // the line is entered; Ctrl-C ends the read (its handler has noted it).
  line->clear();
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (true) {
    char c;
    DWORD n = 0;
    const BOOL read = ReadFile(in, &c, 1, &n, nullptr);
    if (StopSignal() != 0) return LineRead::Stopped;
    if (!read || n == 0) return LineRead::End;
    if (c == '\n') return LineRead::Line;
    if (c != '\r') *line += c;
  }
}

int MuteStdout() {
  const int saved = _dup(1);
  const int null = _open("NUL", _O_WRONLY | _O_BINARY);
  if (null >= 0) {
    _dup2(null, 1);
    _close(null);
  }
  return saved;
}

void RestoreStdout(int saved) {
  if (saved >= 0) {
    _dup2(saved, 1);
    _close(saved);
  } else {
    _close(1);
  }
}

std::FILE* OpenWriteStream(StreamWrite) { return nullptr; }

}  // namespace qt70::cli

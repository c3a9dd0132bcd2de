// The terminal and the standard streams, which each system reaches its own
// way (terminal_posix.cpp, terminal_win32.cpp): whether a stream is a
// terminal, writing to stderr's descriptor without a buffer, reading the
// operator's answer, muting standard output for --json, and a stream whose
// writes go to a function.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace qt70::cli {

// Standard output as the tool writes it: line by line, so that a trace
// written to a file or a pipe is complete up to the last line when the
// process ends, however it ends.
void SetUpStandardStreams();

enum class StdStream { In, Out, Err };
// True when the stream is an interactive terminal. (On Windows a console:
// the null device, a file or a pipe is none, although the C runtime's
// isatty says yes to NUL.)
bool IsTerminal(StdStream stream);

// What erases the line the cursor is on and puts the cursor at its start:
// "\r\x1b[K" (on Windows once the console takes that sequence, else a
// carriage return, blanks and another).
const char* EraseLine();

// Writes straight to stderr's descriptor, nothing buffered, as much as it
// takes; safe in a signal handler.
void WriteStderr(const char* data, size_t size);

enum class LineRead {
  Line,     // a line was read (without its end)
  End,      // the input ended, or reading it failed
  Stopped,  // a stop signal came while waiting (its own note ended the line)
  Error,    // waiting for the input failed
};
// Reads one line that the operator types on the terminal on standard input.
LineRead ReadTerminalLine(std::string* line);

// Points standard output at the null device until RestoreStdout(saved).
// Returns what RestoreStdout needs (-1 when standard output was not open:
// it stays so).
int MuteStdout();
void RestoreStdout(int saved);

// A stream whose writes go to `write` (which returns the bytes it took, or
// -1), unbuffered; nullptr where the system has no such streams (Windows).
using StreamWrite = long (*)(const char* data, size_t size);
std::FILE* OpenWriteStream(StreamWrite write);

}  // namespace qt70::cli

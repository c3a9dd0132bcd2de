// The progress of a programming run on a terminal: one line on stderr,
// "Programming: entry 12 of 68", rewritten in place (a carriage return and
// an erase to the end of the line) before each write-list entry, and erased
// when the list is done. Nothing is written when stderr is not a terminal.
#pragma once

#include <cstdio>

namespace qt70::cli {

// Shows that entry `entry` (1-based) of `total` is next; entry > total ends
// the list and erases the line.
void ShowProgress(unsigned entry, unsigned total);

// Erases the progress line, when one is shown, so that other text can take
// its place; the next ShowProgress draws it again.
void ClearProgress();

// Where the engine's trace goes during a run. When standard output and stderr
// are both terminals, a stream through which each trace line erases the
// progress line, goes to standard output, and the progress line is drawn
// again below it; else standard output itself.
std::FILE* TraceStream();

}  // namespace qt70::cli

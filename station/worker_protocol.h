// What the station and its workers say to each other. A worker is a run of
// `qt70otp program --yes --json --events-fd 3` on one port. While it works
// it writes one JSON object per line on descriptor 3:
//   {"event":"serial","serial":"QT00000042"}    once a number is reserved
//   {"event":"progress","entry":3,"total":68}   at each progress step of the run
// and at its end it prints its --json document on stdout and exits with the
// run's status. The command line encodes the events (cli/events.cpp), the
// supervisor decodes them and judges the unit from the worker's end.
#pragma once

#include <string>
#include <vector>

namespace qt70::station {

// The descriptor on which a worker writes its events.
constexpr int kWorkerEventsFd = 3;

// One event line, with its newline. Text that is not UTF-8 is replaced, so
// that a line always goes out whole.
std::string EncodeSerialEvent(const std::string& serial);
std::string EncodeProgressEvent(unsigned entry, unsigned total);

struct WorkerEvent {
  enum class Kind { Serial, Progress };
  Kind kind = Kind::Progress;
  std::string serial;             // Serial: the number reserved
  unsigned entry = 0, total = 0;  // Progress: write-list entry `entry` of `total`
};

// Decodes the complete lines at the start of `buffer` and removes them; an
// incomplete last line stays for the next call. A line that is not one of
// the events above (not JSON, another event, a member missing or of the
// wrong type) is passed over.
std::vector<WorkerEvent> TakeWorkerEvents(std::string& buffer);

// What became of a unit, judged from its worker's end.
enum class UnitVerdict {
  Passed,   // the worker ended with 0
  Skipped,  // the chip was locked already ("already programmed")
  Failed,   // anything else: a failed run, a crash, the time limit
};

struct UnitEnd {
  UnitVerdict verdict = UnitVerdict::Failed;
  std::string result;       // the outcome's name ("success", "locked", ...)
  std::string reason;       // failed or skipped: why, in words for the operator
  int exit_status = 0;      // the worker's, or the station's account of it
  std::string serial;       // the serial number its document names, "" for none
  // True when the worker could leave no record of its own (killed, or
  // stopped after the time limit before it printed its document): the
  // station writes one for it.
  bool station_records = false;
};

// Judges a unit from its worker's end: `wait_status` as waitpid gave it,
// `timed_out` when the station stopped it after the time limit, `out` and
// `err` what it printed on stdout (its --json document) and stderr.
UnitEnd JudgeWorkerEnd(int wait_status, bool timed_out, const std::string& out,
                       const std::string& err);

}  // namespace qt70::station

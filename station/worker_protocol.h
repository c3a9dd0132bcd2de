// What the station and its workers say to each other. A worker is a run of
// `qt70otp program --yes --json --events-fd 3 --probe-first` on one port.
// While it works it writes one JSON object per line on descriptor 3:
//   {"event":"chip"}                            once the port is open (and
//                                               probed): the unit begins
//   {"event":"serial","serial":"QT00000042"}    once a number is reserved
//   {"event":"progress","entry":3,"total":68}   at each progress step of the run
// and at its end it prints its --json document on stdout and exits with the
// run's status. The command line encodes the events (cli/events.cpp), the
// supervisor decodes them and judges the unit from the worker's end.
#pragma once

#include <string>
#include <vector>

#include "production/burn_record.h"

namespace qt70::station {

// The descriptor on which a worker writes its events.
constexpr int kWorkerEventsFd = 3;

// Members of the worker's --json document that say more than its result:
//   "port_problem": "busy"        another program holds the port: nothing
//                                 was done, the port is to be tried again
//   "port_problem": "not-a-chip"  the port gives no OTP access or rejects
//                                 register requests (--probe-first): nothing
//                                 was reserved or recorded
//   "locked_check": {"verdict": "match" | "differs", "differing": N,
//                    "fields": [NAME, ...]}
//                                 a locked chip compared with the
//                                 configuration (a pool's serial number left
//                                 out: it is each chip's own)
//   "record_spooled": true        the record could not be stored and waits
//                                 in the local spool: the unit's outcome
//                                 stands, its record is pending
inline constexpr const char* kDocPortProblem = "port_problem";
inline constexpr const char* kPortProblemBusy = "busy";
inline constexpr const char* kPortProblemNotAChip = "not-a-chip";
inline constexpr const char* kDocLockedCheck = "locked_check";
inline constexpr const char* kDocRecordSpooled = "record_spooled";

// One event line, with its newline. Text that is not UTF-8 is replaced, so
// that a line always goes out whole.
std::string EncodeChipEvent();
std::string EncodeSerialEvent(const std::string& serial);
std::string EncodeProgressEvent(unsigned entry, unsigned total);

struct WorkerEvent {
  enum class Kind { Chip, Serial, Progress };
  Kind kind = Kind::Progress;
  std::string serial;             // Serial: the number reserved
  unsigned entry = 0, total = 0;  // Progress: write-list entry `entry` of `total`
};

// Decodes the complete lines at the start of `buffer` and removes them; an
// incomplete last line stays for the next call. A line that is not one of
// the events above (not JSON, another event, a member missing or of the
// wrong type) is passed over.
std::vector<WorkerEvent> TakeWorkerEvents(std::string& buffer);

// What became of a worker's run, judged from its end.
enum class UnitVerdict {
  Passed,    // the worker ended with 0
  Skipped,   // the chip was locked already and holds the configuration
  Failed,    // anything else: a failed run, a crash, the time limit
  NotAChip,  // the port is no chip (no OTP access): not a unit at all
  Busy,      // another program holds the port: not a unit, try again later
};

// The reasons the station gives in its own words.
inline constexpr const char* kReasonAlreadyProgrammed = prod::kReasonAlreadyProgrammed;
inline constexpr const char* kReasonNotAChip = "not a chip: OTP is not supported";
inline constexpr const char* kReasonBusy = "busy: another program holds the port";
inline constexpr const char* kReasonInterrupted = prod::kReasonInterrupted;  // as its record says
inline constexpr const char* kReasonTimeLimit = "worker stopped after the time limit";

struct UnitEnd {
  UnitVerdict verdict = UnitVerdict::Failed;
  std::string result;       // the outcome's name ("success", "locked", ...)
  std::string reason;       // failed or skipped: why, in words for the operator
                            // (a first line for a tile, details on the next ones)
  int exit_status = 0;      // the worker's, or the station's account of it
  // The serial number the chip got: only one that was burnt, or that failed
  // with it (never issued again); "" for none, or for a number given back.
  std::string serial;
  // True when the worker could leave no record of its own (killed, or
  // stopped after the time limit before it printed its document): the
  // station writes one for it.
  bool station_records = false;
  // The worker's record waits in its local spool ("record_spooled").
  bool record_pending = false;
};

// True once `out` holds the worker's whole --json document (one JSON
// object): from then on its document decides its unit.
bool WorkerDocumentWritten(const std::string& out);

// Judges a unit from its worker's end: `wait_status` as waitpid gave it,
// `timed_out` when the station stopped it after the time limit (which it
// does only to a worker that had not written its document by then), `out`
// and `err` what it printed on stdout (its --json document) and stderr.
// A document written before the end decides, however the process ended.
UnitEnd JudgeWorkerEnd(int wait_status, bool timed_out, const std::string& out,
                       const std::string& err);

}  // namespace qt70::station

// How a run ends and the exit status each ending gives: the one table that
// the records, the JSON documents, the command line, the station and the
// programs' own exits read. No exit status is written down anywhere else.
#pragma once

#include <csignal>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

namespace qt70 {

// The status a process ended by `signal` reports, as a shell gives it.
constexpr int SignalExitStatus(int signal) { return 128 + signal; }

// Exit statuses of qt70otp, qt70otp-gui and qt70chip.
enum Exit : int {
  kExitOk = 0,
  kExitRejected = 1,       // configuration rejected by the reader or by validation
  kExitUsage = 2,          // usage error, missing image file, wrong size, unknown fault,
                           // an output (standard output, --xml file, the run's record) not
                           // written, the production store or pool not usable
  kExitLocked = 3,         // chip locked
  kExitDevice = 4,         // no OTP access, port busy or gone, controller silent, image unreadable
  kExitNotProgrammed = 5,  // programming ended with bits not programmed
  kExitNoFit = 6,          // refused before programming: the request does not fit the OTP
  kExitDiffers = 7,        // the chip differs from the configuration
  kExitInterrupted = SignalExitStatus(SIGINT),  // 130: stopped by SIGINT between entries
  kExitTerminated = SignalExitStatus(SIGTERM),  // 143: stopped by SIGTERM, likewise
  // The station's own: a unit failed (the same number as bits not programmed).
  kExitUnitFailed = kExitNotProgrammed,
  // The station's status for a unit whose worker it stopped after the time
  // limit and that then exited by itself (the worker's own status is not taken).
  kExitWorkerStopped = 255,
  // A child process that could not run its program, as a shell says it.
  kExitCannotRun = 127,
};

// How a run ended, as a record and a JSON document name it.
enum class RunOutcome {
  Success,      // every byte verified, the chip locked, and it holds what the file asked
  BitsFailed,   // programmed and locked, some bits did not take
  Locked,       // the chip was locked already
  Rejected,     // the configuration was rejected
  DeviceError,  // the port or the chip failed
  NoFit,        // refused: the configuration does not fit the remaining OTP
  Interrupted,  // stopped between entries; the chip is not locked
  Differs,      // the run completed but the chip does not hold what the file asked
};

struct RunOutcomeRow {
  RunOutcome outcome;
  const char* name;  // as records and JSON documents carry it
  int exit_status;   // what the command line ends with
};

// One row per outcome, in the order of RunOutcome.
inline constexpr RunOutcomeRow kRunOutcomes[] = {
    {RunOutcome::Success, "success", kExitOk},
    {RunOutcome::BitsFailed, "bits-failed", kExitNotProgrammed},
    {RunOutcome::Locked, "locked", kExitLocked},
    {RunOutcome::Rejected, "rejected", kExitRejected},
    {RunOutcome::DeviceError, "device-error", kExitDevice},
    {RunOutcome::NoFit, "no-fit", kExitNoFit},
    {RunOutcome::Interrupted, "interrupted", kExitInterrupted},
    {RunOutcome::Differs, "differs", kExitDiffers},
};

constexpr const RunOutcomeRow& OutcomeRow(RunOutcome outcome) {
  return kRunOutcomes[static_cast<size_t>(outcome)];
}

// "success", "bits-failed", "locked", "rejected", "device-error", "no-fit",
// "interrupted", "differs".
constexpr const char* OutcomeName(RunOutcome outcome) { return OutcomeRow(outcome).name; }

// The outcome of that name; nothing for any other text.
constexpr std::optional<RunOutcome> OutcomeFromName(std::string_view name) {
  for (const RunOutcomeRow& row : kRunOutcomes)
    if (name == row.name) return row.outcome;
  return std::nullopt;
}

// The command line's exit status for a run that ended so: 0 success, 1
// rejected, 3 locked, 4 device error, 5 bits failed, 6 no fit, 7 differs,
// 130 interrupted. Records of the dialog's runs carry it too.
constexpr int ExitStatusFor(RunOutcome outcome) { return OutcomeRow(outcome).exit_status; }

// The outcome whose exit status is `status`; nothing for a status no
// outcome gives (usage, SIGTERM, ...).
constexpr std::optional<RunOutcome> OutcomeForExitStatus(int status) {
  for (const RunOutcomeRow& row : kRunOutcomes)
    if (status == row.exit_status) return row.outcome;
  return std::nullopt;
}

// The names the command line's JSON gives a run that has no outcome of a
// record: a dry run that would program, and a verb that ended before the
// chip was read (not confirmed, a bad image file, a usage problem).
inline constexpr const char* kResultPrepared = "prepared";
inline constexpr const char* kResultNotRun = "not-run";

// The table lists every outcome once, in the order of the enumeration.
static_assert(std::size(kRunOutcomes) == static_cast<size_t>(RunOutcome::Differs) + 1);
static_assert([] {
  for (size_t i = 0; i < std::size(kRunOutcomes); ++i)
    if (static_cast<size_t>(kRunOutcomes[i].outcome) != i) return false;
  return true;
}());

}  // namespace qt70

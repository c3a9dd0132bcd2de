// The exit status of a verb that ran (or prepared) a programming run, and
// the name of how it ended, both from the table of run outcomes.
#pragma once

#include "base/run_outcome.h"
#include "cli.h"
#include "console_operator.h"
#include "engine/config_reader.h"
#include "engine/otp_engine.h"
#include "signals.h"

namespace qt70::cli {

inline int ExitForRun(const COtpEngine& engine, const IConfigReader& reader) {
  if (reader.ExitRequested()) return kExitRejected;  // unsupported file version
  // A dry run that would program ends as a success; a run that never got
  // as far as an outcome, as a device error.
  if (engine.m_runResult == COtpEngine::RunResult::Prepared) return kExitOk;
  return ExitStatusFor(OutcomeOfRun(engine.m_runResult).value_or(RunOutcome::DeviceError));
}

// How a run (or a dry run) ended, from the verb's exit status: the outcome's
// name ("success", "rejected", "locked", "device-error", "bits-failed",
// "no-fit", "differs"), "interrupted" (a stop signal, or a failed standard
// output, between entries), "prepared" (a dry run that would program), or
// "not-run" (it ended before the chip was read: not confirmed, a bad image
// file).
inline const char* RunResultName(const COtpEngine& engine, int status) {
  status = StatusAfterBoxes(status);
  if (engine.m_runResult == COtpEngine::RunResult::Interrupted ||
      (StopSignal() != 0 && status == StopExitStatus()))
    return OutcomeName(RunOutcome::Interrupted);
  if (status == kExitOk)
    return engine.m_runResult == COtpEngine::RunResult::Success ? OutcomeName(RunOutcome::Success)
                                                                : kResultPrepared;
  const std::optional<RunOutcome> outcome = OutcomeForExitStatus(status);
  return outcome ? OutcomeName(*outcome) : kResultNotRun;
}

}  // namespace qt70::cli

// The exit status of a verb that ran (or prepared) a programming run, and
// the name of how it ended.
#pragma once

#include "cli.h"
#include "console_operator.h"
#include "engine/config_reader.h"
#include "engine/otp_engine.h"
#include "signals.h"

namespace qt70::cli {

inline int ExitForRun(const COtpEngine& engine, const IConfigReader& reader) {
  if (reader.ExitRequested()) return kExitRejected;  // unsupported file version
  switch (engine.m_runResult) {
    case COtpEngine::RunResult::Success:
    case COtpEngine::RunResult::Prepared: return kExitOk;
    case COtpEngine::RunResult::Rejected: return kExitRejected;
    case COtpEngine::RunResult::Locked: return kExitLocked;
    case COtpEngine::RunResult::BitsFailed: return kExitNotProgrammed;
    case COtpEngine::RunResult::NoFit: return kExitNoFit;
    case COtpEngine::RunResult::Interrupted: return kExitInterrupted;
    case COtpEngine::RunResult::DeviceError:
    case COtpEngine::RunResult::NotRun: break;
  }
  return kExitDevice;
}

// How a run (or a dry run) ended, from the verb's exit status: "success",
// "prepared" (a dry run that would program), "rejected", "locked",
// "device-error", "bits-failed", "no-fit", "differs", "interrupted" (a stop
// signal, or a failed standard output, between entries), or "not-run" (it
// ended before the chip was read: not confirmed, a bad image file).
inline const char* RunResultName(const COtpEngine& engine, int status) {
  status = StatusAfterBoxes(status);
  if (engine.m_runResult == COtpEngine::RunResult::Interrupted ||
      (StopSignal() != 0 && status == StopExitStatus()))
    return "interrupted";
  switch (status) {
    case kExitOk:
      return engine.m_runResult == COtpEngine::RunResult::Success ? "success" : "prepared";
    case kExitRejected: return "rejected";
    case kExitLocked: return "locked";
    case kExitDevice: return "device-error";
    case kExitNotProgrammed: return "bits-failed";
    case kExitNoFit: return "no-fit";
    case kExitDiffers: return "differs";
    default: return "not-run";
  }
}

}  // namespace qt70::cli

// qt70otp program CONFIG.xml: one programming run on CONFIG, as the dialog's
// Program button runs it (without the save: CONFIG is programmed as it is).

#include <cstdio>
#include <iostream>

#include "cli.h"
#include "console_operator.h"
#include "engine/trace.h"
#include "json_report.h"
#include "progress.h"
#include "run_exit.h"
#include "signals.h"
#include "target.h"

namespace qt70::cli {

namespace {

int ProgramVerb(const Options& options, Session& session) {
  session.ui.assume_yes = options.yes;
  if (const int status = OpenTarget(options, session); status != kExitOk) return status;

  // The same question the dialog asks; without a terminal only --yes answers it.
  if (session.ui.MessageBox("This is only one time programmable.  Do you wish to proceed?",
                            "Confirm...", MB_YESNO | MB_ICONQUESTION) != IDYES) {
    if (StopSignal()) {
      std::cerr << "qt70otp: stopped by " << StopSignalName() << "; nothing was programmed.\n";
      return StopExitStatus();
    }
    std::cerr << "qt70otp: not confirmed; nothing was programmed\n";
    return kExitUsage;
  }

  COtpEngine& engine = session.engine;
  session.files.m_strXmlFile = options.positional[0];
  // Before the burning starts a stop cuts the run at its next request; from
  // the first entry on, the run stops itself at the next entry boundary.
  return RunCuttable(
      [&] {
        engine.program_file();
        if (engine.m_runResult != COtpEngine::RunResult::Interrupted)
          return ExitForRun(engine, session.files);
        // The entries before the stop are burnt and verified, the lock bit
        // is not: the same run, started again, skips what is there already.
        std::cerr << "qt70otp: stopped by "
                  << (StopSignal() ? StopSignalName() : "a failed write to standard output")
                  << ". " << engine.m_runMessage
                  << " Running the same command again finishes the chip.\n";
        return StopSignal() ? StopExitStatus() : kExitUsage;
      },
      [&] { engine.otp_set_read(); });
}

// The bytes that did not take, from the run's report of them
// ("AAA = VV m1 = MM m2 = MM" after its first line).
nlohmann::ordered_json FailedBytes(const COtpEngine& engine) {
  nlohmann::ordered_json bytes = nlohmann::ordered_json::array();
  if (engine.m_nFailedBytes == 0) return bytes;
  for (const char* line = engine.m_failReport; *line;) {
    unsigned address = 0, value = 0, m1 = 0, m2 = 0;
    if (std::sscanf(line, "%x = %x m1 = %x m2 = %x", &address, &value, &m1, &m2) == 4)
      bytes.push_back(
          {{"address", address}, {"value", value}, {"mask_bank1", m1}, {"mask_bank2", m2}});
    while (*line && *line != '\n') ++line;
    if (*line) ++line;
  }
  return bytes;
}

void DescribeRun(const COtpEngine& engine, int status, nlohmann::ordered_json& doc) {
  doc["result"] = RunResultName(engine, status);
  // A run that read the chip and the file has a list: at least the lock bit.
  if (engine.m_nWriteCount + engine.m_nWriteOverflow == 0) return;
  doc["entries"] = {{"planned", engine.m_nWriteCount + engine.m_nWriteOverflow},
                    {"done", engine.m_nEntriesDone}};
  doc["failed_bytes"] = FailedBytes(engine);
}

}  // namespace

int cmd_program(const Options& options) {
  if (options.positional.size() != 1) return Usage("program needs exactly one CONFIG.xml");
  Session session;
  // The trace keeps clear of the progress line on a terminal.
  std::FILE* const trace = trace_out;
  trace_out = TraceStream();
  const int status = ProgramVerb(options, session);
  trace_out = trace;
  ClearProgress();
  if (options.doc) DescribeRun(session.engine, status, *options.doc);
  return status;
}

}  // namespace qt70::cli

// qt70otp program CONFIG.xml: one programming run on CONFIG, as the dialog's
// Program button runs it (without the save: CONFIG is programmed as it is).

#include <iostream>

#include "cli.h"
#include "console_operator.h"
#include "run_exit.h"
#include "signals.h"
#include "target.h"

namespace qt70::cli {

int cmd_program(const Options& options) {
  if (options.positional.size() != 1) return Usage("program needs exactly one CONFIG.xml");
  Session session;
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

}  // namespace qt70::cli

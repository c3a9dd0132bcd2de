// qt70otp: the command line of the QT70L5530 OTP configuration tool.

#include <cstdio>
#include <iostream>
#include <string>

#include "cli.h"
#include "console_operator.h"
#include "signals.h"
#include "terminal.h"

namespace qt70::cli {

namespace {

// The status the process ends with: a verb never ends with 0 after it showed
// an error box, nor when its output did not arrive.
int Finish(int status) {
  status = StatusAfterBoxes(status);
  std::string why;
  if (!FlushStdout(&why)) {
    std::cerr << "qt70otp: cannot write to standard output" << (why.empty() ? "" : ": ") << why
              << "; the output is incomplete\n";
    if (status == kExitOk) status = kExitUsage;
  }
  return status;
}

}  // namespace

}  // namespace qt70::cli

int main(int argc, char** argv) {
  qt70::cli::SetUpStandardStreams();
  qt70::cli::InstallStopHandlers();
  return qt70::cli::Finish(qt70::cli::Run(argc, argv));
}

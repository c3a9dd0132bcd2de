#include "TandoOTP.h"

#include <cstdio>
#include <iostream>

#include "OTPDlg.h"
#include "base/run_outcome.h"

namespace qt70 {

int CTandoOTPApp::InitInstance(const Options& options) {
  // The diagnostic trace goes to standard output line by line, also into a
  // pipe or a log file, so that whoever follows it sees each line as it is
  // printed, and a process that ends abruptly loses none.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  CTandoOTPDlg dlg(nullptr, options.portsDir);
  if (!options.screenshot.empty()) dlg.SetStartupScreenshot(options.screenshot);
  dlg.DoModal();
  if (!options.screenshot.empty()) {
    std::string error;
    if (!dlg.StartupScreenshotSaved(&error)) {
      std::cerr << "qt70otp-gui: screenshot not saved: " << error << '\n';
      return kExitDevice;
    }
  }
  return dlg.ExitStatus();
}

}  // namespace qt70

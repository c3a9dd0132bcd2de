// qt70otp dump: prints the chip's 512-byte OTP image, 16 bytes a line.

#include <iostream>

#include "base/hex.h"
#include "engine/otp_controller.h"
#include "json_report.h"
#include "signals.h"
#include "target.h"

namespace qt70::cli {

int cmd_dump(const Options& options) {
  if (!options.positional.empty()) return Usage("dump takes no file argument");
  Session session;
  if (int status = OpenTarget(options, session); status != kExitOk) return status;
  if (!session.link.IsOpen()) return kExitDevice;
  return RunCuttable(
      [&] {
        unsigned char image[kOtpSize];
        if (!ReadOtpImage(session.link, image)) {
          session.ui.MessageBox("The chip's OTP could not be read.", "Error", MB_ICONERROR);
          return kExitDevice;
        }
        if (options.doc) (*options.doc)["image"] = HexText(image, kOtpSize);
        session.engine.print_all_otp(image);
        return kExitOk;
      },
      // The command that ends the read sequence.
      [&] { OtpEndAccess(session.link); });
}

}  // namespace qt70::cli

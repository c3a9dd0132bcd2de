// qt70otp verify CONFIG.xml: compares the chip with the configuration and
// writes nothing. The chip is read once (the 512 OTP bytes, with the
// controller set up for reading as the readback does); no OTP write and no
// programming command is sent.

#include <iostream>

#include "base/escape.h"
#include "cli.h"
#include "engine/otp_controller.h"
#include "json_report.h"
#include "production/verify.h"
#include "signals.h"
#include "target.h"

namespace qt70::cli {

int cmd_verify(const Options& options) {
  if (options.positional.size() != 1) return Usage("verify needs exactly one CONFIG.xml");
  Session session;
  if (const int status = OpenTarget(options, session); status != kExitOk) return status;
  const std::string& config = options.positional[0];

  // The file first: a file that is rejected needs no look at the chip.
  if (!prod::LoadVerifyRequest(session.engine, session.files, config.c_str()))
    return kExitRejected;

  prod::VerifyReport report;
  bool read = false;
  const int cut = RunCuttable(
      [&] {
        unsigned char image[kOtpSize];
        read = ReadOtpImage(session.link, image);
        if (read)
          report = prod::VerifyImage(session.engine, std::span<const uint8_t, kOtpSize>(image),
                                     {options.unlocked_ok});
        return kExitOk;
      },
      [&] { OtpEndAccess(session.link); });
  if (cut != kExitOk) return cut;
  if (!read) {
    std::cerr << "qt70otp: the chip's OTP could not be read; nothing was compared\n";
    return kExitDevice;
  }

  const int status = prod::VerifyExitStatus(report);
  if (options.doc) {
    const nlohmann::ordered_json verified = prod::VerifyJson(report, config);
    for (const auto& [key, value] : verified.items())
      if (key != "exit_status") (*options.doc)[key] = value;
  } else {
    std::cout << prod::RenderVerifyTable(report, EscapeControls(config));
  }
  return status;
}

}  // namespace qt70::cli

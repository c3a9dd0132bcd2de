#include "otp_controller.h"

#include "otp_types.h"

namespace qt70 {

void OtpSetUpPlainRead(IRegisterAccess& regs) {
  for (const OtpRegWrite& write : kOtpPlainReadSetUp) regs.WriteReg(write.reg, write.value);
}

void OtpEndAccess(IRegisterAccess& regs) { regs.WriteReg(kRegOtpCommand, kOtpCmdEnd); }

bool ReadOtpImage(IRegisterAccess& regs, unsigned char* image) {
  if (!regs.IsOpen()) return false;
  OtpSetUpPlainRead(regs);
  regs.SetReadFailed(0);
  // One read per address, in ascending order; a port that went away ends
  // the read at once instead of reporting itself 512 times.
  for (unsigned address = 0; address < kOtpSize; ++address) {
    if (!regs.IsOpen()) return false;
    image[address] = regs.ReadOTPReg(static_cast<uint16_t>(address));
  }
  OtpEndAccess(regs);
  return regs.ReadFailed() == 0 && regs.IsOpen();
}

}  // namespace qt70

// The chip's OTP controller: a block of registers at 0x0D40 + n, driven with
// plain register writes and reads. Its registers and commands are named here
// and nowhere else: the engine's sequences, the readback, the production
// job, the verbs and the emulated chip all use these names. The meaning of
// the settings values (0x0D41, 0x0D46, 0x0D4D, 0x0D4E and commands 5 to 10)
// belongs to the chip; the sequences are what the tool sends.
#pragma once

#include <cstdint>

#include "register_access.h"

namespace qt70 {

// --- Registers -----------------------------------------------------------------
constexpr uint16_t kOtpRegBase = 0x0D40;
constexpr uint16_t kRegOtpOperand = 0x0D41;   // bit mask of command 4, setting of command 5
constexpr uint16_t kRegOtpAddress = 0x0D42;   // OTP address of commands 1 and 4, 0x000-0x3FF
constexpr uint16_t kRegOtpCommand = 0x0D43;   // command register
constexpr uint16_t kRegOtpStatus = 0x0D44;    // read: bit 0 busy
constexpr uint16_t kRegOtpData = 0x0D45;      // read: the byte fetched by command 1
constexpr uint16_t kRegOtpOperand2 = 0x0D46;  // second operand of command 5
constexpr uint16_t kRegOtpProgram = 0x0D4D;   // 1 while programming, 0 when back to reading
constexpr uint16_t kRegOtpTiming = 0x0D4E;    // 10 in settings set 1, 100 in settings set 2

// A register's offset n from the block's start, as otp_set_reg takes it.
constexpr uint32_t OtpRegOffset(uint16_t reg) { return static_cast<uint32_t>(reg - kOtpRegBase); }

// The busy bit of kRegOtpStatus.
constexpr uint16_t kOtpStatusBusy = 0x0001;

// --- Commands, written to kRegOtpCommand ---------------------------------------
enum OtpCommand : uint16_t {
  kOtpCmdReadByte = 1,       // read the byte at kRegOtpAddress into kRegOtpData
  kOtpCmdProgramBit = 4,     // program the bit kRegOtpOperand selects at kRegOtpAddress
  kOtpCmdSetting = 5,        // take the setting in the two operands
  kOtpCmdSettingsA = 6,      // 6 and 7: the further steps of the settings sequences
  kOtpCmdSettingsB = 7,
  kOtpCmdProgramBitEnd = 8,  // follows every command 4
  kOtpCmdEnd = 9,            // ends a sequence of OTP access: the controller reads again
  kOtpCmdBegin = 10,         // begins a sequence of OTP access
};

// --- Plain reading -------------------------------------------------------------
// One register write of a fixed sequence.
struct OtpRegWrite {
  uint16_t reg;
  uint16_t value;
};

// The set-up around plain OTP reads (the driver's ReadOTPReg), four writes
// without a wait between them. The programming run sends the same four
// before it programs the write list.
inline constexpr OtpRegWrite kOtpPlainReadSetUp[] = {
    {kRegOtpCommand, kOtpCmdBegin},
    {kRegOtpOperand, 0x0010},
    {kRegOtpOperand2, 0x0000},
    {kRegOtpCommand, kOtpCmdSetting},
};

// Sends kOtpPlainReadSetUp through `regs`; silent without a port, as
// WriteReg is.
void OtpSetUpPlainRead(IRegisterAccess& regs);

// Sends the command that ends OTP access (no wait): the controller is left
// reading. Silent without a port.
void OtpEndAccess(IRegisterAccess& regs);

// Reads the chip's whole 512-byte OTP image into `image`: the plain-read
// set-up, one ReadOTPReg per address in ascending order, then the end of
// access (517 requests). Clears the read-failed flag first. Returns false,
// with the image partly filled, when no port is open, the port closed on
// the way (nothing more is sent then) or an OTP read failed.
bool ReadOtpImage(IRegisterAccess& regs, unsigned char* image);

}  // namespace qt70

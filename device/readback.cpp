/*
 * Turns the OTP content of a programmed chip into dialog settings. CDeviceSession's readback first
 * probes the port, then reads the fixed fields block by block, each block gated by a flag bit in
 * byte 0x004, and then the config bytes. Finally, read_otp_addr_vals reads the 3-byte pair slots,
 * and DecodePairs applies them over the fixed fields. Every read passes through ReadByte, which
 * latches m_lost once the port is gone. Callers check that flag after each block, so a lost port
 * ends the readback through OnReadbackFailed instead of decoding 0xFF filler.
 */
#include "readback.h"

#include <cstdio>
#include <cstring>

#include "device/device_session.h"
#include "engine/otp_controller.h"
#include "res/resource.h"

namespace qt70 {

namespace {

constexpr uint8_t Low8(uint16_t value) { return static_cast<uint8_t>(value & 0xFF); }

constexpr size_t kStringChars = 16;

}  // namespace

OtpPair DecodePairSlot(uint8_t b0, uint8_t b1, uint8_t b2) {
  // Example: bytes 0x34, 0xA2, 0x5B give address 0x34 | 0x2 << 8 = 0x234 and value 0x5B0 | 0xA =
  // 0x5BA.
  return {static_cast<uint16_t>(b0 | (b1 & 0x0F) << 8), static_cast<uint16_t>(b2 << 4 | b1 >> 4)};
}

// Only stored values 0 and 2 map to an index; 1 or anything else gives -1.
int CharFormatIndex(unsigned stored) { return stored == 0 ? 0 : stored == 2 ? 1 : -1; }

// 7 gives 0, 8 gives 1 and 9 gives 2, while 0 to 6 pass through unchanged and 14 gives 0.
int DataBitsIndex(unsigned stored) { return static_cast<int>(stored > 6 ? stored % 7 : stored); }

// Only the low two bits count: a config3 of 0x41 gives 3 - 1 = 2.
int CoreClockIndex(uint8_t config3) { return 3 - (config3 & 0x03); }

void DecodeLineCoding(CSettings& s, uint32_t baud, unsigned charFormat, unsigned parity,
                      unsigned dataBits) {
  s.m_nBaudRate = baud;
  s.m_nCharFormat = CharFormatIndex(charFormat);
  s.m_nParity = static_cast<int>(parity);
  s.m_nDataBits = DataBitsIndex(dataBits);
}

std::string BufferText(const uint8_t* bytes, size_t size) {
  size_t n = 0;
  while (n < size && bytes[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

std::string Hex04(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

std::string Hex02(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

std::optional<uint16_t>* PairFieldValues::RegisterField(uint16_t reg) {
  switch (reg) {
    case kPairRegFlowControl: return &flowControl;
    case kPairRegGpioMode: return &gpioMode;
    case kPairRegGpioDirection: return &gpioDirection;
    case kPairRegGpioSet: return &gpioSet;
    case kPairRegGpioIntMask: return &gpioIntMask;
    case kPairRegPinPullup: return &pinPullup;
    case kPairRegPinPulldown: return &pinPulldown;
    default: return nullptr;
  }
}

const std::optional<uint16_t>* PairFieldValues::RegisterField(uint16_t reg) const {
  // Reuses the non-const lookup so that both overloads share one switch.
  return const_cast<PairFieldValues*>(this)->RegisterField(reg);
}

PairFieldValues DecodePairFields(const OtpPair* pairs, size_t count) {
  PairFieldValues f;
  // Entries past the table are empty.
  auto at = [&](size_t i) { return i < count ? pairs[i] : OtpPair{}; };

  size_t i = 0;
  // The walk ends at the first empty entry, so pairs after a gap are never decoded.
  while (i < count && pairs[i].address != 0) {
    const OtpPair entry = pairs[i];
    switch (entry.address) {
      case kPairRegLineCoding: {
        // Multi-byte fields are stored as consecutive registers in order;
        // the entries after the first are taken by position.
        PairFieldValues::LineCoding line;
        // Example: low bytes 0x00, 0xC2, 0x01, 0x00 give 0x0001C200 = 115200.
        line.baud = Low8(at(i).value) | Low8(at(i + 1).value) << 8 |
                    Low8(at(i + 2).value) << 16 | static_cast<uint32_t>(Low8(at(i + 3).value)) << 24;
        line.charFormat = at(i + 4).value;
        line.parity = at(i + 5).value;
        line.dataBits = at(i + 6).value;
        f.lineCoding = line;
        // This can move i past count, and the loop condition then ends the walk.
        i += 7;
        break;
      }
      case kPairRegVendorId:
      case kPairRegProductId: {
        // The same little-endian assembly, two entries wide, for both ids.
        const auto id = static_cast<uint16_t>(Low8(at(i).value) | Low8(at(i + 1).value) << 8);
        (entry.address == kPairRegVendorId ? f.vendorId : f.productId) = id;
        i += 2;
        break;
      }
      case kPairRegAttributes:
        f.attributes = Low8(entry.value);
        i += 1;
        break;
      case kPairRegMaxPower:
        f.maxPower = Low8(entry.value);
        i += 1;
        break;
      case kPairRegManufacturer:
      case kPairRegProduct:
      case kPairRegSerialNumber: {
        // The first entry gives the first character; each following value
        // the next, until a value of 0 (the whole 12 bits) or 16 characters.
        // The entry that stopped the string is passed over too.
        uint8_t buffer[kStringChars + 1] = {};
        size_t n = 0;
        buffer[n++] = Low8(entry.value);
        size_t j = i + 1;
        while (n < kStringChars && at(j).value != 0) buffer[n++] = Low8(at(j++).value);
        j += 1;  // the zero entry, or the entry after the 16th character
        (entry.address == kPairRegManufacturer ? f.manufacturer
         : entry.address == kPairRegProduct    ? f.product
                                               : f.serialNumber) = BufferText(buffer, sizeof buffer);
        i = j;
        break;
      }
      default:
        // Addresses outside the table are passed over one entry at a time.
        if (std::optional<uint16_t>* field = f.RegisterField(entry.address)) *field = entry.value;
        i += 1;
        break;
    }
  }
  return f;
}

void DecodePairs(CSettings& s, const OtpPair* pairs, size_t count) {
  const PairFieldValues f = DecodePairFields(pairs, count);
  if (f.lineCoding)
    DecodeLineCoding(s, f.lineCoding->baud, f.lineCoding->charFormat, f.lineCoding->parity,
                     f.lineCoding->dataBits);
  if (f.vendorId) s.m_strVendorId = Hex04(*f.vendorId);
  if (f.productId) s.m_strDeviceId = Hex04(*f.productId);
  if (f.attributes) {
    // Bit 6 is self-powered and bit 5 is remote wakeup: 0xA0 gives 0 and 1.
    s.m_bSelfPowered = (*f.attributes >> 6) & 1;
    s.m_bRemoteWakeup = (*f.attributes >> 5) & 1;
  }
  if (f.maxPower) s.m_strMaxPower = Hex02(*f.maxPower);
  if (f.manufacturer) s.m_strManufacturer = *f.manufacturer;
  if (f.product) s.m_strProduct = *f.product;
  if (f.serialNumber) s.m_strSerialNumber = *f.serialNumber;
  // A register field without a pair reads 0.
  const std::pair<std::string*, const std::optional<uint16_t>*> registers[] = {
      {&s.m_strFlowControl, &f.flowControl},     {&s.m_strGpioMode, &f.gpioMode},
      {&s.m_strGpioDirection, &f.gpioDirection}, {&s.m_strGpioSet, &f.gpioSet},
      {&s.m_strGpioIntMask, &f.gpioIntMask},     {&s.m_strPinPullup, &f.pinPullup},
      {&s.m_strPinPulldown, &f.pinPulldown},
  };
  // %02x is only a minimum width, so a 12-bit value such as 0x123 reads "0x123".
  for (const auto& [setting, value] : registers) *setting = *value ? Hex02(**value) : "0x00";
}

// --- the reads, on the session's port ---

uint8_t CDeviceSession::ReadByte(uint16_t address) {
  // Once the port is lost, reads return 0xFF without touching the link, and callers test m_lost to
  // discard those values.
  if (m_lost) return 0xFF;
  if (!m_link.IsOpen()) {
    // Shows "The COM Port is not opened for r/w registers!" once; the rest
    // of the readback sends nothing.
    m_link.ReadOTPReg(address);
    m_lost = true;
    return 0xFF;
  }
  return m_link.ReadOTPReg(address);
}

int CDeviceSession::IsOTPProgrammed() {
  // m_lost is cleared at both ends so that the check's outcome does not carry into a later
  // readback.
  m_lost = false;
  OtpSetUpPlainRead(m_link);
  m_link.SetReadFailed(0);
  uint8_t config3 = ReadByte(0x003);
  // The failure state is captured before OtpEndAccess, whose own requests could change it.
  bool failed = m_lost || m_link.ReadFailed() != 0;
  OtpEndAccess(m_link);
  m_lost = false;
  if (failed) return kOtpCheckFailed;
  // This returns bit 6 of config3 as 0 or 1, the same bit that gates the clock fields in the full
  // readback.
  return (config3 >> 6) & 1;
}

void CDeviceSession::OnReadbackFailed() {
  // Captured before Close, so the message only appears for a port that was open; an unopened port
  // has already shown its message in ReadByte.
  bool wasOpen = m_link.IsOpen();
  m_link.Close();
  m_settings.ResetSettings();
  m_ui.UpdateData(false);
  if (wasOpen)
    m_ui.MessageBox("This device does not support OTP or the device is disconnected. Please check.",
                    "Error", MB_ICONERROR);
  m_ui.SetCurSel(IDC_COMBO_COM_NUMBER, -1);
}

bool CDeviceSession::ReadAllTandoOTPRegisters() {
  m_lost = false;
  m_link.SetReadFailed(0);
  m_settings.ResetSettings();

  // This probe read's value is discarded; only whether it succeeds matters, and it runs before the
  // plain-read setup.
  ReadByte(0x011);
  if (m_lost || m_link.ReadFailed() == 1) {
    m_lost = false;
    OnReadbackFailed();
    return false;
  }

  OtpSetUpPlainRead(m_link);
  CSettings& s = m_settings;

  // The port may close under the readback (a removal handled while a box
  // of a failed request is open); then nothing more is decoded.
  auto lost = [&] {
    if (!m_lost) return false;
    m_lost = false;
    OnReadbackFailed();
    return true;
  };

  // When a flag bit is clear, the block's settings keep their ResetSettings values. The flag byte
  // is read again for each block.
  if (ReadByte(0x004) & 0x01) {
    uint8_t vidLo = ReadByte(0x00C), vidHi = ReadByte(0x00D);
    uint8_t pidLo = ReadByte(0x00E), pidHi = ReadByte(0x00F);
    uint8_t maxPower = ReadByte(0x011), attributes = ReadByte(0x010);
    // All six reads run before the check, so the 0xFF values from a lost port are never stored.
    if (lost()) return false;
    s.m_strVendorId = Hex04(vidLo | vidHi << 8);
    s.m_strDeviceId = Hex04(pidLo | pidHi << 8);
    s.m_strMaxPower = Hex02(maxPower);
    s.m_bSelfPowered = (attributes >> 6) & 1;
    s.m_bRemoteWakeup = (attributes >> 5) & 1;
  }
  if (lost()) return false;

  if (ReadByte(0x004) & 0x02) {
    // Each row has one extra zero byte, so a full 16-character string still ends. The 48 reads
    // cover 0x012 to 0x041, with row k / 16.
    uint8_t strings[3][kStringChars + 1] = {};
    for (size_t k = 0; k < 3 * kStringChars; ++k)
      strings[k / kStringChars][k % kStringChars] = ReadByte(static_cast<uint16_t>(0x012 + k));
    if (lost()) return false;
    s.m_strManufacturer = BufferText(strings[0], sizeof strings[0]);
    s.m_strProduct = BufferText(strings[1], sizeof strings[1]);
    s.m_strSerialNumber = BufferText(strings[2], sizeof strings[2]);
    // An empty string selects the default text.
    s.m_bUseDefaultManufacturer = s.m_strManufacturer.empty() ? 1 : 0;
    s.m_bUseDefaultProduct = s.m_strProduct.empty() ? 1 : 0;
    s.m_bUseDefaultSerial = s.m_strSerialNumber.empty() ? 1 : 0;
  }
  if (lost()) return false;

  if (ReadByte(0x004) & 0x04) {
    uint8_t line[7];
    for (size_t k = 0; k < 7; ++k) line[k] = ReadByte(static_cast<uint16_t>(0x005 + k));
    if (lost()) return false;
    // Same little-endian layout as the baud carried by the pairs.
    uint32_t baud = line[0] | line[1] << 8 | line[2] << 16 | static_cast<uint32_t>(line[3]) << 24;
    DecodeLineCoding(s, baud, line[4], line[5], line[6]);
  }
  if (lost()) return false;

  uint8_t config0 = ReadByte(0x000);
  if (lost()) return false;
  s.m_bLowPowerActiveHigh = (config0 >> 1) & 1;

  uint8_t config3 = ReadByte(0x003);
  if (lost()) return false;
  if (config3 & 0x40) {
    s.m_bVbusSense = (config3 >> 3) & 1;
    // This is done only when bit 6 is set; otherwise VBUS sense and core clock keep their reset
    // values.
    s.m_nCoreClock = CoreClockIndex(config3);
  }

  // The pairs are decoded last, so they override the fixed fields read above.
  read_otp_addr_vals();
  if (lost()) return false;

  // Access is ended only on success; on a lost port, OnReadbackFailed closes the link instead.
  OtpEndAccess(m_link);
  m_ui.UpdateData(false);
  return true;
}

void CDeviceSession::read_otp_addr_vals() {
  // Cleared first, so the slots after the terminator are empty entries that stop DecodePairFields.
  for (OtpPair& pair : m_otpPairs) pair = {};
  for (size_t slot = 0; slot < kOtpPairSlots; ++slot) {
    uint16_t base = PairSlotAddress(slot);
    uint8_t b0 = ReadByte(base), b1 = ReadByte(base + 1), b2 = ReadByte(base + 2);
    // A loss mid-scan leaves the settings from the fixed fields, and the caller's lost() check
    // then resets them.
    if (m_lost) return;
    // A slot of all 0x00 or all 0xFF ends the scan; earlier slots are kept.
    if ((b0 == 0x00 && b1 == 0x00 && b2 == 0x00) || (b0 == 0xFF && b1 == 0xFF && b2 == 0xFF))
      break;
    m_otpPairs[slot] = DecodePairSlot(b0, b1, b2);
  }
  DecodePairs(m_settings, m_otpPairs, kOtpPairSlots);
}

}  // namespace qt70

// Decoding a programmed chip's OTP content into the dialog's settings: the
// fixed fields at their OTP addresses and the register address/value pairs
// that override them. The reads themselves are CDeviceSession's
// (IsOTPProgrammed, ReadAllTandoOTPRegisters, read_otp_addr_vals).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "config/settings.h"
#include "engine/otp_types.h"

namespace qt70 {

// One register address/value pair as stored in the OTP: 12 bits each. An
// entry with address 0 is empty.
struct OtpPair {
  uint16_t address = 0;
  uint16_t value = 0;
  bool operator==(const OtpPair&) const = default;
};

constexpr size_t kOtpPairSlots = 128;  // slots read back, OTP 0x042 to 0x1C1
constexpr uint16_t kOtpPairBase = 0x042;

// The OTP bytes of pair slot i: b0 = 0x042 + 3i, then b1 and b2.
constexpr uint16_t PairSlotAddress(size_t slot) {
  return static_cast<uint16_t>(kOtpPairBase + 3 * slot);
}
// address = b0 | (b1 & 0x0F) << 8, value = b2 << 4 | b1 >> 4.
OtpPair DecodePairSlot(uint8_t b0, uint8_t b1, uint8_t b2);

// Char format 0 gives index 0 ("1"), 2 gives 1 ("2"), anything else -1.
int CharFormatIndex(unsigned stored);
// Data bits 7, 8, 9 give the indexes 0, 1, 2: v mod 7 above 6, else v.
int DataBitsIndex(unsigned stored);
// The core clock code (bits 0 and 1 of OTP_CONFIG3): 0 gives 3 ("48 MHz")
// down to 3 giving 0 ("6 MHz").
int CoreClockIndex(uint8_t config3);
// Fills the four line-coding settings from the stored items.
void DecodeLineCoding(CSettings& s, uint32_t baud, unsigned charFormat, unsigned parity,
                      unsigned dataBits);

// Text of a zero-filled buffer up to its first zero byte ("%s").
std::string BufferText(const uint8_t* bytes, size_t size);
std::string Hex04(unsigned value);  // "0x%04x"
std::string Hex02(unsigned value);  // "0x%02x"

// The registers at which the pairs override a field, or set a register
// field: the field table's. A multi-byte field starts at its register and
// takes the next registers, as its bytes lie in the OTP.
constexpr uint16_t kPairRegLineCoding = OverrideRegister("LINE_CODING");
constexpr uint16_t kPairRegVendorId = OverrideRegister("USB_VENDOR_ID");
constexpr uint16_t kPairRegProductId = OverrideRegister("USB_PRODUCT_ID");
constexpr uint16_t kPairRegAttributes = OverrideRegister("USB_ATTRIBUTES");
constexpr uint16_t kPairRegMaxPower = OverrideRegister("USB_MAXPOWER");
constexpr uint16_t kPairRegManufacturer = OverrideRegister("MANUFACTURER_STRING");
constexpr uint16_t kPairRegProduct = OverrideRegister("PRODUCT_STRING");
constexpr uint16_t kPairRegSerialNumber = OverrideRegister("SERIAL_NUMBER_STRING");
constexpr uint16_t kPairRegFlowControl = OverrideRegister("FLOW_CONTROL");
constexpr uint16_t kPairRegGpioMode = OverrideRegister("GPIO_MODE");
constexpr uint16_t kPairRegGpioDirection = OverrideRegister("GPIO_DIRECTION");
constexpr uint16_t kPairRegGpioSet = OverrideRegister("GPIO_SET");
constexpr uint16_t kPairRegGpioIntMask = OverrideRegister("GPIO_INT_MASK");
constexpr uint16_t kPairRegPinPullup = OverrideRegister("PIN_PULLUP_EN");
constexpr uint16_t kPairRegPinPulldown = OverrideRegister("PIN_PULLDOWN_EN");

// What the pair entries give for each field, before it becomes settings. A
// field is set only when an entry for its register was decoded; the last
// such entry wins.
struct PairFieldValues {
  struct LineCoding {
    uint32_t baud = 0;  // the low 8 bits of four entries, least significant first
    uint16_t charFormat = 0, parity = 0, dataBits = 0;  // the whole 12-bit values
  };
  std::optional<LineCoding> lineCoding;
  std::optional<uint16_t> vendorId, productId;  // the low 8 bits of two entries
  std::optional<uint8_t> attributes, maxPower;  // the low 8 bits
  // The characters up to the first zero byte (at most 16).
  std::optional<std::string> manufacturer, product, serialNumber;
  // The seven register fields, whole 12-bit values.
  std::optional<uint16_t> flowControl, gpioMode, gpioDirection, gpioSet, gpioIntMask, pinPullup,
      pinPulldown;

  // The register field whose pair register is `reg` (kPairRegFlowControl
  // and the other six); null for any other register.
  const std::optional<uint16_t>* RegisterField(uint16_t reg) const;
  std::optional<uint16_t>* RegisterField(uint16_t reg);
};

// Walks the pair entries from entry 0 and decodes each by its register,
// until an entry with address 0 or past the last entry; the entries a
// multi-entry field takes are passed over. Entries past `count` count as
// empty (address 0, value 0).
PairFieldValues DecodePairFields(const OtpPair* pairs, size_t count);

// The same walk into the settings: sets the seven GPIO and pin settings to
// "0x00", then every field that the pairs give.
void DecodePairs(CSettings& s, const OtpPair* pairs, size_t count);

}  // namespace qt70

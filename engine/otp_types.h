// The OTP memory map, the field table entry and the field records.
#pragma once

#include <cstdint>
#include <string_view>

namespace qt70 {

constexpr unsigned kOtpSize = 512;          // OTP bytes 0x000-0x1FF
constexpr unsigned kOtpBankOffset = 0x200;  // bit 9 selects the second bank
constexpr unsigned kMaxPairs = 148;         // address/value pairs in the pair area
constexpr unsigned kPairAreaStart = 0x042;
constexpr unsigned kLastPairStart = 0x1FB;  // a pair must end at 0x1FD
constexpr unsigned kListCapacity = 512;     // write-list and override-list entries
constexpr unsigned kTagCount = 18;
constexpr unsigned kTagNameSize = 25;

constexpr unsigned kOtpConfig0 = 0x000;
constexpr unsigned kOtpConfig3 = 0x003;
constexpr unsigned kOtpValidFlags = 0x004;
constexpr uint8_t kLockBit = 0x40;

// Type codes of the field table.
enum : uint32_t {
  TYPE_MLC8 = 0,
  TYPE_MLC16 = 1,
  TYPE_STRING = 2,
  TYPE_LINE = 3,
  TYPE_AV = 4,
  TYPE_GEN = 5,
};

// Flag groups of the field table (valid-flag bit = group - 1).
enum : uint32_t { GROUP_NONE = 0, GROUP_USB = 1, GROUP_STRINGS = 2, GROUP_LINE = 3 };

struct mlc_8 {
  uint32_t req;
  uint8_t dev;
  uint8_t xml;
  uint8_t err;
};

struct mlc_gen {
  uint32_t req;
  uint8_t dev;
  uint8_t xml;
  uint8_t err;
};

struct mlc_16 {
  uint32_t req;
  uint16_t dev;
  uint16_t xml;
  uint16_t err;
};

struct mlc_string {
  uint32_t req;
  char dev[16];
  char xml[16];
  char err[16];
};

struct mlc_line {
  uint32_t req;
  uint8_t dev[7];
  uint8_t xml[7];
  uint8_t err[7];
};

struct mlc_av {
  uint32_t count;
  uint16_t address[kMaxPairs];
  uint16_t value[kMaxPairs];
};

struct mlc_tag {
  char name[kTagNameSize];
  uint32_t address;
  uint32_t override;
  uint32_t type;
  uint32_t group;
  void* record;
};

// One entry of the field table: the field's name (as configuration files
// name it), its OTP address, the register at which address/value pairs
// override it (0 for none), its type code and its valid-flag group.
struct TagSpec {
  const char* name;
  uint32_t address;
  uint32_t override;
  uint32_t type;
  uint32_t group;
};

// The 18 fields in processing order: evaluation, list building, the
// valid-flag check and the reader's name lookup all walk them in this order.
inline constexpr TagSpec kTagSpecs[kTagCount] = {
    {"OTP_CONFIG0", 0x000, 0x000, TYPE_MLC8, GROUP_NONE},
    {"OTP_CONFIG3", 0x003, 0x000, TYPE_MLC8, GROUP_NONE},
    {"USB_VENDOR_ID", 0x00C, 0x227, TYPE_MLC16, GROUP_USB},
    {"USB_PRODUCT_ID", 0x00E, 0x229, TYPE_MLC16, GROUP_USB},
    {"USB_ATTRIBUTES", 0x010, 0x22B, TYPE_MLC8, GROUP_USB},
    {"USB_MAXPOWER", 0x011, 0x22C, TYPE_MLC8, GROUP_USB},
    {"ADDRESS_VALUE", 0x000, 0x000, TYPE_AV, GROUP_NONE},
    {"MANUFACTURER_STRING", 0x012, 0x22D, TYPE_STRING, GROUP_STRINGS},
    {"PRODUCT_STRING", 0x022, 0x23D, TYPE_STRING, GROUP_STRINGS},
    {"SERIAL_NUMBER_STRING", 0x032, 0x24D, TYPE_STRING, GROUP_STRINGS},
    {"LINE_CODING", 0x005, 0x220, TYPE_LINE, GROUP_LINE},
    {"GPIO_DIRECTION", 0x000, 0xC0D, TYPE_GEN, GROUP_NONE},
    {"GPIO_INT_MASK", 0x000, 0xC11, TYPE_GEN, GROUP_NONE},
    {"GPIO_MODE", 0x000, 0xC0C, TYPE_GEN, GROUP_NONE},
    {"GPIO_SET", 0x000, 0xC0E, TYPE_GEN, GROUP_NONE},
    {"PIN_PULLDOWN_EN", 0x000, 0xC15, TYPE_GEN, GROUP_NONE},
    {"PIN_PULLUP_EN", 0x000, 0xC14, TYPE_GEN, GROUP_NONE},
    {"FLOW_CONTROL", 0x000, 0xC06, TYPE_GEN, GROUP_NONE},
};

// The register at which pairs override the field `name`, from the table;
// a name the table does not hold does not compile.
consteval uint16_t OverrideRegister(std::string_view name) {
  for (const TagSpec& spec : kTagSpecs)
    if (name == spec.name && spec.override != 0) return static_cast<uint16_t>(spec.override);
  throw "no field of that name with an override register";
}

// Field size in bytes by type code; 0 for an unknown code.
constexpr int field_size(uint32_t type) {
  switch (type) {
    case TYPE_MLC8: return 1;
    case TYPE_MLC16: return 2;
    case TYPE_STRING: return 16;
    case TYPE_LINE: return 7;
    case TYPE_AV: return 0;
    case TYPE_GEN: return 1;
    default: return 0;
  }
}

}  // namespace qt70

// The OTP field table and the reset of the engine's run state.

#include <cstring>

#include "otp_engine.h"

namespace qt70 {

// The chip's OTP image, kOtpSize (512) bytes; prepare_run reads the chip into it and then decodes
// it from here.
unsigned char device_otp[kOtpSize];

COtpEngine::COtpEngine(IRegisterAccess& regs, IOperator& ui, IConfigReader& reader)
    : m_regs(regs), m_ui(ui), m_reader(reader) {}

void COtpEngine::initialize_tags() {
  // Entry i is paired by index with kTagSpecs[i], so this list must keep the table's order; for
  // example, index 6 is ADDRESS_VALUE, whose TYPE_AV record is m_recAddressValue.
  void* const records[kTagCount] = {
      &m_recConfig0,           &m_recConfig3,        &m_recUsbVendorId,
      &m_recUsbProductId,      &m_recUsbAttributes,  &m_recUsbMaxPower,
      &m_recAddressValue,      &m_recManufacturerString, &m_recProductString,
      &m_recSerialNumberString, &m_recLineCoding,    &m_recGpioDirection,
      &m_recGpioIntMask,       &m_recGpioMode,       &m_recGpioSet,
      &m_recPinPulldownEn,     &m_recPinPullupEn,    &m_recFlowControl,
  };
  for (unsigned i = 0; i < kTagCount; ++i) {
    mlc_tag& tag = m_tags[i];
    const TagSpec& spec = kTagSpecs[i];
    std::memset(tag.name, 0, sizeof tag.name);
    // Copying at most sizeof - 1 bytes into the zeroed name keeps it null-terminated; a longer
    // name would be cut to 24 characters.
    std::strncpy(tag.name, spec.name, sizeof tag.name - 1);
    tag.address = spec.address;
    tag.override = spec.override;
    tag.type = spec.type;
    tag.group = spec.group;
    tag.record = records[i];
    // Clearing a record sets req, dev, xml and err (or count and the pairs)
    // to zero; the string members become empty strings.
    switch (spec.type) {
      // Each record is cleared through its own type, so the whole struct is zeroed; a type code
      // outside these six leaves the record as it was.
      case TYPE_MLC8: *static_cast<mlc_8*>(tag.record) = {}; break;
      case TYPE_MLC16: *static_cast<mlc_16*>(tag.record) = {}; break;
      case TYPE_STRING: *static_cast<mlc_string*>(tag.record) = {}; break;
      case TYPE_LINE: *static_cast<mlc_line*>(tag.record) = {}; break;
      case TYPE_AV: *static_cast<mlc_av*>(tag.record) = {}; break;
      case TYPE_GEN: *static_cast<mlc_gen*>(tag.record) = {}; break;
    }
  }
}

void COtpEngine::reset_run_state() {
  // 0x42 is kPairAreaStart, the first address of the pair area.
  m_nNextPairAddress = 0x42;
  m_bDevUsbValid = 0;
  m_bDevStringsValid = 0;
  m_bDevLineValid = 0;
  m_bXmlUsbValid = 0;
  m_bXmlStringsValid = 0;
  m_bXmlLineValid = 0;
  m_bDevLocked = 0;
  initialize_tags();
}

// Exact, case-sensitive match over all kTagCount entries; returns the first match, or nullptr when
// no name matches.
const mlc_tag* COtpEngine::find_tag(const char* name) const {
  for (const mlc_tag& tag : m_tags)
    if (std::strcmp(tag.name, name) == 0) return &tag;
  return nullptr;
}

}  // namespace qt70

/*
 * Routes register and OTP register reads and writes through the open transport, counting every
 * request handed to it. Failures are reported in different ways: plain register reads and writes
 * show a message box, while a failed OTP read only sets m_bReadFailed. With no port open, a read
 * warns and returns all ones, and a write does nothing.
 */
#include "device_link.h"

namespace qt70 {

namespace {
constexpr const char* kNotOpened = "The COM Port is not opened for r/w registers!";
}

void CDeviceLink::Open(std::unique_ptr<ITransport> transport) {
  m_hDevice = std::move(transport);
}

void CDeviceLink::Close() { m_hDevice.reset(); }

bool CDeviceLink::Send(uint32_t code, const QTUSB_CUSTOM_RW_GENERIC& in, uint8_t* out) {
  // m_hDevice must not be null here; every caller checks it first.
  const bool completed = m_hDevice->DeviceIoControl(code, in, out);
  // Counted once the transport returns: a request it cut by throwing never left.
  ++m_nRequests;
  if (code == IOCTL_QTUSB_WRITE_OTP) ++m_nOtpWrites;
  return completed;
}

uint16_t CDeviceLink::ReadReg(uint16_t wReg) {
  if (!m_hDevice) {
    m_ui.MessageBox(kNotOpened, "Error", MB_ICONERROR);
    return 0x00FF;
  }
  uint8_t out[2] = {};
  if (!Send(IOCTL_QTUSB_READ_REG, {wReg, 0}, out)) {
    m_ui.MessageBox("Error in Reading from USB_UART Reg!", "Error", MB_ICONERROR);
    return 0x00FF;
  }
  // Little-endian: out {0x34, 0x12} gives 0x1234.
  return static_cast<uint16_t>(out[0] | out[1] << 8);
}

void CDeviceLink::WriteReg(uint16_t wReg, uint16_t wData) {
  if (!m_hDevice) return;
  uint8_t out[1];
  if (!Send(IOCTL_QTUSB_WRITE_REG, {wReg, wData}, out))
    m_ui.MessageBox("Error in Writing to USB_UART Reg!", "Error", MB_ICONERROR);
}

uint8_t CDeviceLink::ReadOTPReg(uint16_t wReg) {
  if (!m_hDevice) {
    m_ui.MessageBox(kNotOpened, "Error", MB_ICONERROR);
    return 0xFF;
  }
  uint8_t out[1] = {};
  if (!Send(IOCTL_QTUSB_READ_OTP, {wReg, 0}, out)) {
    m_bReadFailed = 1;
    return 0xFF;
  }
  return out[0];
}

void CDeviceLink::WriteOTPReg(uint16_t wReg, uint16_t wData) {
  if (!m_hDevice) return;
  uint8_t out[1];
  // Only the low byte of wData is sent, so 0x1A5 goes out as 0xA5.
  if (!Send(IOCTL_QTUSB_WRITE_OTP,
                                  {wReg, static_cast<uint16_t>(wData & 0xFF)}, out))
    m_ui.MessageBox("Error in Writing to TANDO_OTP Reg!", "Error", MB_ICONERROR);
}

}  // namespace qt70

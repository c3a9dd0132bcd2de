// The device link: the open port and the register access operations over
// the driver requests. Every chip access of the tool goes through here.
#pragma once

#include <cstdint>
#include <memory>

#include "driver.h"
#include "engine/operator.h"
#include "engine/register_access.h"

namespace qt70 {

class CDeviceLink : public IRegisterAccess {
 public:
  explicit CDeviceLink(IOperator& ui) : m_ui(ui) {}
  CDeviceLink(const CDeviceLink&) = delete;
  CDeviceLink& operator=(const CDeviceLink&) = delete;

  // Takes an opened port; any port open before is closed first.
  void Open(std::unique_ptr<ITransport> transport);
  // Closes the port; no port is open afterwards.
  void Close();
  ITransport* Transport() const { return m_hDevice.get(); }

  uint16_t ReadReg(uint16_t wReg) override;
  void WriteReg(uint16_t wReg, uint16_t wData) override;
  uint8_t ReadOTPReg(uint16_t wReg) override;
  void WriteOTPReg(uint16_t wReg, uint16_t wData) override;

  bool IsOpen() const override { return m_hDevice != nullptr; }
  int ReadFailed() const override { return m_bReadFailed; }
  void SetReadFailed(int value) override { m_bReadFailed = value; }

  // The open port, or none.
  std::unique_ptr<ITransport> m_hDevice;
  // Set by a rejected OTP read; cleared only by callers.
  int m_bReadFailed = 0;

  // Requests handed to the port since the link was made (completed or
  // rejected alike: either way the chip or its driver may have acted on
  // it), and of those the OTP write requests. A request cut before it was
  // sent (the transport threw) is not counted. A caller that wants the
  // requests of one run takes the difference of two readings.
  uint64_t Requests() const { return m_nRequests; }
  uint64_t OtpWriteRequests() const { return m_nOtpWrites; }

 protected:
  IOperator& m_ui;

 private:
  // Sends one request through the open port and counts it.
  bool Send(uint32_t code, const QTUSB_CUSTOM_RW_GENERIC& in, uint8_t* out);

  uint64_t m_nRequests = 0;
  uint64_t m_nOtpWrites = 0;
};

}  // namespace qt70

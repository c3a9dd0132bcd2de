// The emulated faults reach a Windows program through the test-only driver
// as they reach the Linux client: each case is a chip served with that
// fault behind a COM port of the driver (tests/windows/run-wine-tests names
// the ports in QT70_WIN_PORT_<CASE> and the images in QT70_WIN_IMAGE_<CASE>).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "device/device_link.h"
#include "device/port_open.h"
#include "engine/otp_engine.h"
#include "support/fakes.h"
#include "support/recording_operator.h"

namespace qt70 {
namespace {

std::string Env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

class DriverFault : public ::testing::Test {
 protected:
  // Opens the port of case `name` into link_; false (with a failure or a
  // skip) when it cannot.
  void Open(const std::string& name) {
    const std::string port = Env("QT70_WIN_PORT_" + name);
    if (port.empty()) GTEST_SKIP() << "no driver port: run through tests/windows/run-wine-tests";
    OpenResult opened = OpenPort(port, "");
    ASSERT_EQ(opened.status, OpenStatus::Ok) << opened.error;
    link_.Open(std::move(opened.transport));
  }
  bool Request(uint32_t code, uint16_t reg, uint16_t data = 0, uint8_t* out = nullptr) {
    uint8_t scratch[2] = {0, 0};
    return link_.Transport()->DeviceIoControl(code, {reg, data}, out ? out : scratch);
  }
  static std::vector<unsigned char> Image(const std::string& name) {
    std::ifstream file(Env("QT70_WIN_IMAGE_" + name), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  test::RecordingOperator ui_;
  CDeviceLink link_{ui_};
};

constexpr uint16_t kStatus = 0x0D44;

TEST_F(DriverFault, NoOtpRejectsTheOtpRequestsOnly) {
  Open("NO_OTP");
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_FALSE(Request(IOCTL_QTUSB_READ_OTP, 0x011));
  EXPECT_FALSE(Request(IOCTL_QTUSB_WRITE_OTP, 0x011, 0x01));
  EXPECT_TRUE(Request(IOCTL_QTUSB_READ_REG, kStatus));
  EXPECT_TRUE(Request(IOCTL_QTUSB_WRITE_REG, 0x0D41, 0));
}

TEST_F(DriverFault, RejectRegRejectsTheRegisterRequestsOnly) {
  Open("REJECT_REG");
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_FALSE(Request(IOCTL_QTUSB_READ_REG, kStatus));
  EXPECT_FALSE(Request(IOCTL_QTUSB_WRITE_REG, 0x0D41, 0));
  EXPECT_TRUE(Request(IOCTL_QTUSB_READ_OTP, 0x011));
  // Through the link: the failure value and the operator's message.
  EXPECT_EQ(link_.ReadReg(kStatus), 0x00FF);
  EXPECT_EQ(ui_.BoxTexts(), (std::vector<std::string>{"Error in Reading from USB_UART Reg!"}));
}

TEST_F(DriverFault, UnplugAfterThreeRejectsFromTheFourthRequestOn) {
  Open("UNPLUG_AFTER");
  if (IsSkipped() || HasFatalFailure()) return;
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(Request(IOCTL_QTUSB_READ_OTP, 0x000)) << i;
  for (int i = 4; i <= 6; ++i) EXPECT_FALSE(Request(IOCTL_QTUSB_READ_OTP, 0x000)) << i;
}

TEST_F(DriverFault, HangAfterTwoReadsBusyFromTheSecondRequestOn) {
  Open("HANG_AFTER");
  if (IsSkipped() || HasFatalFailure()) return;
  uint8_t status[2];
  ASSERT_TRUE(Request(IOCTL_QTUSB_READ_REG, kStatus, 0, status));
  EXPECT_EQ(status[0] & 1, 0);
  for (int i = 2; i <= 4; ++i) {
    ASSERT_TRUE(Request(IOCTL_QTUSB_READ_REG, kStatus, 0, status)) << i;
    EXPECT_EQ(status[0] & 1, 1) << i;
  }
}

TEST_F(DriverFault, LatencyDelaysEveryRequest) {
  Open("LATENCY");  // 20 ms a request
  if (IsSkipped() || HasFatalFailure()) return;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Request(IOCTL_QTUSB_READ_OTP, 0x000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

// A byte burnt with the controller's verification in both banks.
struct Burn {
  int failedBytes;
  std::string failReport;
};

Burn BurnByte(CDeviceLink& link, test::RecordingOperator& ui, uint16_t address, uint8_t value) {
  test::FakeReader reader;
  COtpEngine engine(link, ui, reader);
  engine.otp_begin();
  engine.otp_write_byte(address, value);
  engine.otp_set_read();
  return {static_cast<int>(engine.m_nFailedBytes),
          engine.m_nFailedBytes ? engine.m_failReport : ""};
}

// A bit stuck in bank 1 only takes in bank 2, and the two banks read
// together hold it: the byte is good.
TEST_F(DriverFault, ABitStuckInOneBankStillReadsAsProgrammed) {
  Open("STUCK");  // stuck=0x00C.1
  if (IsSkipped() || HasFatalFailure()) return;
  const Burn burn = BurnByte(link_, ui_, 0x00C, 0x5A);
  EXPECT_EQ(burn.failedBytes, 0) << burn.failReport;
  EXPECT_EQ(link_.ReadOTPReg(0x00C), 0x5A);
  link_.Close();
  const std::vector<unsigned char> image = Image("STUCK");
  ASSERT_EQ(image.size(), 1024u);
  EXPECT_EQ(image[0x00C], 0x58);  // bank 1 without the stuck bit
  EXPECT_EQ(image[0x20C], 0x5A);  // bank 2 whole
}

TEST_F(DriverFault, ABitStuckInBothBanksFailsTheByte) {
  Open("STUCK_BOTH");  // stuck=0x00C.1 and stuck2=0x00C.1
  if (IsSkipped() || HasFatalFailure()) return;
  const Burn burn = BurnByte(link_, ui_, 0x00C, 0x5A);
  EXPECT_EQ(burn.failedBytes, 1);
  EXPECT_EQ(burn.failReport, "Unable to program \n00c = 5a m1 = 02 m2 = 02 \n");
  EXPECT_EQ(link_.ReadOTPReg(0x00C), 0x58);
}

}  // namespace
}  // namespace qt70

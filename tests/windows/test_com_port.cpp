// The device link on Windows, through CreateFileA and DeviceIoControl on a
// COM port of the test-only driver, which forwards the requests to a served
// emulated chip on Linux. tests/windows/run-wine-tests sets the ports up:
//   QT70_WIN_CHIP_PORT   a port of the driver with a chip served
//   QT70_WIN_CHIP_IMAGE  that chip's image file, as a Windows path
//   QT70_WIN_GONE_PORT   a port of the driver whose chip is not served
//   QT70_WIN_PLAIN_PORT  a COM port of another driver (wine's serial ports)
//   QT70_WIN_PROGRAMMED_PORT  a port whose chip is programmed (lock bit set,
//                        USB fields 0x1234/0x0001, max power 0x32, VBUS
//                        sense and core clock 3)
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/settings.h"
#include "device/device_link.h"
#include "device/device_session.h"
#include "device/port_open.h"
#include "engine/otp_engine.h"
#include "support/fakes.h"
#include "support/recording_operator.h"
#include "res/resource.h"

namespace qt70 {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class ComPort : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = Env("QT70_WIN_CHIP_PORT");
    if (port_.empty()) GTEST_SKIP() << "no driver port: run through tests/windows/run-wine-tests";
  }
  // The chip's image file as it is now.
  static std::vector<unsigned char> Image() {
    std::ifstream file(Env("QT70_WIN_CHIP_IMAGE"), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  std::string port_;
  test::RecordingOperator ui_;
};

// Every OTP byte read through the driver is the byte of the chip's image.
TEST_F(ComPort, TheChipReadsAsItsImageThroughTheDriver) {
  OpenResult opened = OpenPort(port_, "");
  ASSERT_EQ(opened.status, OpenStatus::Ok) << opened.error;
  CDeviceLink link(ui_);
  link.Open(std::move(opened.transport));
  const std::vector<unsigned char> image = Image();
  ASSERT_GE(image.size(), 512u);
  for (uint16_t address = 0; address < 0x200; ++address)
    ASSERT_EQ(link.ReadOTPReg(address), image[address]) << address;
  EXPECT_EQ(link.ReadFailed(), 0);
  EXPECT_EQ(link.Requests(), 0x200u);
  EXPECT_TRUE(ui_.boxes.empty());
}

// A byte burnt through the controller's sequences with verification in both
// banks: the chip on Linux holds it, and it is in the chip's image file.
TEST_F(ComPort, AByteProgrammedThroughTheDriverIsInTheChipAndItsImage) {
  OpenResult opened = OpenPort(port_, "");
  ASSERT_EQ(opened.status, OpenStatus::Ok) << opened.error;
  CDeviceLink link(ui_);
  link.Open(std::move(opened.transport));
  test::FakeReader reader;
  COtpEngine engine(link, ui_, reader);
  engine.otp_begin();
  engine.otp_write_byte(0x0C, 0x5A);
  engine.otp_set_read();
  EXPECT_EQ(link.ReadOTPReg(0x0C), 0x5A);
  EXPECT_EQ(link.ReadFailed(), 0);
  EXPECT_TRUE(ui_.boxes.empty());
  link.Close();  // the chip has saved its image by now

  const std::vector<unsigned char> image = Image();
  ASSERT_GE(image.size(), 512u);
  EXPECT_EQ(image[0x0C], 0x5A);
}

// Whether the request reaches a chip: a register read that completes.
bool Answers(ITransport& port) {
  uint8_t out[2];
  return port.DeviceIoControl(IOCTL_QTUSB_READ_REG, {0x0D44, 0}, out);
}

// Windows refuses a second open of the port (Busy). Wine opens the handle
// whatever the driver says; the driver then refuses that open's requests,
// and its close leaves the first open's connection alone.
TEST_F(ComPort, APortServesOneOpenAtATime) {
  OpenResult first = OpenPort(port_, "");
  ASSERT_EQ(first.status, OpenStatus::Ok) << first.error;
  {
    OpenResult second = OpenPort(port_, "");
    if (second.status == OpenStatus::Ok)
      EXPECT_FALSE(Answers(*second.transport));
    else
      EXPECT_EQ(second.status, OpenStatus::Busy) << second.error;
  }
  EXPECT_TRUE(Answers(*first.transport));
  first.transport.reset();
  OpenResult again = OpenPort(port_, "");
  ASSERT_EQ(again.status, OpenStatus::Ok) << again.error;
  EXPECT_TRUE(Answers(*again.transport));
}

TEST_F(ComPort, PortsThatCannotBeUsed) {
  // A port of the driver whose chip is not there: Missing on Windows; under
  // wine the open succeeds and every request is refused.
  const std::string gone = Env("QT70_WIN_GONE_PORT");
  ASSERT_FALSE(gone.empty());
  OpenResult opened = OpenPort(gone, "");
  if (opened.status == OpenStatus::Ok)
    EXPECT_FALSE(Answers(*opened.transport));
  else
    EXPECT_EQ(opened.status, OpenStatus::Missing) << opened.error;

  OpenResult missing = OpenPort("COM250", "");
  EXPECT_EQ(missing.status, OpenStatus::Missing);
  EXPECT_EQ(missing.error.rfind("port COM250: cannot open \\\\.\\COM250: ", 0), 0u) << missing.error;
  // Names that would lead to a volume or another device path.
  for (const char* name : {"C:", "..\\COM1", "COM1/x", "", "."})
    EXPECT_EQ(OpenPort(name, "").status, OpenStatus::BadName) << name;
}

// A port of another driver opens, and rejects the driver requests: the OTP
// probe marks the read failed, as for a port without OTP access.
TEST_F(ComPort, APortOfAnotherDriverRejectsTheRequests) {
  const std::string plain = Env("QT70_WIN_PLAIN_PORT");
  ASSERT_FALSE(plain.empty());
  OpenResult opened = OpenPort(plain, "");
  ASSERT_EQ(opened.status, OpenStatus::Ok) << opened.error;
  CDeviceLink link(ui_);
  link.Open(std::move(opened.transport));
  link.SetReadFailed(0);
  EXPECT_EQ(link.ReadOTPReg(0x011), 0xFF);
  EXPECT_EQ(link.ReadFailed(), 1);
  EXPECT_FALSE(Answers(*link.Transport()));
}

// Choosing a port as the dialog does, through the driver.
class ChoosePort : public ::testing::Test {
 protected:
  void Choose(const std::string& variable) {
    const std::string port = Env(variable.c_str());
    if (port.empty()) GTEST_SKIP() << "no driver port: run through tests/windows/run-wine-tests";
    settings_.m_strComPort = port;
    session_.OnCbnSelchangeComboComNumber();
  }
  test::RecordingOperator ui_;
  CDeviceLink link_{ui_};
  CSettings settings_;
  CDeviceSession session_{link_, settings_, ui_, ""};
};

TEST_F(ChoosePort, AProgrammedChipIsReadBack) {
  Choose("QT70_WIN_PROGRAMMED_PORT");
  if (IsSkipped()) return;
  EXPECT_EQ(ui_.BoxTexts(), std::vector<std::string>{"OTP is already programmed on this chip."});
  EXPECT_EQ(ui_.program_caption, "Programmed");
  EXPECT_EQ(ui_.state, ControlState::Programmed);
  EXPECT_EQ(settings_.m_strVendorId, "0x1234");
  EXPECT_EQ(settings_.m_strDeviceId, "0x0001");
  EXPECT_EQ(settings_.m_strMaxPower, "0x32");
  EXPECT_EQ(settings_.m_bVbusSense, 1);
  EXPECT_EQ(settings_.m_nCoreClock, 3);
  EXPECT_TRUE(link_.IsOpen());
}

// The OTP probe fails on a port of another driver: the port is closed again
// and the operator is told.
TEST_F(ChoosePort, APortOfAnotherDriverHasNoOtp) {
  Choose("QT70_WIN_PLAIN_PORT");
  if (IsSkipped()) return;
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].text, "OTP is not supported for this device/driver. Please check.");
  EXPECT_EQ(ui_.boxes[0].caption, "Error");
  EXPECT_EQ(ui_.boxes[0].style, MB_ICONERROR);
  EXPECT_FALSE(link_.IsOpen());
  EXPECT_EQ(settings_.m_strComPort, "");
  EXPECT_EQ(ui_.state, ControlState::Locked);
}

}  // namespace
}  // namespace qt70

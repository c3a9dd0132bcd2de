// The copy of a configuration file with a pool's serial number in it, read
// back by the same reader the programming run uses.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "config/config_files.h"
#include "engine/otp_engine.h"
#include "production/serial_config.h"
#include "store_rig.h"
#include "support/fakes.h"
#include "support/files.h"
#include "support/recording_operator.h"

namespace qt70::prod::test {
namespace {

using qt70::test::ReadFile;

// What the programming run's reader makes of a document.
struct Parsed {
  ::qt70::test::FakeRegs regs;
  ::qt70::test::RecordingOperator ui;
  COtpEngine engine{regs, ui, files};
  CConfigFiles files{engine, ui};
  bool ok = false;

  Parsed(const fs::path& dir, const std::string& document) {
    const std::string path = (dir / "parsed.xml").string();
    std::ofstream(path, std::ios::binary) << document;
    engine.reset_run_state();
    ok = files.parseDoc(path.c_str()) != 0 && !files.ExitRequested();
  }
  std::string Serial() const { return engine.m_recSerialNumberString.xml; }
};

std::string StringField(const char* name, const std::string& text) {
  std::string out = std::string("\n\t\t<") + name + ">";
  for (unsigned i = 0; i < 16; ++i) {
    char byte[64];
    std::snprintf(byte, sizeof byte, "\n\t\t\t<Byte Index=\"%u\">0x%02x</Byte>", i,
                  i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    out += byte;
  }
  return out + "\n\t\t</" + name + ">";
}

std::string Document(const std::string& fields) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Data>\n\t<Config Chip=\"QT70L5530IL16\" "
         "Version=\"1.0\">\n\t\t<USB_VENDOR_ID>0x1234</USB_VENDOR_ID>" +
         fields + "\n\t</Config>\n</Data>\n";
}

class SerialConfig : public ::testing::Test {
 protected:
  ScratchDir m_dir;
};

TEST_F(SerialConfig, TheExampleFileGetsThePoolsNumberAndKeepsTheRest) {
  const std::string original = ReadFile(QT70_SOURCE_DIR "/examples/QT70L5530_OTP.xml");
  std::string problem;
  const std::string copy = ConfigWithSerial(original, "QT70L5530_OTP.xml", "QT00000042", &problem);
  ASSERT_NE(copy, "") << problem;

  Parsed before(m_dir.Path(), original), after(m_dir.Path(), copy);
  ASSERT_TRUE(before.ok);
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(before.Serial(), "KL0000001");
  EXPECT_EQ(after.Serial(), "QT00000042");
  EXPECT_EQ(after.engine.m_recSerialNumberString.req, 11u);  // ten characters and the NUL
  // Every other field reads as before.
  const COtpEngine& a = before.engine;
  const COtpEngine& b = after.engine;
  EXPECT_STREQ(a.m_recManufacturerString.xml, b.m_recManufacturerString.xml);
  EXPECT_STREQ(a.m_recProductString.xml, b.m_recProductString.xml);
  EXPECT_EQ(0, std::memcmp(a.m_recLineCoding.xml, b.m_recLineCoding.xml, 7));
  EXPECT_EQ(a.m_recUsbVendorId.xml, b.m_recUsbVendorId.xml);
  EXPECT_EQ(a.m_recUsbProductId.xml, b.m_recUsbProductId.xml);
  EXPECT_EQ(a.m_recGpioMode.xml, b.m_recGpioMode.xml);
  EXPECT_EQ(a.m_bXmlLineValid, b.m_bXmlLineValid);
  EXPECT_EQ(a.m_bXmlUsbValid, b.m_bXmlUsbValid);
  // The copy keeps the file's layout: the new bytes are indented like the old.
  EXPECT_NE(copy.find("\t\t<SERIAL_NUMBER_STRING>\n\t\t\t<Byte Index=\"0\">0x51</Byte>"),
            std::string::npos) << copy;
}

TEST_F(SerialConfig, OneFieldWhateverTheFileHeld) {
  struct Case {
    const char* what;
    std::string fields;
  } cases[] = {
      {"no serial field", ""},
      {"a longer serial", StringField("SERIAL_NUMBER_STRING", "ABCDEFGHIJKLMNO")},
      {"the field twice", StringField("SERIAL_NUMBER_STRING", "X1") + StringField("SERIAL_NUMBER_STRING", "X2")},
      {"an empty field", "\n\t\t<SERIAL_NUMBER_STRING/>"},
  };
  for (const Case& c : cases) {
    const std::string original = Document(c.fields + StringField("PRODUCT_STRING", "Widget"));
    std::string problem;
    const std::string copy = ConfigWithSerial(original, "f.xml", "SN7", &problem);
    ASSERT_NE(copy, "") << c.what << ": " << problem;
    Parsed parsed(m_dir.Path(), copy);
    ASSERT_TRUE(parsed.ok) << c.what;
    EXPECT_EQ(parsed.Serial(), "SN7") << c.what;
    EXPECT_STREQ(parsed.engine.m_recProductString.xml, "Widget") << c.what;
    EXPECT_EQ(parsed.engine.m_recUsbVendorId.xml, 0x1234) << c.what;
    size_t fields = 0;
    for (size_t at = copy.find("<SERIAL_NUMBER_STRING>"); at != std::string::npos;
         at = copy.find("<SERIAL_NUMBER_STRING>", at + 1)) {
      ++fields;
    }
    EXPECT_EQ(fields, 1u) << c.what << "\n" << copy;
  }
}

TEST_F(SerialConfig, RefusalsSayWhatIsWrong) {
  const std::string good = Document("");
  struct Case {
    std::string document, serial;
    const char* part;
  } cases[] = {
      {good, "", "does not have 1 to 15 characters"},
      {good, "0123456789ABCDEF", "does not have 1 to 15 characters"},
      {good, "SN\n1", "\"SN\\n1\" is not printable ASCII"},
      {good, "SN\xC3\xA9", "is not printable ASCII"},
      {"<Data><Config>", "SN1", "f.xml cannot be read: "},
      {"", "SN1", "f.xml cannot be read"},
      {"<Data/>", "SN1", "f.xml has no Config element"},
      {"<Other><Config/></Other><x/>", "SN1", "f.xml cannot be read"},
  };
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_EQ(ConfigWithSerial(c.document, "f.xml", c.serial, &problem), "") << c.part;
    EXPECT_NE(problem.find(c.part), std::string::npos) << c.part << ": " << problem;
  }
}

}  // namespace
}  // namespace qt70::prod::test

// qt70otp ports and qt70otp read, run as the operator runs them: listing
// served ports, reading a chip back, and cloning its settings with --xml.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "config/config_files.h"
#include "device/device_session.h"
#include "device/ports.h"
#include "emulator/emulated_chip.h"
#include "engine/otp_engine.h"
#include "support/chip_server.h"
#include "support/files.h"
#include "support/process.h"
#include "support/recording_operator.h"
#include "support/text.h"

namespace qt70 {
namespace {

namespace fs = std::filesystem;

using test::Lines;
using test::Result;

// Gives each test its own private temporary root, holding the ports directory and the chip images.
// Any chip servers a test starts are kept in servers so that TearDown can stop them.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter gives each test in this process a new root, and the process id keeps roots apart
    // across test processes that run at the same time.
    static int n = 0;
    root = fs::temp_directory_path() /
           ("qt70-cli-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(root);
    // Owner-only permissions replace whatever the umask gave, because the ports directory that the
    // servers and qt70otp share lives under this root.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    // The ports directory is only named here. The servers and qt70otp are given it as --ports-dir.
    dir = (root / "ports").string();
    // Every test in this fixture runs the built program as a child process, so a missing binary
    // fails the test at once instead of failing each run later.
    ASSERT_TRUE(fs::exists(test::ProgramPath("qt70otp"))) << "build qt70otp first";
  }
  void TearDown() override {
    // The servers are stopped before the root is removed, because they serve from files and ports
    // inside it.
    for (auto& s : servers) s->Stop();
    fs::remove_all(root);
  }

  // Runs qt70otp with the arguments, for at most a minute.
  static Result Qt70otp(std::vector<std::string> args) {
    // The 60 is the timeout in seconds, so a run that hangs fails the test instead of blocking it.
    return test::RunToEnd(test::Program("qt70otp", std::move(args)), 60);
  }

  // Builds a 512-byte image in which bytes 0x000 to 0x0FF are 0x00 and bytes 0x100 to 0x1FF are
  // 0xFF, applies the given address and value pairs, and writes it to root/name, replacing any
  // earlier file. An empty set gives the blank chip used by the blank-read test. Addresses are not
  // range-checked, so each must be below 512.
  fs::path Image(const std::string& name,
                 std::initializer_list<std::pair<uint16_t, uint8_t>> set) {
    std::vector<uint8_t> image(512, 0x00);
    std::fill(image.begin() + 0x100, image.end(), 0xFF);
    for (auto [a, v] : set) image[a] = v;
    fs::path p = root / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    return p;
  }

  // A programmed chip: every group valid, strings, line coding and pairs.
  fs::path Programmed(uint8_t vendorLow = 0x34, uint8_t vendorHigh = 0x12) {
    // Every call writes the same file, programmed.bin, so a later call replaces the image an
    // earlier one made. Baud bytes C2 01 00 read little-endian are 0x01C200, which is 115200.
    // Vendor low and high 0x34 and 0x12 give 0x1234. Device bytes 0x78 and 0x56 give 0x5678. Byte
    // 0xE9 must come out as the UTF-8 pair C3 A9. The vendor parameters let a test ask for vendor
    // 0x0000.
    return Image("programmed.bin",
                 {{0x000, 0x02}, {0x003, 0x49}, {0x004, 0x07},
                  {0x005, 0x00}, {0x006, 0xC2}, {0x007, 0x01}, {0x008, 0x00},  // 115200
                  {0x009, 0x00}, {0x00A, 0x01}, {0x00B, 0x08},
                  {0x00C, vendorLow}, {0x00D, vendorHigh}, {0x00E, 0x78}, {0x00F, 0x56},
                  {0x010, 0x40}, {0x011, 0x32},
                  {0x012, 'K'}, {0x013, 'e'}, {0x014, 'l'}, {0x015, 'm'},
                  {0x022, 'B'}, {0x023, 'r'}, {0x024, 0xE9},  // an 8-bit character
                  // pairs: GPIO_DIRECTION 0x0F, PIN_PULLUP_EN 0x03
                  {0x042, 0x0D}, {0x043, 0xFC}, {0x044, 0x00},
                  {0x045, 0x14}, {0x046, 0x3C}, {0x047, 0x00}});
  }

  // What the dialog's readback gives for an image, in this process.
  CSettings ReadBack(const fs::path& image) {
    // Loads the image into an emulated chip in this process, opens a device link over an emulated
    // transport to it, and fills a freshly reset CSettings through the same session read that the
    // dialog uses.
    EmulatedChip chip;
    std::string error;
    EXPECT_EQ(chip.LoadImage(image.string(), &error), ImageStatus::Ok) << error;
    test::RecordingOperator ui;
    CDeviceLink link{ui};
    link.Open(std::make_unique<EmulatedTransport>(chip));
    CSettings s;
    s.ResetSettings();
    // The three use-default flags start at 1 before the read, and the clone test compares every
    // field of the result, so these starting values are part of what it expects.
    s.m_bUseDefaultManufacturer = s.m_bUseDefaultProduct = s.m_bUseDefaultSerial = 1;
    CDeviceSession session(link, s, ui, dir);
    // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT. A failed
    // read still returns the settings.
    EXPECT_TRUE(session.ReadAllTandoOTPRegisters());
    return s;
  }

  fs::path root;
  std::string dir;
  std::vector<std::unique_ptr<test::ChipServer>> servers;
};

// Three servers are started under names whose expected order, Com1 then COM10 then COM2, is
// neither plain byte order (which would put both upper-case names before "Com1") nor numeric order
// (which would put COM2 before COM10). The names are compared without regard to case and character
// by character.
TEST_F(Cli, PortsListsServedPortsInListOrder) {
  for (const char* name : {"COM2", "COM10", "Com1"}) {
    servers.push_back(std::make_unique<test::ChipServer>());
    ASSERT_TRUE(servers.back()->Start(dir, name, (root / (std::string(name) + ".bin")).string()))
        << servers.back()->Output();
  }
  Result r = Qt70otp({"ports", "--ports-dir", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> emulated;
  for (const std::string& line : Lines(r.out))
    if (fs::exists(fs::path(dir) / line)) emulated.push_back(line);
  EXPECT_EQ(emulated, (std::vector<std::string>{"Com1", "COM10", "COM2"}));
  std::vector<std::string> all = Lines(r.out);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), PortNameLess));

  // An extra positional argument is a usage error (2). A --ports-dir that names a regular file
  // fails the enumeration with status 4.
  EXPECT_EQ(Qt70otp({"ports", "extra"}).status, 2);
  std::ofstream(root / "file") << "x";
  Result bad = Qt70otp({"ports", "--ports-dir", (root / "file").string()});
  EXPECT_EQ(bad.status, 4);
  EXPECT_NE(bad.err.find("Error: Cannot start the port enumeration"), std::string::npos) << bad.err;
}

TEST_F(Cli, ReadPrintsEverySettingOfAProgrammedChip) {
  Result r = Qt70otp({"read", "--image", Programmed().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> want = {
      "Programmed: yes",
      "Vendor ID: 0x1234",
      "Device ID: 0x5678",
      "USB Max Power: 0x32",
      "Self-Powered: 1",
      "Remote Wake-up: 0",
      "Manufacturer String: Kelm",
      "Manufacturer String Use Kelm Defaults: 0",
      "Product String: Br\xC3\xA9",
      "Product String Use Kelm Defaults: 0",
      "Serial Number String: ",
      "Serial Number String Use Kelm Defaults: 1",
      "Baud Rate: 115200",
      "Char Format: 1",
      "Parity: Even",
      "Data Bits: 8",
      "Low Power Polarity - Active High: 1",
      "Core Clock: 24 MHz",
      "VBUS_SENSE Enable: 1",
      "PIN_PULLDOWN_EN: 0x00",
      "PIN_PULLUP_EN: 0x03",
      "FLOW_CONTROL: 0x00",
      "GPIO_DIRECTION: 0x0f",
      "GPIO_INT_MASK: 0x00",
      "GPIO_MODE: 0x00",
      "GPIO_SET: 0x00",
  };
  // The whole output is compared line by line and in order. The blank serial number region shows
  // as an empty string with a trailing space and the use-defaults flag set to 1.
  EXPECT_EQ(Lines(r.out), want);
}

TEST_F(Cli, ReadOfABlankChipStillReadsBack) {
  Result r = Qt70otp({"read", "--image", Image("blank.bin", {}).string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Programmed: no");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Char Format: (none)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Manufacturer String Use Kelm Defaults: 1"),
            lines.end());
  // A blank chip's settings do not pass validation: nothing is written.
  fs::path xml = root / "blank.xml";
  Result x = Qt70otp({"read", "--image", (root / "blank.bin").string(), "--xml", xml.string()});
  EXPECT_EQ(x.status, 1);
  EXPECT_NE(x.err.find("Warning! Improper value to Write: Please input a valid Vendor ID in "
                       "0x0000 format."),
            std::string::npos)
      << x.err;
  EXPECT_FALSE(fs::exists(xml));
}

TEST_F(Cli, XmlCloneReproducesTheChipsSettings) {
  fs::path image = Programmed();
  fs::path xml = root / "clone.xml";
  Result r = Qt70otp({"read", "--image", image.string(), "--xml", xml.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::exists(xml));

  CSettings chip = ReadBack(image);
  // The loader of the dialog's Load XMl File, wired as the dialog wires it.
  struct Loader {
    test::RecordingOperator ui;
    CDeviceLink link{ui};
    COtpEngine engine{link, ui, files};
    CConfigFiles files{engine, ui};
  };
  auto loader = std::make_unique<Loader>();
  CSettings loaded;
  ASSERT_TRUE(loader->files.LoadXmlFile(xml.string(), loaded))
      << ::testing::PrintToString(loader->ui.BoxTexts());
  // The COM port is not part of the comparison: it is copied from the readback before the two
  // settings are compared.
  loaded.m_strComPort = chip.m_strComPort;
  EXPECT_EQ(loaded, chip);
}

TEST_F(Cli, ReadRejectsSettingsThatFailValidationAndWritesNothing) {
  fs::path xml = root / "bad.xml";
  std::ofstream(xml) << "old";
  // Vendor ID 0x0000 is not programmable.
  Result r = Qt70otp({"read", "--image", Programmed(0x00, 0x00).string(), "--xml", xml.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Warning! Improper value to Write: Invalid Vendor ID!"), std::string::npos)
      << r.err;
  EXPECT_EQ(test::ReadFile(xml), "old");
}

TEST_F(Cli, ReadOverAServedPortAndItsFailures) {
  servers.push_back(std::make_unique<test::ChipServer>());
  ASSERT_TRUE(servers.back()->Start(dir, "COM5", Programmed().string()))
      << servers.back()->Output();
  Result r = Qt70otp({"read", "--port", "COM5", "--ports-dir", dir});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out).at(0), "Programmed: yes");
  // A read over a port prints the port on the second line. An --image read has no such line.
  EXPECT_EQ(Lines(r.out).at(1), "COM Port: COM5");

  servers.push_back(std::make_unique<test::ChipServer>());
  // The no-otp option makes this served chip refuse OTP access. The run must exit 4 and print
  // nothing on standard output.
  ASSERT_TRUE(servers.back()->Start(dir, "COM6", (root / "x.bin").string(), {"no-otp"}));
  Result n = Qt70otp({"read", "--port", "COM6", "--ports-dir", dir});
  EXPECT_EQ(n.status, 4);
  EXPECT_NE(n.err.find("Error: OTP is not supported for this device/driver. Please check."),
            std::string::npos)
      << n.err;
  EXPECT_TRUE(n.out.empty());

  // An unserved port is a device failure (4). A port name containing a path, no source at all, and
  // a missing image file are usage errors (2).
  EXPECT_EQ(Qt70otp({"read", "--port", "COM9", "--ports-dir", dir}).status, 4);
  EXPECT_EQ(Qt70otp({"read", "--port", "../COM5", "--ports-dir", dir}).status, 2);
  EXPECT_EQ(Qt70otp({"read"}).status, 2);
  EXPECT_EQ(Qt70otp({"read", "--image", (root / "missing.bin").string()}).status, 2);
}

}  // namespace
}  // namespace qt70

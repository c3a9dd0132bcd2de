// The writer: the exact bytes of the file, the composed bytes, and saves
// that fail without leaving a partial file or replacing the old one.

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <functional>
#include <set>

#include "config_rig.h"

namespace qt70 {
namespace {

using test::ConfigRig;
using test::Entries;
using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

// A full set of dialog values that most tests start from. Its flags and numbers give the composed
// bytes of the expected file: m_bVbusSense 1 with m_nCoreClock 0 gives OTP_CONFIG3 0x08 | 0x03 =
// 0x0b, and a baud of 9600, which is 0x2580, gives LINE_CODING 0x80 0x25 0x00 0x00.
CSettings DialogSettings() {
  CSettings s;
  s.m_strVendorId = "0x1234";
  s.m_strDeviceId = "0xABCD";
  s.m_strMaxPower = "0x32";
  s.m_strManufacturer = "AB";
  s.m_strGpioMode = "0x5";
  s.m_strFlowControl = "0x12";
  s.m_strGpioDirection = "0x00";
  s.m_strGpioIntMask = "0x01";
  s.m_strPinPulldown = "0x02";
  s.m_strPinPullup = "0x03";
  s.m_strGpioSet = "0x04";
  s.m_bSelfPowered = 1;
  s.m_nBaudRate = 9600;
  s.m_nCharFormat = 1;
  s.m_nParity = 2;
  s.m_nDataBits = 1;
  s.m_bLowPowerActiveHigh = 1;
  s.m_bVbusSense = 1;
  s.m_nCoreClock = 0;
  return s;
}

// Builds the child lines of a byte-array element. Indexes count from 0 in the order given, and
// each line is indented by three tabs and ends in a newline, to match the writer's layout byte for
// byte.
std::string ByteLines(std::initializer_list<const char*> values) {
  std::string out;
  int i = 0;
  for (const char* v : values)
    out += "\t\t\t<Byte Index=\"" + std::to_string(i++) + "\">" + v + "</Byte>\n";
  return out;
}

struct WriterTest : ::testing::Test {
  ScratchDir dir;

  // Each call saves to the same out.xml, so a second call in one test replaces the first file. The
  // save must succeed and leave the error text empty.
  std::string Write(const CSettings& s) {
    std::string path = dir.File("out.xml");
    std::string error;
    EXPECT_TRUE(CConfigFiles::WriteConfigFile(s, path, &error)) << error;
    EXPECT_EQ(error, "");
    return ReadFile(path);
  }
};

TEST_F(WriterTest, DialogSettingsGiveExactlyThisFile) {
  // Only the manufacturer is non-empty here, so MANUFACTURER_STRING is the only string element. It
  // spans 16 Byte entries: the text followed by zero bytes.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Data>\n"
      "\t<Config Chip=\"QT70L5530IL16\" Version=\"1.0\">\n"
      "\t\t<GPIO_MODE>0x5</GPIO_MODE>\n"
      "\t\t<FLOW_CONTROL>0x12</FLOW_CONTROL>\n"
      "\t\t<USB_MAXPOWER>0x32</USB_MAXPOWER>\n"
      "\t\t<GPIO_DIRECTION>0x00</GPIO_DIRECTION>\n"
      "\t\t<GPIO_INT_MASK>0x01</GPIO_INT_MASK>\n"
      "\t\t<PIN_PULLDOWN_EN>0x02</PIN_PULLDOWN_EN>\n"
      "\t\t<PIN_PULLUP_EN>0x03</PIN_PULLUP_EN>\n"
      "\t\t<OTP_CONFIG0>0x02</OTP_CONFIG0>\n"
      "\t\t<GPIO_SET>0x04</GPIO_SET>\n"
      "\t\t<OTP_CONFIG3>0x0b</OTP_CONFIG3>\n"
      "\t\t<USB_ATTRIBUTES>0xc0</USB_ATTRIBUTES>\n"
      "\t\t<USB_VENDOR_ID>0x1234</USB_VENDOR_ID>\n"
      "\t\t<USB_PRODUCT_ID>0xABCD</USB_PRODUCT_ID>\n"
      "\t\t<MANUFACTURER_STRING>\n" +
      ByteLines({"0x41", "0x42", "0x00", "0x00", "0x00", "0x00", "0x00", "0x00", "0x00", "0x00",
                 "0x00", "0x00", "0x00", "0x00", "0x00", "0x00"}) +
      "\t\t</MANUFACTURER_STRING>\n"
      "\t\t<LINE_CODING>\n" +
      ByteLines({"0x80", "0x25", "0x00", "0x00", "0x02", "0x02", "0x08"}) +
      "\t\t</LINE_CODING>\n"
      "\t\t<ADDRESS_VALUE/>\n"
      "\t</Config>\n"
      "</Data>\n";
  EXPECT_EQ(Write(DialogSettings()), expected);
}

TEST_F(WriterTest, EmptySettingsKeepStartAndEndTagsAndWriteNoStrings) {
  CSettings s;                      // every text empty, every number 0
  s.m_bUseDefaultManufacturer = 0;  // the flags are not inputs of the writer
  // Compared with the dialog file, each empty text keeps an empty element with both tags, while
  // each empty string gets no element at all. The composed bytes fall back to their zero-input
  // values: OTP_CONFIG3 0x03, USB_ATTRIBUTES 0x80 and a LINE_CODING ending in 0x07.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Data>\n"
      "\t<Config Chip=\"QT70L5530IL16\" Version=\"1.0\">\n"
      "\t\t<GPIO_MODE></GPIO_MODE>\n"
      "\t\t<FLOW_CONTROL></FLOW_CONTROL>\n"
      "\t\t<USB_MAXPOWER></USB_MAXPOWER>\n"
      "\t\t<GPIO_DIRECTION></GPIO_DIRECTION>\n"
      "\t\t<GPIO_INT_MASK></GPIO_INT_MASK>\n"
      "\t\t<PIN_PULLDOWN_EN></PIN_PULLDOWN_EN>\n"
      "\t\t<PIN_PULLUP_EN></PIN_PULLUP_EN>\n"
      "\t\t<OTP_CONFIG0>0x00</OTP_CONFIG0>\n"
      "\t\t<GPIO_SET></GPIO_SET>\n"
      "\t\t<OTP_CONFIG3>0x03</OTP_CONFIG3>\n"
      "\t\t<USB_ATTRIBUTES>0x80</USB_ATTRIBUTES>\n"
      "\t\t<USB_VENDOR_ID></USB_VENDOR_ID>\n"
      "\t\t<USB_PRODUCT_ID></USB_PRODUCT_ID>\n"
      "\t\t<LINE_CODING>\n" +
      ByteLines({"0x00", "0x00", "0x00", "0x00", "0x00", "0x00", "0x07"}) +
      "\t\t</LINE_CODING>\n"
      "\t\t<ADDRESS_VALUE/>\n"
      "\t</Config>\n"
      "</Data>\n";
  EXPECT_EQ(Write(s), expected);
}

TEST_F(WriterTest, StringBytesAndEightBitText) {
  CSettings s = DialogSettings();
  s.m_strManufacturer = "123456789ABCDE\xe9";  // 15 characters, the last one 0xE9
  s.m_strProduct = "0123456789abcdefXYZ";      // too long: byte 15 is still the NUL
  s.m_strSerialNumber = "\x01 ";
  s.m_strGpioSet = "0x\xe9<&>\r\"'";
  std::string file = Write(s);
  // The 15-character manufacturer fills bytes 0 to 14 with its 8-bit values unchanged, so 0xE9
  // stays a single byte, and byte 15 is left for the terminating zero.
  EXPECT_NE(file.find("\t\t<MANUFACTURER_STRING>\n" +
                      ByteLines({"0x31", "0x32", "0x33", "0x34", "0x35", "0x36", "0x37", "0x38",
                                 "0x39", "0x41", "0x42", "0x43", "0x44", "0x45", "0xe9", "0x00"}) +
                      "\t\t</MANUFACTURER_STRING>\n"),
            std::string::npos);
  // The 19-character product is cut to 15 characters. Byte 14 holds the fifteenth character, 'e'
  // (0x65), and byte 15 is zero.
  EXPECT_NE(file.find("<Byte Index=\"14\">0x65</Byte>\n\t\t\t<Byte Index=\"15\">0x00</Byte>\n"
                      "\t\t</PRODUCT_STRING>"),
            std::string::npos);
  // A control byte and a space inside a string are stored as plain byte values, 0x01 and 0x20,
  // followed by the zero.
  EXPECT_NE(file.find("\t\t<SERIAL_NUMBER_STRING>\n\t\t\t<Byte Index=\"0\">0x01</Byte>\n"
                      "\t\t\t<Byte Index=\"1\">0x20</Byte>\n\t\t\t<Byte Index=\"2\">0x00</Byte>"),
            std::string::npos);
  // Element text is 8-bit text converted to UTF-8 and escaped by libxml2.
  EXPECT_NE(file.find("<GPIO_SET>0x\xc3\xa9&lt;&amp;&gt;&#13;\"'</GPIO_SET>"), std::string::npos)
      << file;
  // The strings come after the 13 single values, before LINE_CODING.
  EXPECT_LT(file.find("<USB_PRODUCT_ID>"), file.find("<MANUFACTURER_STRING>"));
  EXPECT_LT(file.find("</MANUFACTURER_STRING>"), file.find("<PRODUCT_STRING>"));
  EXPECT_LT(file.find("</PRODUCT_STRING>"), file.find("<SERIAL_NUMBER_STRING>"));
  EXPECT_LT(file.find("</SERIAL_NUMBER_STRING>"), file.find("<LINE_CODING>"));
}

// Each case starts from a default CSettings, where every number is 0, and sets only the fields it
// names. The element therefore shows just what those fields add: 0x80 on its own, 0x40 for
// self-powered and 0x20 for remote wake-up, e.g. 0x80 | 0x40 | 0x20 = 0xe0.
TEST_F(WriterTest, ComposedBytes) {
  struct Case {
    const char* name;
    void (*set)(CSettings&);
    const char* element;
  };
  // Core clocks 0 to 3 give 0x03 down to 0x00 in OTP_CONFIG3, and values outside that range, here
  // -1 and 7, give 0x00. VBUS sense adds 0x08, so sense with clock 7 gives 0x08.
  const Case cases[] = {
      {"self-powered only", [](CSettings& s) { s.m_bSelfPowered = 1; },
       "<USB_ATTRIBUTES>0xc0</USB_ATTRIBUTES>"},
      {"both attributes", [](CSettings& s) { s.m_bSelfPowered = s.m_bRemoteWakeup = 1; },
       "<USB_ATTRIBUTES>0xe0</USB_ATTRIBUTES>"},
      {"remote wake-up only", [](CSettings& s) { s.m_bRemoteWakeup = 1; },
       "<USB_ATTRIBUTES>0xa0</USB_ATTRIBUTES>"},
      {"no attribute", [](CSettings&) {}, "<USB_ATTRIBUTES>0x80</USB_ATTRIBUTES>"},
      {"VBUS sense at 6 MHz", [](CSettings& s) { s.m_bVbusSense = 1, s.m_nCoreClock = 0; },
       "<OTP_CONFIG3>0x0b</OTP_CONFIG3>"},
      {"12 MHz", [](CSettings& s) { s.m_nCoreClock = 1; }, "<OTP_CONFIG3>0x02</OTP_CONFIG3>"},
      {"24 MHz", [](CSettings& s) { s.m_nCoreClock = 2; }, "<OTP_CONFIG3>0x01</OTP_CONFIG3>"},
      {"48 MHz", [](CSettings& s) { s.m_nCoreClock = 3; }, "<OTP_CONFIG3>0x00</OTP_CONFIG3>"},
      {"no core clock is 48 MHz", [](CSettings& s) { s.m_nCoreClock = -1; },
       "<OTP_CONFIG3>0x00</OTP_CONFIG3>"},
      {"VBUS sense at 48 MHz", [](CSettings& s) { s.m_bVbusSense = 1, s.m_nCoreClock = 7; },
       "<OTP_CONFIG3>0x08</OTP_CONFIG3>"},
      {"low power active high", [](CSettings& s) { s.m_bLowPowerActiveHigh = 1; },
       "<OTP_CONFIG0>0x02</OTP_CONFIG0>"},
      {"low power active low", [](CSettings&) {}, "<OTP_CONFIG0>0x00</OTP_CONFIG0>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSettings s;
    c.set(s);
    // The tab prefix and the trailing newline make the match a whole line at the element's
    // indentation.
    EXPECT_NE(Write(s).find(std::string("\t\t") + c.element + "\n"), std::string::npos);
  }
}

TEST_F(WriterTest, LineCodingBytes) {
  struct Case {
    uint32_t baud;
    int charFormat, parity, dataBits;
    std::initializer_list<const char*> bytes;
  };
  // The baud rate goes out as four little-endian bytes: 12000000 = 0x00B71B00 gives 0x00 0x1b 0xb7
  // 0x00. The last byte is 7 plus the data-bits value, so -1 gives 0x06 and 2 gives 0x09. Parity
  // -1 becomes 0xff.
  const Case cases[] = {
      {9600, 1, 2, 1, {"0x80", "0x25", "0x00", "0x00", "0x02", "0x02", "0x08"}},
      {12000000, 0, 4, 2, {"0x00", "0x1b", "0xb7", "0x00", "0x00", "0x04", "0x09"}},
      {0xDEADBEEF, -1, -1, -1, {"0xef", "0xbe", "0xad", "0xde", "0x00", "0xff", "0x06"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    CSettings s;
    s.m_nBaudRate = c.baud;
    s.m_nCharFormat = c.charFormat;
    s.m_nParity = c.parity;
    s.m_nDataBits = c.dataBits;
    EXPECT_NE(Write(s).find("\t\t<LINE_CODING>\n" + ByteLines(c.bytes) + "\t\t</LINE_CODING>\n"),
              std::string::npos);
  }
}

TEST_F(WriterTest, TextThatXmlCannotCarryIsRefused) {
  CSettings s = DialogSettings();
  // Byte 0x02 is not allowed in XML 1.0 text. The refusal must name the element and the byte, and
  // the directory must stay empty.
  s.m_strFlowControl = std::string("0x1\x02", 4);
  std::string path = dir.File("out.xml");
  std::string error;
  EXPECT_FALSE(CConfigFiles::WriteConfigFile(s, path, &error));
  EXPECT_NE(error.find("FLOW_CONTROL"), std::string::npos) << error;
  EXPECT_NE(error.find("0x02"), std::string::npos) << error;
  EXPECT_TRUE(Entries(dir.path()).empty());
  // The length 4 keeps the NUL inside the string; built from a C string, the text would stop at
  // 0x1 before the writer saw it.
  s.m_strFlowControl = std::string("0x1\0", 4);
  EXPECT_FALSE(CConfigFiles::WriteConfigFile(s, path, &error));
  EXPECT_TRUE(Entries(dir.path()).empty());
}

// --- dynamDOM and failed saves ---------------------------------------------------

struct SaveTest : ::testing::Test {
  ScratchDir dir;
  // Taken when the fixture is built, before SetUp changes directory, so that TearDown can return
  // to it.
  std::string savedCwd = std::filesystem::current_path().string();
  ConfigRig rig;

  // dynamDOM saves under a fixed name in the current directory, so each test works inside its own
  // scratch directory.
  void SetUp() override { ASSERT_EQ(::chdir(dir.path().c_str()), 0); }
  void TearDown() override { ASSERT_EQ(::chdir(savedCwd.c_str()), 0); }
};

TEST_F(SaveTest, DynamDomSavesInTheCurrentDirectoryAndNamesTheFile) {
  EXPECT_STREQ(rig.files.XmlFile(), "");
  ASSERT_TRUE(rig.files.dynamDOM(DialogSettings()));
  EXPECT_STREQ(rig.files.XmlFile(), "QT70L5530_OTP.xml");
  EXPECT_EQ(rig.files.LastWriteError(), "");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"QT70L5530_OTP.xml"});
  struct stat st {};
  ASSERT_EQ(::stat("QT70L5530_OTP.xml", &st), 0);
  // umask can only be read by setting it, so it is set to 0 and then put back. With a umask of 022
  // the file must have mode 0666 & ~022 = 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // Replaced without asking.
  CSettings other = DialogSettings();
  other.m_strGpioMode = "0x7";
  ASSERT_TRUE(rig.files.dynamDOM(other));
  EXPECT_NE(ReadFile("QT70L5530_OTP.xml").find("<GPIO_MODE>0x7</GPIO_MODE>"), std::string::npos);
}

// The tests run as root, for whom a read-only directory is no obstacle; the
// saves below fail in ways root cannot override.

TEST_F(SaveTest, WriteFailingHalfWayKeepsTheOldFile) {
  // A file-size limit makes the write fail with EFBIG after a few bytes.
  ASSERT_TRUE(rig.files.dynamDOM(DialogSettings()));
  const std::string old = ReadFile("QT70L5530_OTP.xml");
  // The old file must be longer than the 100-byte limit set below, so that the new write is sure
  // to fail part way.
  ASSERT_GT(old.size(), 300u);

  struct sigaction ignore {
  }, saved{};
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  struct rlimit limit {
  }, savedLimit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &savedLimit), 0);
  limit = savedLimit;
  // Only the soft limit is lowered. rlim_max stays as it was, so the later setrlimit can raise the
  // soft limit back.
  limit.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);

  CSettings other = DialogSettings();
  other.m_strGpioMode = "0x7";
  bool saved_ok = rig.files.dynamDOM(other);
  std::string error;
  // The direct writer is run under the same limit, so that both ways of saving are checked.
  bool direct_ok = CConfigFiles::WriteConfigFile(other, dir.File("direct.xml"), &error);

  // The limit is restored before the handler. If the default SIGXFSZ action came back while the
  // limit was still 100 bytes, the next large write would end the process.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &savedLimit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &saved, nullptr), 0);

  EXPECT_FALSE(saved_ok);
  EXPECT_NE(rig.files.LastWriteError().find("QT70L5530_OTP.xml"), std::string::npos);
  EXPECT_FALSE(direct_ok);
  EXPECT_NE(error.find("direct.xml"), std::string::npos) << error;
  EXPECT_EQ(ReadFile("QT70L5530_OTP.xml"), old);
  EXPECT_STREQ(rig.files.XmlFile(), "QT70L5530_OTP.xml");
  // No temporary file is left behind, and no partial direct.xml.
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"QT70L5530_OTP.xml"});
}

TEST_F(SaveTest, TargetThatIsADirectoryIsNotReplaced) {
  ASSERT_EQ(::mkdir("QT70L5530_OTP.xml", 0755), 0);
  WriteFile("QT70L5530_OTP.xml/keep", "x");
  // A directory in place of the file makes the save fail. Since nothing was ever saved, the file
  // name stays empty, and the directory and its contents are left as they were.
  EXPECT_FALSE(rig.files.dynamDOM(DialogSettings()));
  EXPECT_STREQ(rig.files.XmlFile(), "");
  EXPECT_NE(rig.files.LastWriteError(), "");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"QT70L5530_OTP.xml"});
  EXPECT_EQ(ReadFile("QT70L5530_OTP.xml/keep"), "x");
}

TEST_F(SaveTest, RemovedWorkingDirectoryFailsAndKeepsTheName) {
  ASSERT_TRUE(rig.files.dynamDOM(DialogSettings()));
  // With the working directory gone, the new file cannot be created, and the name from the first
  // save is kept.
  std::filesystem::remove_all(dir.path());
  EXPECT_FALSE(rig.files.dynamDOM(DialogSettings()));
  EXPECT_NE(rig.files.LastWriteError().find("cannot create a file"), std::string::npos)
      << rig.files.LastWriteError();
  EXPECT_STREQ(rig.files.XmlFile(), "QT70L5530_OTP.xml");
  std::string error;
  EXPECT_FALSE(CConfigFiles::WriteConfigFile(DialogSettings(), "", &error));
  EXPECT_NE(error, "");
}

// --- Where a save lands -----------------------------------------------------------

// What a path in the scratch directory is: "file:CONTENT", "link->TARGET",
// "fifo", "chr:MAJOR,MINOR", "socket", "dir" or "none".
std::string Kind(const std::string& path) {
  struct stat st {};
  // lstat, not stat, so a link is reported as a link with its target text rather than as the file
  // it leads to.
  if (::lstat(path.c_str(), &st) != 0) return "none";
  if (S_ISREG(st.st_mode)) return "file:" + ReadFile(path);
  if (S_ISLNK(st.st_mode)) return "link->" + std::filesystem::read_symlink(path).string();
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISCHR(st.st_mode))
    return "chr:" + std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISDIR(st.st_mode)) return "dir";
  return "other";
}

void MakeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Binding creates the socket file at path, and the file stays after the descriptor is closed.
  // sun_path needs room for the terminating NUL, hence the strict comparison.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST_F(WriterTest, SavesFollowLinksAndLeaveSpecialFilesAlone) {
  // The exact bytes a plain save of DialogSettings writes, made in a separate directory so that
  // every replaced or created file below can be compared with them.
  const std::string saved = [] {
    ScratchDir d;
    std::string error;
    EXPECT_TRUE(CConfigFiles::WriteConfigFile(DialogSettings(), d.File("x.xml"), &error));
    return ReadFile(d.File("x.xml"));
  }();
  struct Case {
    const char* name;
    std::function<void(const ScratchDir&)> make;  // lays out out.xml (and more)
    const char* problem;                          // "" when the save succeeds
    std::vector<std::pair<std::string, std::string>> after;  // path (in the dir): kind
  };
  const std::string written = "file:" + saved;
  // A save through links writes to the file at the end of the chain, with each relative link
  // resolved from its own folder, and the links themselves stay. The FIFO, device, socket, folder
  // and loop cases are refused and left as they were.
  const Case cases[] = {
      {"a regular file is replaced", [](const ScratchDir& d) { WriteFile(d.File("out.xml"), "old"); },
       "", {{"out.xml", written}}},
      {"a new file is created", [](const ScratchDir&) {}, "", {{"out.xml", written}}},
      {"a link: the file it points to is replaced, the link stays",
       [](const ScratchDir& d) {
         WriteFile(d.File("real.xml"), "old");
         ::symlink("real.xml", d.File("out.xml").c_str());
       },
       "", {{"out.xml", "link->real.xml"}, {"real.xml", written}}},
      {"a chain of relative links into another folder",
       [](const ScratchDir& d) {
         std::filesystem::create_directories(d.File("a/b"));
         WriteFile(d.File("a/b/real.xml"), "old");
         ::symlink("b/real.xml", d.File("a/hop").c_str());
         ::symlink("a/hop", d.File("out.xml").c_str());
       },
       "", {{"out.xml", "link->a/hop"}, {"a/hop", "link->b/real.xml"}, {"a/b/real.xml", written}}},
      {"a dangling link: its file is created",
       [](const ScratchDir& d) { ::symlink("new.xml", d.File("out.xml").c_str()); },
       "", {{"out.xml", "link->new.xml"}, {"new.xml", written}}},
      {"a FIFO", [](const ScratchDir& d) { ::mkfifo(d.File("out.xml").c_str(), 0600); },
       "it is a FIFO; it was not replaced", {{"out.xml", "fifo"}}},
      {"a character device",
       [](const ScratchDir& d) { ::mknod(d.File("out.xml").c_str(), S_IFCHR | 0600, makedev(1, 3)); },
       "it is a character device; it was not replaced", {{"out.xml", "chr:1,3"}}},
      {"a socket", [](const ScratchDir& d) { MakeSocket(d.File("out.xml")); },
       "it is a socket; it was not replaced", {{"out.xml", "socket"}}},
      {"a folder", [](const ScratchDir& d) { ::mkdir(d.File("out.xml").c_str(), 0700); },
       "it is a folder; it was not replaced", {{"out.xml", "dir"}}},
      {"a link to a FIFO",
       [](const ScratchDir& d) {
         ::mkfifo(d.File("pipe").c_str(), 0600);
         ::symlink("pipe", d.File("out.xml").c_str());
       },
       "/pipe is a FIFO; it was not replaced", {{"out.xml", "link->pipe"}, {"pipe", "fifo"}}},
      {"a loop of links",
       [](const ScratchDir& d) {
         ::symlink("loop", d.File("out.xml").c_str());
         ::symlink("out.xml", d.File("loop").c_str());
       },
       "too many levels of symbolic links; it was not replaced",
       {{"out.xml", "link->loop"}, {"loop", "link->out.xml"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    c.make(d);
    // Afterwards the folder holds what it held and what the case names:
    // no temporary file is left behind.
    std::set<std::string> expected;
    // The recursive iterator lists links as entries without following them, so the loop case
    // cannot recurse and the comparison covers the link files themselves.
    for (const auto& e : std::filesystem::recursive_directory_iterator(d.path()))
      expected.insert(e.path().string());
    for (const auto& [path, kind] : c.after) expected.insert(d.File(path));
    std::string error;
    const bool ok = CConfigFiles::WriteConfigFile(DialogSettings(), d.File("out.xml"), &error);
    // An empty problem text means the save must succeed; any other text means it must fail with
    // that text.
    EXPECT_EQ(ok, *c.problem == '\0') << error;
    if (!ok) {
      // rfind from position 0 matches only at the start, so the error must begin with the fixed
      // phrase and the path as passed, which is the link's path and not its target.
      EXPECT_EQ(error.rfind("cannot write the configuration file " + d.File("out.xml") + ": ", 0),
                0u) << error;
      EXPECT_NE(error.find(c.problem), std::string::npos) << error;
    }
    for (const auto& [path, kind] : c.after) EXPECT_EQ(Kind(d.File(path)), kind) << path;
    std::set<std::string> present;
    for (const auto& e : std::filesystem::recursive_directory_iterator(d.path()))
      present.insert(e.path().string());
    EXPECT_EQ(present, expected);
  }
}

TEST_F(SaveTest, DynamDomThroughALinkReplacesTheFileItPointsTo) {
  ScratchDir elsewhere;
  WriteFile(elsewhere.File("kept.xml"), "old");
  // An absolute link from the fixed file name into another scratch directory.
  ASSERT_EQ(::symlink(elsewhere.File("kept.xml").c_str(), kXmlFileName), 0);
  ASSERT_TRUE(rig.files.dynamDOM(DialogSettings())) << rig.files.LastWriteError();
  EXPECT_STREQ(rig.files.XmlFile(), kXmlFileName);
  EXPECT_EQ(Kind(kXmlFileName), "link->" + elsewhere.File("kept.xml"));
  EXPECT_NE(ReadFile(elsewhere.File("kept.xml")).find("<GPIO_MODE>0x5</GPIO_MODE>"),
            std::string::npos);
  // Only kept.xml is in that directory, so no temporary file is left beside the target.
  EXPECT_EQ(Entries(elsewhere.path()), std::vector<std::string>{"kept.xml"});

  // A FIFO in its place is refused, and the file name from before is kept.
  ASSERT_EQ(::unlink(kXmlFileName), 0);
  ASSERT_EQ(::mkfifo(kXmlFileName, 0600), 0);
  EXPECT_FALSE(rig.files.dynamDOM(DialogSettings()));
  // The message names the path as it was passed and states the kind of file found there.
  EXPECT_EQ(rig.files.LastWriteError(),
            "cannot write the configuration file QT70L5530_OTP.xml: it is a FIFO; it was not "
            "replaced");
  EXPECT_EQ(Kind(kXmlFileName), "fifo");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{kXmlFileName});
}

}  // namespace
}  // namespace qt70

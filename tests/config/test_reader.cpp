// The reader of the programming run: numbers, records, request flags,
// messages, and the files it rejects without touching the records.

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "config/file_util.h"
#include "config_rig.h"
#include "support/trace_capture.h"

namespace qt70 {
namespace {

using test::Bytes;
using test::ConfigDoc;
using test::ConfigRig;
using test::ScratchDir;
using test::WriteFile;

// Text of the error box parseDoc raises when a file cannot be opened or parsed. The missing-file,
// libxml-error and message tests all expect this exact text.
constexpr const char kParseFailed[] =
    "xml file not parsed successfully. Check the input .xml file name.";
// Warning shown with caption "Warning" and an exclamation icon. It appears once for each node
// inside a Config that is not a known field, so two comments give two boxes.
constexpr const char kUnknown[] = "Some unknown tags in the file. Please check";

// Every record and request flag, as bytes, to see that nothing changed.
std::string Snapshot(const COtpEngine& e) {
  // Collects the raw bytes of every record and the three validity flags. Two snapshots compare
  // equal only if no byte of these objects changed between them.
  std::string s;
  // Appends sizeof r bytes starting at the object's address, so each record's req count and its
  // whole xml buffer go in.
  auto add = [&](const auto& r) { s.append(reinterpret_cast<const char*>(&r), sizeof r); };
  // The comma operator chains the calls; each one appends in the same fixed order, which makes
  // snapshots comparable.
  add(e.m_recConfig0), add(e.m_recConfig3), add(e.m_recUsbAttributes), add(e.m_recUsbMaxPower);
  add(e.m_recUsbVendorId), add(e.m_recUsbProductId), add(e.m_recAddressValue);
  add(e.m_recManufacturerString), add(e.m_recProductString), add(e.m_recSerialNumberString);
  add(e.m_recLineCoding), add(e.m_recGpioDirection), add(e.m_recGpioIntMask);
  add(e.m_recGpioMode), add(e.m_recGpioSet), add(e.m_recPinPulldownEn), add(e.m_recPinPullupEn);
  add(e.m_recFlowControl), add(e.m_bXmlUsbValid), add(e.m_bXmlStringsValid), add(e.m_bXmlLineValid);
  return s;
}

// Each test gets its own scratch directory and rig. Members initialize in declaration order, so
// rig exists before e binds to its engine.
struct ReaderTest : ::testing::Test {
  ScratchDir dir;
  ConfigRig rig;
  COtpEngine& e = rig.engine;

  // Writes the text to in.xml, replacing any earlier content, and returns parseDoc's result: 1
  // when the file is accepted and 0 when it is rejected.
  int Parse(const std::string& xml) {
    std::string path = dir.File("in.xml");
    WriteFile(path, xml);
    return rig.files.parseDoc(path.c_str());
  }
};

// --- Numbers ------------------------------------------------------------------

struct NumberCase {
  const char* element;
  const char* text;
  unsigned expected;  // xml after the cut to the field's width
  // Expected m_bXmlUsbValid. It follows the number before the cut: USB_ATTRIBUTES 0x100 stores
  // 0x00 yet sets the flag, while 0x00 does not.
  int usbValid;
};

TEST_F(ReaderTest, NumbersFollowStrtoulBaseZeroThenTheFieldWidth) {
  // Values are read with strtoul base 0, then cut to the field's width. "0101" is octal 65, which
  // is 0x41. "08" reads only the leading 0. "-1" becomes the largest unsigned long, and 8 bits of
  // it give 0xFF. An overflowing number saturates, so its low 16 bits give 0xFFFF.
  const NumberCase cases[] = {
      {"OTP_CONFIG0", "0x41", 0x41, 0},
      {"OTP_CONFIG0", "65", 0x41, 0},
      {"OTP_CONFIG0", "0101", 0x41, 0},          // octal
      {"OTP_CONFIG0", "  \n\t0X41zz", 0x41, 0},  // leading space, stop at junk
      {"OTP_CONFIG0", "abc", 0, 0},              // no number
      {"OTP_CONFIG0", "", 0, 0},                 // no text at all
      {"OTP_CONFIG0", "08", 0, 0},               // octal stops at 8
      {"OTP_CONFIG0", "-1", 0xFF, 0},            // negated modulo 2^64, cut
      {"OTP_CONFIG3", "0x1234", 0x34, 0},
      {"GPIO_MODE", "0x1ff", 0xFF, 0},
      {"USB_VENDOR_ID", "0x11234", 0x1234, 1},
      {"USB_VENDOR_ID", "99999999999999999999999", 0xFFFF, 1},  // saturates
      {"USB_PRODUCT_ID", "0x10000", 0x0000, 1},                 // zero only after the cut
      {"USB_ATTRIBUTES", "0x00", 0x00, 0},
      {"USB_ATTRIBUTES", "0x80", 0x80, 1},
      {"USB_ATTRIBUTES", "0x100", 0x00, 1},
      {"USB_MAXPOWER", "0x32", 0x32, 1},
      {"USB_MAXPOWER", "0", 0, 0},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(std::string(c.element) + " '" + c.text + "'");
    // Repeated fields add to req, so without this reset req would read 2, 3 and so on across the
    // cases.
    e.reset_run_state();
    // ConfigDoc places the body inside a Config element; the second-Config record case relies on
    // this when it closes and reopens Config.
    std::string body = std::string("<") + c.element + ">" + c.text + "</" + c.element + ">";
    ASSERT_EQ(Parse(ConfigDoc(body)), 1);
    // The record behind a tag has a layout chosen by tag->type. The branches cast to mlc_16 or
    // mlc_gen, and read any other type as mlc_8.
    const mlc_tag* tag = e.find_tag(c.element);
    ASSERT_NE(tag, nullptr);
    unsigned req = 0, xml = 0;
    if (tag->type == TYPE_MLC16) {
      req = static_cast<mlc_16*>(tag->record)->req;
      xml = static_cast<mlc_16*>(tag->record)->xml;
    } else if (tag->type == TYPE_GEN) {
      req = static_cast<mlc_gen*>(tag->record)->req;
      xml = static_cast<mlc_gen*>(tag->record)->xml;
    } else {
      req = static_cast<mlc_8*>(tag->record)->req;
      xml = static_cast<mlc_8*>(tag->record)->xml;
    }
    // A number field counts as requested whenever its element appears, even when its text is "abc"
    // or empty and the value is 0.
    EXPECT_EQ(req, 1u);
    EXPECT_EQ(xml, c.expected);
    EXPECT_EQ(e.m_bXmlUsbValid, c.usbValid);
    EXPECT_EQ(e.m_bXmlStringsValid, 0);
    // Bad number text is silently read as 0; no number case raises a box.
    EXPECT_TRUE(rig.ui.boxes.empty());
  }
}

// --- Records of the list-shaped fields ------------------------------------------

struct RecordCase {
  const char* name;
  std::string body;
  // Runs against the engine after the document was accepted, checking the records the case's body
  // filled.
  std::function<void(const COtpEngine&)> check;
};

TEST_F(ReaderTest, ListFieldsFillTheirRecords) {
  // For strings, req counts the non-zero bytes plus one for the NUL, and the NUL lands at
  // xml[req-1]. For example, bytes 'A' at Index 0 and 'B' at Index 5 give req 3 and a NUL at
  // xml[2]. A byte of 0x100 counts because it is non-zero before the cut. A repeated element adds
  // its count: 2 plus 2 makes req 4, with the NUL at xml[3]. The 16-byte buffer holds 15
  // characters and the NUL.
  const RecordCase cases[] = {
      {"string AB padded with zeros",
       "<MANUFACTURER_STRING>" +
           Bytes({"0x41", "0x42", "0x00", "0x00", "0x00", "0x00", "0x00", "0x00", "0x00", "0x00",
                  "0x00", "0x00", "0x00", "0x00", "0x00", "0x00"}) +
           "</MANUFACTURER_STRING>",
       [](const COtpEngine& e) {
         EXPECT_STREQ(e.m_recManufacturerString.xml, "AB");
         EXPECT_EQ(e.m_recManufacturerString.req, 3u);
         EXPECT_EQ(e.m_bXmlStringsValid, 1);
       }},
      {"string of zero bytes only",
       "<PRODUCT_STRING>" + Bytes({"0x00", "0x00", "0x00"}) + "</PRODUCT_STRING>",
       [](const COtpEngine& e) {
         EXPECT_EQ(e.m_recProductString.req, 1u);
         EXPECT_EQ(e.m_recProductString.xml[0], 0);
         EXPECT_EQ(e.m_bXmlStringsValid, 0);
       }},
      {"string without children", "<PRODUCT_STRING/>",
       [](const COtpEngine& e) { EXPECT_EQ(e.m_recProductString.req, 1u); }},
      {"NUL goes after the count of characters, not after the highest Index",
       "<SERIAL_NUMBER_STRING><Byte Index=\"0\">0x41</Byte><Byte Index=\"5\">0x42</Byte>"
       "</SERIAL_NUMBER_STRING>",
       [](const COtpEngine& e) {
         const mlc_string& r = e.m_recSerialNumberString;
         EXPECT_EQ(r.req, 3u);
         EXPECT_EQ(r.xml[0], 'A');
         EXPECT_EQ(r.xml[2], 0);
         EXPECT_EQ(r.xml[5], 'B');
       }},
      {"a byte of 0x100 counts and stores 0; Index 010 is octal 8",
       "<MANUFACTURER_STRING><Byte Index=\"0\">65</Byte><Byte Index=\"010\">0x100</Byte>"
       "</MANUFACTURER_STRING>",
       [](const COtpEngine& e) {
         EXPECT_EQ(e.m_recManufacturerString.req, 3u);
         EXPECT_EQ(e.m_recManufacturerString.xml[8], 0);
         EXPECT_EQ(e.m_recManufacturerString.xml[0], 'A');
       }},
      {"15 characters fit with their NUL",
       "<MANUFACTURER_STRING>" +
           Bytes({"0x31", "0x32", "0x33", "0x34", "0x35", "0x36", "0x37", "0x38", "0x39", "0x41",
                  "0x42", "0x43", "0x44", "0x45", "0xe9", "0x00"}) +
           "</MANUFACTURER_STRING>",
       [](const COtpEngine& e) {
         EXPECT_EQ(e.m_recManufacturerString.req, 16u);
         EXPECT_EQ(std::string(e.m_recManufacturerString.xml, 16),
                   std::string("123456789ABCDE\xe9", 15) + '\0');
       }},
      {"a repeated string element adds to the first",
       "<PRODUCT_STRING><Byte Index=\"0\">0x41</Byte></PRODUCT_STRING>"
       "<PRODUCT_STRING><Byte Index=\"0\">0x42</Byte></PRODUCT_STRING>",
       [](const COtpEngine& e) {
         EXPECT_EQ(e.m_recProductString.req, 4u);
         EXPECT_EQ(e.m_recProductString.xml[0], 'B');
         EXPECT_EQ(e.m_recProductString.xml[3], 0);
       }},
      {"line coding of the writer's 9600 8N1",
       "<LINE_CODING>" + Bytes({"0x80", "0x25", "0x00", "0x00", "0x00", "0x00", "0x08"}) +
           "</LINE_CODING>",
       [](const COtpEngine& e) {
         // 9600 is 0x2580, stored low byte first in four bytes. Then come stop bits 0, parity 0
         // and 8 data bits, in USB CDC line-coding order.
         const uint8_t want[7] = {0x80, 0x25, 0, 0, 0, 0, 0x08};
         EXPECT_EQ(std::memcmp(e.m_recLineCoding.xml, want, 7), 0);
         EXPECT_EQ(e.m_recLineCoding.req, 7u);
         EXPECT_EQ(e.m_bXmlLineValid, 1);
       }},
      {"line coding of zeros is not requested",
       "<LINE_CODING>" + Bytes({"0", "0", "0", "0", "0", "0", "0"}) + "</LINE_CODING>",
       [](const COtpEngine& e) {
         // Unlike a string, whose zero bytes still leave req at 1, a line coding of all zeros is
         // not requested at all.
         EXPECT_EQ(e.m_recLineCoding.req, 0u);
         EXPECT_EQ(e.m_bXmlLineValid, 0);
       }},
      {"part of a line coding counts the bytes given",
       "<LINE_CODING><Byte Index=\"6\">0x07</Byte><Byte Index=\"5\">0</Byte></LINE_CODING>",
       [](const COtpEngine& e) {
         // Here req counts the Byte elements given, zero or not; their order by Index does not
         // matter.
         EXPECT_EQ(e.m_recLineCoding.req, 2u);
         EXPECT_EQ(e.m_recLineCoding.xml[6], 7);
       }},
      {"pairs are masked to 12 bits",
       "<ADDRESS_VALUE><Value Address=\"0x1C0D\">0x2FF</Value><Value Address=\"291\">0x1abc"
       "</Value></ADDRESS_VALUE>",
       [](const COtpEngine& e) {
         // Address and value are both masked to 12 bits. 0x1C0D gives 0xC0D, decimal 291 is 0x123,
         // and 0x1abc gives 0xABC.
         const mlc_av& av = e.m_recAddressValue;
         ASSERT_EQ(av.count, 2u);
         EXPECT_EQ(av.address[0], 0xC0D);
         EXPECT_EQ(av.value[0], 0x2FF);
         EXPECT_EQ(av.address[1], 0x123);
         EXPECT_EQ(av.value[1], 0xABC);
       }},
      {"148 pairs fit",
       [] {
         // Addresses 1 to 148 fill the pair list to its capacity, so the last address sits at
         // index 147.
         std::string s = "<ADDRESS_VALUE>";
         for (int i = 1; i <= 148; ++i)
           s += "<Value Address=\"" + std::to_string(i) + "\">" + std::to_string(i) + "</Value>";
         return s + "</ADDRESS_VALUE>";
       }(),
       [](const COtpEngine& e) {
         EXPECT_EQ(e.m_recAddressValue.count, 148u);
         EXPECT_EQ(e.m_recAddressValue.address[147], 148);
       }},
      {"empty ADDRESS_VALUE changes nothing", "<ADDRESS_VALUE/>",
       [](const COtpEngine& e) { EXPECT_EQ(e.m_recAddressValue.count, 0u); }},
      {"a second Config adds to the first; fields given twice count twice",
       "<GPIO_MODE>0x01</GPIO_MODE></Config><Config Version=\"1.0\"><GPIO_MODE>0x02</GPIO_MODE>",
       [](const COtpEngine& e) {
         // Each GPIO_MODE adds one to req, and the later value, 2, replaces the first.
         EXPECT_EQ(e.m_recGpioMode.req, 2u);
         EXPECT_EQ(e.m_recGpioMode.xml, 2);
       }},
      {"other children of Byte lists are skipped",
       "<LINE_CODING><!-- c --><Other>5</Other><Byte Index=\"0\">0x01</Byte>text</LINE_CODING>",
       [](const COtpEngine& e) { EXPECT_EQ(e.m_recLineCoding.req, 1u); }},
      {"entity references are replaced by their text", "<GPIO_SET>0x&#x31;&amp;</GPIO_SET>",
       [](const COtpEngine& e) { EXPECT_EQ(e.m_recGpioSet.xml, 1); }},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's engine and message boxes are shared by all cases, so each case starts from
    // cleared state.
    e.reset_run_state();
    rig.ui.Clear();
    ASSERT_EQ(Parse(ConfigDoc(c.body)), 1);
    c.check(e);
    // None of the accepted list-field cases raises a box.
    EXPECT_TRUE(rig.ui.boxes.empty());
  }
}

// --- Messages -------------------------------------------------------------------

struct MessageCase {
  const char* name;
  std::string xml;
  int result;
  // Boxes expected in call order, each with its text, caption and icon style.
  std::vector<test::MessageBoxCall> boxes;
};

TEST_F(ReaderTest, DocumentLevelOutcomesAndMessages) {
  const test::MessageBoxCall parseFailed{kParseFailed, "Error", MB_ICONERROR};
  const test::MessageBoxCall unknown{kUnknown, "Warning", MB_ICONEXCLAMATION};
  // Documents here are whole files, not wrapped in a Config. A root of only white space, or one
  // with no Config, is accepted with result 1. Unknown elements, comments and processing
  // instructions inside Config each warn but still return 1. A missing Version attribute is
  // reported as "(none)".
  const MessageCase cases[] = {
      {"not well-formed", "<Data><Config Version=\"1.0\"></Data>", 0, {parseFailed}},
      {"empty file", "", 0, {parseFailed}},
      {"wrong root (case-sensitive)",
       "<data><Config Version=\"1.0\"/></data>",
       0,
       {{"xml Document is of a wrong type; root node != Data", "Error", MB_ICONERROR}}},
      {"root with white space only", "<Data>\n\t\n</Data>", 1, {}},
      {"no Config", "<Data><Other/><!-- c --><?pi x?>text</Data>", 1, {}},
      {"unknown element inside Config",
       ConfigDoc("<usb_vendor_id>1</usb_vendor_id>"),
       1,
       {unknown}},
      {"one box per comment inside Config",
       ConfigDoc("<!-- a --><GPIO_SET>1</GPIO_SET><!-- b -->"),
       1,
       {unknown, unknown}},
      {"processing instruction named as a field inside Config",
       ConfigDoc("<?GPIO_MODE 5?>"),
       1,
       {unknown}},
      {"an element named text is passed over", ConfigDoc("<text>1</text>"), 1, {}},
      {"field elements outside Config are ignored",
       "<Data><USB_VENDOR_ID>1</USB_VENDOR_ID><Config Version=\"1.0\"/></Data>",
       1,
       {}},
      {"unsupported version",
       "<Data><Config Version=\"2.0\"><GPIO_MODE>1</GPIO_MODE></Config></Data>",
       0,
       {{"Unsupported file format version: 2.0. Exiting application", "Error", MB_ICONERROR}}},
      {"absent version",
       "<Data><Config Chip=\"QT70L5530IL16\"/></Data>",
       0,
       {{"Unsupported file format version: (none). Exiting application", "Error", MB_ICONERROR}}},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case keeps boxes and the exit request of the version cases from reaching
    // later cases.
    ConfigRig fresh;
    std::string path = dir.File("msg.xml");
    WriteFile(path, c.xml);
    EXPECT_EQ(fresh.files.parseDoc(path.c_str()), c.result);
    EXPECT_EQ(fresh.ui.boxes, c.boxes);
    // No case stores fields: the 2.0 file's GPIO_MODE is dropped, and a field outside Config is
    // ignored.
    EXPECT_EQ(fresh.engine.m_recGpioMode.req, 0u);
    EXPECT_EQ(fresh.engine.m_recUsbVendorId.req, 0u);
  }
}

// Covers a missing file, a directory, a FIFO with no writer and an empty path. Opening a FIFO for
// reading blocks until a writer appears, so a blocking open would hang this test.
TEST_F(ReaderTest, MissingFileDirectoryAndFifoFailWithoutWaiting) {
  std::string fifo = dir.File("fifo.xml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The empty std::string yields an empty C path.
  for (const std::string& path : {dir.File("absent.xml"), dir.path(), fifo, std::string()}) {
    SCOPED_TRACE(path);
    rig.ui.Clear();
    EXPECT_EQ(rig.files.parseDoc(path.c_str()), 0);
    EXPECT_EQ(rig.ui.BoxTexts(), std::vector<std::string>{kParseFailed});
  }
}

// The version comparison is exact: "1.0 " with a trailing space is refused, and the message quotes
// it as given. The snapshot shows that the first Config's GPIO_MODE is not kept either.
TEST_F(ReaderTest, UnsupportedVersionStopsReadingAndAsksToExit) {
  // A good Config, then a bad one, then another good one: nothing of the
  // file is kept, the third Config is not read, and the application must end.
  std::string xml =
      "<Data><Config Version=\"1.0\"><GPIO_MODE>1</GPIO_MODE></Config>"
      "<Config Version=\"1.0 \"><GPIO_SET>1</GPIO_SET></Config>"
      "<Config Version=\"1.0\"><USB_VENDOR_ID>hello</USB_VENDOR_ID></Config></Data>";
  std::string before = Snapshot(e);
  EXPECT_FALSE(rig.files.ExitRequested());
  EXPECT_EQ(Parse(xml), 0);
  EXPECT_TRUE(rig.files.ExitRequested());
  EXPECT_EQ(rig.ui.BoxTexts(),
            std::vector<std::string>{"Unsupported file format version: 1.0 . Exiting application"});
  EXPECT_EQ(Snapshot(e), before);
}

// --- Bounded input ------------------------------------------------------------------

std::string DoctypeMessage(const std::string& path, int line) {
  return path + ", line " + std::to_string(line) +
         ": the file has a document type declaration (DOCTYPE), which a configuration file "
         "never has. The file is rejected; nothing is programmed.";
}

TEST_F(ReaderTest, DocumentTypeDeclarationsAreRefusedWhereTheyStand) {
  std::string secret = dir.File("secret.txt");
  WriteFile(secret, "0x55");
  // Each case gets the path of a file whose text, 0x55, is a valid number. The snapshot comparison
  // shows that no record took any value. Unlike a bad version, a DOCTYPE does not ask the
  // application to exit.
  for (const test::DoctypeCase& c : test::DoctypeCases(secret)) {
    SCOPED_TRACE(c.name);
    rig.ui.Clear();
    std::string before = Snapshot(e);
    std::string path = dir.File("doctype.xml");
    WriteFile(path, c.xml);
    EXPECT_EQ(rig.files.parseDoc(path.c_str()), 0);
    EXPECT_EQ(rig.ui.boxes, (std::vector<test::MessageBoxCall>{
                                {DoctypeMessage(path, c.line), "Error", MB_ICONERROR}}));
    EXPECT_EQ(Snapshot(e), before);
    EXPECT_FALSE(rig.files.ExitRequested());
  }
}

TEST_F(ReaderTest, FilesOverOneMebibyteAreRefusedUnread) {
  const std::string path = dir.File("big.xml");
  // The limit in the message is kMaxConfigFileSize: a file of exactly 1048576 bytes is read, and
  // 1048577 is refused.
  const std::string limit = "a configuration file is at most 1048576 bytes (1 MiB)";
  struct Case {
    size_t size;
    std::string message;  // empty: read
  };
  const Case cases[] = {
      {cfg::kMaxConfigFileSize, ""},
      {cfg::kMaxConfigFileSize + 1,
       path + ": it is 1048577 bytes; " + limit + ". The file is rejected; nothing is programmed."},
      {2 * cfg::kMaxConfigFileSize,
       path + ": it is 2097152 bytes; " + limit + ". The file is rejected; nothing is programmed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    e.reset_run_state();
    rig.ui.Clear();
    // DocumentOfSize fills the requested size with a document that sets GPIO_SET once, so req 1
    // proves the file was read.
    WriteFile(path, test::DocumentOfSize(c.size));
    EXPECT_EQ(rig.files.parseDoc(path.c_str()), c.message.empty() ? 1 : 0);
    if (c.message.empty()) {
      EXPECT_TRUE(rig.ui.boxes.empty());
      EXPECT_EQ(e.m_recGpioSet.req, 1u);
    } else {
      EXPECT_EQ(rig.ui.BoxTexts(), std::vector<std::string>{c.message});
      EXPECT_EQ(e.m_recGpioSet.req, 0u);
    }
  }
}

// libxml2 gives a tree back after these errors; none of them is read.
TEST_F(ReaderTest, ErrorsThatLibxmlStillParsesRejectTheFile) {
  // The cases are an empty namespace binding for a prefix, a prefix never declared, and a
  // namespace URI holding a newline.
  const char* cases[] = {
      "<Data xmlns:p=\"\"><Config Version=\"1.0\"><GPIO_MODE>1</GPIO_MODE></Config></Data>",
      "<Data><Config Version=\"1.0\"><p:GPIO_MODE>1</p:GPIO_MODE></Config></Data>",
      "<Data xmlns:a=\"&#10;x\"><Config Version=\"1.0\"><GPIO_MODE>1</GPIO_MODE></Config></Data>",
  };
  for (const char* xml : cases) {
    SCOPED_TRACE(xml);
    rig.ui.Clear();
    std::string before = Snapshot(e);
    EXPECT_EQ(Parse(xml), 0);
    EXPECT_EQ(rig.ui.BoxTexts(), std::vector<std::string>{kParseFailed});
    EXPECT_EQ(Snapshot(e), before);
  }
}

// --- Texts of the file in messages --------------------------------------------------

bool HasControl(const std::string& text) {
  // Counts bytes below 0x20 and DEL as control characters. The cast keeps bytes of 0x80 and above,
  // which are negative when char is signed, from counting.
  return std::any_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

TEST_F(ReaderTest, FileTextsInMessagesHaveTheirControlCharactersEscaped) {
  struct Case {
    std::string xml;
    const char* part;  // of the one box
  };
  // Character references put newlines, tabs and carriage returns into attribute texts. The
  // messages must quote the texts with \n, \t and \r instead, and every one of these files is
  // rejected.
  const Case cases[] = {
      {"<Data><Config Version=\"1.0&#10;Status: Programmed&#9;\"/></Data>",
       "Unsupported file format version: 1.0\\nStatus: Programmed\\t. Exiting application"},
      {ConfigDoc("<PRODUCT_STRING><Byte Index=\"&#13;99\">1</Byte></PRODUCT_STRING>"),
       "Byte Index \"\\r99\" is outside 0-15"},
      {ConfigDoc("<LINE_CODING><Byte Index=\"7&#10;\">1</Byte></LINE_CODING>"),
       "Byte Index \"7\\n\" is outside 0-6"},
      {ConfigDoc("<ADDRESS_VALUE><Value Address=\"0&#10;Status\">1</Value></ADDRESS_VALUE>"),
       "Value Address \"0\\nStatus\" is 0x000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    // A fresh rig is needed because the version case requests exit.
    ConfigRig fresh;
    std::string path = dir.File("texts.xml");
    WriteFile(path, c.xml);
    EXPECT_EQ(fresh.files.parseDoc(path.c_str()), 0);
    ASSERT_EQ(fresh.ui.boxes.size(), 1u);
    EXPECT_NE(fresh.ui.boxes[0].text.find(c.part), std::string::npos) << fresh.ui.boxes[0].text;
    EXPECT_FALSE(HasControl(fresh.ui.boxes[0].text)) << fresh.ui.boxes[0].text;
  }
}

// Capture appends each line to the vector g_lines points at; the test sets g_lines before
// installing the sink.
std::vector<std::string>* g_lines = nullptr;
void Capture(const std::string& line) { g_lines->push_back(line); }

TEST_F(ReaderTest, LibxmlMessagesReachTheSinkEscaped) {
  std::vector<std::string> lines;
  g_lines = &lines;
  // The previous sink is kept and restored after both parses, so later tests keep their own sink.
  cfg::XmlMessageSink before = cfg::SetXmlMessageSink(Capture);
  // The file's name and the file's text, both in libxml2's messages.
  std::string named = dir.File("bad\n\x1b[2Jname.xml");
  // An unclosed document makes libxml2 report a parser error that names the file.
  WriteFile(named, "<Data><Config>");
  EXPECT_EQ(rig.files.parseDoc(named.c_str()), 0);
  std::string uri = dir.File("uri.xml");
  // libxml2's namespace error quotes the URI text, including its newline.
  WriteFile(uri, "<Data xmlns:a=\"&#10;Status: Programmed\"><Config Version=\"1.0\"/></Data>");
  EXPECT_EQ(rig.files.parseDoc(uri.c_str()), 0);
  cfg::SetXmlMessageSink(before);

  ASSERT_FALSE(lines.empty());
  std::string all;
  for (const std::string& line : lines) {
    EXPECT_FALSE(HasControl(line)) << line;
    all += line + "|";
  }
  EXPECT_NE(all.find(dir.path() + "/bad\\n\\e[2Jname.xml:1: parser error : "), std::string::npos)
      << all;
  EXPECT_NE(all.find(uri + ":1: namespace error : xmlns:a: '\\nStatus: Programmed' is not a valid URI"),
            std::string::npos)
      << all;
}

// --- Rejected files ---------------------------------------------------------------

struct RejectCase {
  const char* name;
  std::string body;
  const char* element;  // named in the message
  const char* problem;  // part of the message
};

// Builds count pairs with decimal addresses from first upward, each with value 1. For example,
// Pairs(0x300, 2) gives addresses 768 and 769.
std::string Pairs(int first, int count) {
  std::string s = "<ADDRESS_VALUE>";
  for (int i = first; i < first + count; ++i)
    s += "<Value Address=\"" + std::to_string(i) + "\">1</Value>";
  return s + "</ADDRESS_VALUE>";
}

// Gives count bytes of 0x41 with Index i % 16, so 16 bytes fill indexes 0-15 and leave no room for
// the NUL.
std::string NonZeroString(const char* element, int count) {
  std::string s = std::string("<") + element + ">";
  for (int i = 0; i < count; ++i) s += "<Byte Index=\"" + std::to_string(i % 16) + "\">0x41</Byte>";
  return s + "</" + element + ">";
}

TEST_F(ReaderTest, FilesBreakingTheRecordBoundsAreRejectedWithoutChange) {
  // Index "0x10000000F" would be 15 if cut to 32 bits, but it is refused, as is -1. String limits
  // apply across repeated elements: 15 characters (req 16) plus an empty element (1) makes 17, and
  // 10 plus 5 characters make 11 plus 6. Line-coding bytes over two elements (4 plus 4) and pairs
  // (100 plus 49) also add up. Address 0x1FFF is refused once masked to 0xFFF, and an empty
  // Address reads as 0x000.
  const RejectCase cases[] = {
      {"string Index 16", "<PRODUCT_STRING><Byte Index=\"16\">0x41</Byte></PRODUCT_STRING>",
       "PRODUCT_STRING", "Index \"16\" is outside 0-15"},
      {"string Index -1 (huge after strtoul)",
       "<PRODUCT_STRING><Byte Index=\"-1\">0x00</Byte></PRODUCT_STRING>", "PRODUCT_STRING",
       "Index \"-1\" is outside 0-15"},
      {"string Index that only fits after a cut",
       "<PRODUCT_STRING><Byte Index=\"0x10000000F\">0x41</Byte></PRODUCT_STRING>", "PRODUCT_STRING",
       "outside 0-15"},
      {"16 non-zero string bytes", NonZeroString("SERIAL_NUMBER_STRING", 16),
       "SERIAL_NUMBER_STRING", "terminating NUL"},
      {"string given again after 15 characters",
       NonZeroString("MANUFACTURER_STRING", 15) + "<MANUFACTURER_STRING/>", "MANUFACTURER_STRING",
       "terminating NUL"},
      {"string growing past 15 over repeated elements",
       NonZeroString("MANUFACTURER_STRING", 10) + NonZeroString("MANUFACTURER_STRING", 5),
       "MANUFACTURER_STRING", "terminating NUL"},
      {"string Byte without Index", "<MANUFACTURER_STRING><Byte>0x41</Byte></MANUFACTURER_STRING>",
       "MANUFACTURER_STRING", "no Index"},
      {"line coding Index 7", "<LINE_CODING><Byte Index=\"7\">1</Byte></LINE_CODING>",
       "LINE_CODING", "Index \"7\" is outside 0-6"},
      {"8 line-coding bytes in one element",
       "<LINE_CODING>" + Bytes({"1", "1", "1", "1", "1", "1", "1"}) +
           "<Byte Index=\"0\">1</Byte></LINE_CODING>",
       "LINE_CODING", "more than 7"},
      {"line-coding bytes over two elements",
       "<LINE_CODING>" + Bytes({"0", "0", "0", "0"}) + "</LINE_CODING><LINE_CODING>" +
           Bytes({"1", "1", "1", "1"}) + "</LINE_CODING>",
       "LINE_CODING", "more than 7"},
      {"line-coding Byte without Index", "<LINE_CODING><Byte>1</Byte></LINE_CODING>", "LINE_CODING",
       "no Index"},
      {"149 pairs", Pairs(1, 149), "ADDRESS_VALUE", "more than 148"},
      {"pairs over two elements", Pairs(1, 100) + Pairs(200, 49), "ADDRESS_VALUE", "more than 148"},
      {"pair address 0x000", "<ADDRESS_VALUE><Value Address=\"0x000\">1</Value></ADDRESS_VALUE>",
       "ADDRESS_VALUE", "0x000"},
      {"pair address 0xFFF after masking",
       "<ADDRESS_VALUE><Value Address=\"0x1FFF\">1</Value></ADDRESS_VALUE>", "ADDRESS_VALUE",
       "0xFFF"},
      {"pair address of no number", "<ADDRESS_VALUE><Value Address=\"\">1</Value></ADDRESS_VALUE>",
       "ADDRESS_VALUE", "0x000"},
      {"Value without Address", "<ADDRESS_VALUE><Value>1</Value></ADDRESS_VALUE>", "ADDRESS_VALUE",
       "no Address"},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Records hold a request from an earlier file; the rejected file keeps it.
    e.reset_run_state();
    // The earlier file sets GPIO_MODE, USB_MAXPOWER and a two-character product string, which
    // raise the USB and strings flags, plus pairs at 0x300 and 0x301.
    ASSERT_EQ(Parse(ConfigDoc("<GPIO_MODE>0x5</GPIO_MODE><USB_MAXPOWER>0x32</USB_MAXPOWER>" +
                              NonZeroString("PRODUCT_STRING", 2) + Pairs(0x300, 2))),
              1);
    std::string before = Snapshot(e);
    rig.ui.Clear();
    // Fields before and after the bad one would be stored if it were accepted.
    EXPECT_EQ(Parse(ConfigDoc("<GPIO_SET>1</GPIO_SET><USB_VENDOR_ID>0x1234</USB_VENDOR_ID>" +
                              c.body + "<GPIO_DIRECTION>1</GPIO_DIRECTION>")),
              0);
    ASSERT_EQ(rig.ui.boxes.size(), 1u);
    const test::MessageBoxCall& box = rig.ui.boxes[0];
    EXPECT_EQ(box.caption, "Error");
    EXPECT_EQ(box.style, MB_ICONERROR);
    // rfind with position 0 returns 0 only when the message starts with the element's name.
    EXPECT_EQ(box.text.rfind(c.element, 0), 0u) << box.text;
    EXPECT_NE(box.text.find(c.problem), std::string::npos) << box.text;
    EXPECT_NE(box.text.find("line "), std::string::npos) << box.text;
    EXPECT_EQ(Snapshot(e), before);
    // A bounds error leaves the application running, unlike an unsupported version.
    EXPECT_FALSE(rig.files.ExitRequested());
  }
}

TEST_F(ReaderTest, ZeroStringBytesPastFifteenCharactersAreHarmless) {
  // Inserting at 16, just after the 16-character opening tag, puts the zero Byte at Index 15
  // first, followed by 15 characters. The zero does not count, so req stays at 16.
  ASSERT_EQ(Parse(ConfigDoc(
                NonZeroString("PRODUCT_STRING", 15).insert(16, "<Byte Index=\"15\">0</Byte>"))),
            1);
  EXPECT_EQ(e.m_recProductString.req, 16u);
  EXPECT_EQ(e.m_recProductString.xml[15], 0);
}

// --- Trace ------------------------------------------------------------------------

TEST_F(ReaderTest, TraceLinesArePrintedAboveLevelTwo) {
  // The body holds one field of each trace kind: u8, u16, gen, string, line and av.
  std::string body =
      "<OTP_CONFIG3>3</OTP_CONFIG3><USB_VENDOR_ID>1</USB_VENDOR_ID>"
      "<GPIO_MODE>2</GPIO_MODE>"
      "<MANUFACTURER_STRING>" +
      Bytes({"0x41", "0"}) +
      "</MANUFACTURER_STRING>"
      "<LINE_CODING>" +
      Bytes({"0x80"}) +
      "</LINE_CODING>"
      "<ADDRESS_VALUE><Value Address=\"0x1C0D\">0x2FF</Value></ADDRESS_VALUE>";
  {
    // The quiet capture's block ends before the loud one starts, so the two captures never
    // overlap.
    test::TraceCapture quiet(2);
    ASSERT_EQ(Parse(ConfigDoc(body)), 1);
    EXPECT_EQ(quiet.Text(), "");
  }
  // Without this reset, the second parse would add its counts to the first's.
  e.reset_run_state();
  test::TraceCapture loud(3);
  ASSERT_EQ(Parse(ConfigDoc(body)), 1);
  // A string's zero byte is traced as skipped. The av line gives the masked pair in decimal: 0xC0D
  // is 3085 and 0x2FF is 767.
  EXPECT_EQ(loud.Text(),
            "u8     OTP_CONFIG3 003\n"
            "u16    USB_VENDOR_ID 00c\n"
            "gen    GPIO_MODE 000\n"
            "string MANUFACTURER_STRING 012\n"
            "         0 65\n"
            "         skipping null character at 1\n"
            "line   LINE_CODING 005\n"
            "         0 128\n"
            "av     ADDRESS_VALUE\n"
            "         3085 767\n");
}

}  // namespace
}  // namespace qt70

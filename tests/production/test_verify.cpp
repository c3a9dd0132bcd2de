// Verification of a chip against a configuration: chips programmed by real
// runs on the emulated chip (also on top of earlier content, so that fields
// end up overridden, left alone or in conflict), hand-made images for each
// kind of difference, the lock bit, the exit status, the table and JSON.

#include "production/verify.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "../engine/prog_helpers.h"
#include "support/trace_capture.h"

namespace qt70::prod {
namespace {

using test::ExampleFile;
using test::RecordingOperator;
using test::RecordingRegs;
using test::RunBench;
using test::TempDir;
using test::TraceCapture;
using Result = COtpEngine::RunResult;
using Image = std::array<uint8_t, kOtpSize>;

std::string Config(const std::string& fields) {
  return "<?xml version=\"1.0\"?>\n<Data><Config Version=\"1.0\">" + fields + "</Config></Data>\n";
}

std::string Element(const std::string& name, const std::string& text) {
  return "<" + name + ">" + text + "</" + name + ">";
}

// A string element as the writer saves it: 16 bytes, zero padded.
std::string StringElement(const std::string& name, std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < 16; ++i) {
    char value[8];
    std::snprintf(value, sizeof value, "0x%02x",
                  i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    bytes += "<Byte Index=\"" + std::to_string(i) + "\">" + value + "</Byte>";
  }
  return Element(name, bytes);
}

std::string PairsElement(std::initializer_list<std::pair<unsigned, unsigned>> pairs) {
  std::string values;
  for (auto [address, value] : pairs)
    values += "<Value Address=\"" + std::to_string(address) + "\">" + std::to_string(value) +
              "</Value>";
  return Element("ADDRESS_VALUE", values);
}

// Stores one address/value pair in pair slot `slot` of an image.
void PutPair(Image& image, unsigned slot, unsigned reg, unsigned value) {
  const unsigned at = kPairAreaStart + 3 * slot;
  image[at] = reg & 0xFF;
  image[at + 1] = static_cast<uint8_t>((value & 0x0F) << 4 | (reg >> 8 & 0x0F));
  image[at + 2] = static_cast<uint8_t>(value >> 4);
}

// The first free pair slot of an image.
unsigned FreeSlot(const Image& image) {
  unsigned slot = 0;
  while (slot < kMaxPairs) {
    const unsigned at = kPairAreaStart + 3 * slot;
    const unsigned reg = image[at] | (image[at + 1] & 0x0F) << 8;
    if (reg == 0x000 || reg == 0xFFF) break;
    ++slot;
  }
  return slot;
}

void AppendPairs(Image& image, std::initializer_list<std::pair<unsigned, unsigned>> pairs) {
  unsigned slot = FreeSlot(image);
  for (auto [reg, value] : pairs) PutPair(image, slot++, reg, value);
}

Image BlankImage() {
  Image image{};
  for (unsigned a = 0x100; a < kOtpSize; ++a) image[a] = 0xFF;
  return image;
}

struct VerifyTest : ::testing::Test {
  RunBench b;
  TempDir dir;
  TraceCapture trace{0};  // conflict lines of the runs stay out of the test output

  // The 512 bytes as a plain read of the chip gives them.
  Image ReadChip() {
    Image image{};
    for (unsigned a = 0; a < kOtpSize; ++a) image[a] = b.link.ReadOTPReg(static_cast<uint16_t>(a));
    return image;
  }
  // Sets a byte in both banks, as an earlier run would have burnt it.
  void Burn(unsigned address, uint8_t value) {
    b.chip->SetOtp(address, value);
    b.chip->SetOtp(address | kOtpBankOffset, value);
  }
  // A chip whose earlier run was cut before its lock bit.
  void Unlock() { Burn(kOtpConfig3, b.chip->Otp(kOtpConfig3) & ~kLockBit); }

  std::string File(const std::string& name, const std::string& fields) {
    return dir.Write(name, Config(fields));
  }

  // Verifies as the verify verb does: a fresh engine, the file parsed into
  // it, one image. Every request the engine could make is recorded.
  VerifyReport Verify(const std::string& file, const Image& image, VerifyOptions options = {}) {
    Checker checker{b.link, ui};
    EXPECT_TRUE(LoadVerifyRequest(checker.engine, checker.files, file.c_str())) << file;
    VerifyReport report = VerifyImage(checker.engine, image, options);
    EXPECT_EQ(checker.regs.requests, 0u) << "verification sent a request to the chip";
    return report;
  }

  static const VerifyRow* Row(const VerifyReport& report, std::string_view field) {
    for (const VerifyRow& row : report.rows)
      if (row.field == field) return &row;
    return nullptr;
  }

  static std::vector<std::string> NotMatching(const VerifyReport& report) {
    std::vector<std::string> fields;
    for (const VerifyRow& row : report.rows)
      if (row.outcome != VerifyOutcome::Match) fields.push_back(row.field);
    return fields;
  }

  RecordingOperator ui;

  // An engine with the real configuration reader on the chip's port.
  struct Checker {
    Checker(IRegisterAccess& link, RecordingOperator& op) : regs(link), ui(op) {}
    RecordingRegs regs;
    RecordingOperator& ui;
    COtpEngine engine{regs, ui, files};
    CConfigFiles files{engine, ui};
  };
};

TEST_F(VerifyTest, ChipProgrammedFromTheExampleMatchesEveryRequestedField) {
  ASSERT_EQ(b.Program(ExampleFile()), Result::Success);
  const Image image = ReadChip();
  b.chip->ResetCounters();
  const VerifyReport report = Verify(ExampleFile(), image);
  EXPECT_EQ(b.chip->TotalRequests(), 0u);

  std::vector<std::string> fields;
  for (const VerifyRow& row : report.rows) fields.push_back(row.field);
  EXPECT_EQ(fields, (std::vector<std::string>{
                        "OTP_CONFIG0", "OTP_CONFIG3", "USB_VENDOR_ID", "USB_PRODUCT_ID",
                        "USB_ATTRIBUTES", "USB_MAXPOWER", "MANUFACTURER_STRING", "PRODUCT_STRING",
                        "SERIAL_NUMBER_STRING", "LINE_CODING", "GPIO_DIRECTION", "GPIO_INT_MASK",
                        "GPIO_MODE", "GPIO_SET", "PIN_PULLDOWN_EN", "PIN_PULLUP_EN", "FLOW_CONTROL",
                        "USB valid flag", "strings valid flag", "line coding valid flag",
                        "lock bit"}));
  EXPECT_EQ(NotMatching(report), std::vector<std::string>{});
  EXPECT_EQ(report.differing, 0u);
  EXPECT_TRUE(report.locked);
  EXPECT_EQ(VerifyExitStatus(report), kVerifyExitMatches);
  EXPECT_EQ(VerifyVerdict(report, "example.xml"), "chip matches example.xml");
  EXPECT_EQ(Row(report, "USB_VENDOR_ID")->chip, "0x2F4A");
  EXPECT_EQ(Row(report, "PRODUCT_STRING")->chip, "\"QT70L5530 UART\"");
  EXPECT_EQ(Row(report, "LINE_CODING")->chip, "115200 bit/s, format 0, parity 0, 8 data bits");
  EXPECT_EQ(Row(report, "GPIO_MODE")->chip, "0x0F (pairs)");

  // After a run the run's own engine holds the request: no second parse.
  const VerifyReport again = VerifyImage(b.engine, image);
  EXPECT_TRUE(again.Passed());
  EXPECT_EQ(again.rows.size(), report.rows.size());
}

TEST_F(VerifyTest, UnlockedChipFailsUnlessAccepted) {
  ASSERT_EQ(b.Program(ExampleFile()), Result::Success);
  Image image = ReadChip();
  image[kOtpConfig3] &= ~kLockBit;

  const VerifyReport strict = Verify(ExampleFile(), image);
  EXPECT_EQ(NotMatching(strict), std::vector<std::string>{"lock bit"});
  EXPECT_EQ(strict.differing, 0u);  // no field differs; the lock is judged apart
  EXPECT_EQ(Row(strict, "lock bit")->chip, "unlocked");
  EXPECT_EQ(Row(strict, "lock bit")->outcome, VerifyOutcome::Differs);
  EXPECT_EQ(VerifyExitStatus(strict), kVerifyExitDiffers);
  EXPECT_EQ(VerifyVerdict(strict, "c.xml"), "chip matches c.xml; the chip is not locked");

  const VerifyReport lenient = Verify(ExampleFile(), image, {.unlockedOk = true});
  EXPECT_EQ(NotMatching(lenient), std::vector<std::string>{});
  EXPECT_EQ(Row(lenient, "lock bit")->requested, "any");
  EXPECT_EQ(VerifyExitStatus(lenient), kVerifyExitMatches);
  EXPECT_EQ(VerifyVerdict(lenient, "c.xml"), "chip matches c.xml");

  // Accepting an unlocked chip accepts nothing else.
  image[0x011] = 0x33;
  const VerifyReport differs = Verify(ExampleFile(), image, {.unlockedOk = true});
  EXPECT_EQ(VerifyExitStatus(differs), kVerifyExitDiffers);
}

TEST_F(VerifyTest, BlankChipDiffersInEveryRequestedField) {
  const VerifyReport report = Verify(ExampleFile(), BlankImage());
  // 17 fields and 3 valid flags; the register fields read 0 without pairs.
  EXPECT_EQ(report.differing, 20u);
  EXPECT_EQ(NotMatching(report).size(), 21u);
  EXPECT_EQ(Row(report, "FLOW_CONTROL")->chip, "0x00 (no pair)");
  EXPECT_EQ(Row(report, "MANUFACTURER_STRING")->chip, "\"\"");
  EXPECT_EQ(VerifyVerdict(report, "x.xml"),
            "chip differs from x.xml in 20 field(s); the chip is not locked");
  EXPECT_EQ(VerifyExitStatus(report), kVerifyExitDiffers);
}

// Each case changes the image of a chip programmed from the example file;
// the rule they share: exactly the named row comes out as given, every
// other row matches.
TEST_F(VerifyTest, EachKindOfDifferenceOnAProgrammedChip) {
  ASSERT_EQ(b.Program(ExampleFile()), Result::Success);
  const Image programmed = ReadChip();

  struct Case {
    const char* name;
    void (*change)(Image&);
    const char* field;
    VerifyOutcome outcome;
    const char* chip;
  };
  using O = VerifyOutcome;
  const Case cases[] = {
      {"8-bit field", [](Image& i) { i[0x011] = 0x33; }, "USB_MAXPOWER", O::Differs, "0x33"},
      {"16-bit field, high byte", [](Image& i) { i[0x00D] = 0x3F; }, "USB_VENDOR_ID", O::Differs,
       "0x3F4A"},
      {"string character", [](Image& i) { i[0x013] = 'E'; }, "MANUFACTURER_STRING", O::Differs,
       "\"KElm\""},
      {"string longer on the chip", [](Image& i) { i[0x016] = 's'; }, "MANUFACTURER_STRING",
       O::Differs, "\"Kelms\""},
      {"string of 16 characters without a NUL",
       [](Image& i) {
         for (unsigned a = 0x032; a <= 0x041; ++a) i[a] = 'Z';
       },
       "SERIAL_NUMBER_STRING", O::Differs, "\"ZZZZZZZZZZZZZZZZ\""},
      {"line coding data bits", [](Image& i) { i[0x00B] = 7; }, "LINE_CODING", O::Differs,
       "115200 bit/s, format 0, parity 0, 7 data bits"},
      {"valid flag clear", [](Image& i) { i[0x004] = 0x05; }, "strings valid flag", O::Differs,
       "clear"},
      {"configuration byte lacks a requested bit", [](Image& i) { i[0x003] = 0x40; },
       "OTP_CONFIG3", O::Differs, "0x00"},
      {"configuration byte holds a bit the request lacks", [](Image& i) { i[0x003] = 0x4C; },
       "OTP_CONFIG3", O::Conflict, "0x0C"},
      {"configuration byte 0 lacks its bit", [](Image& i) { i[0x000] = 0xFD; }, "OTP_CONFIG0",
       O::Differs, "0x00"},
      {"later pair for a register field wins", [](Image& i) { AppendPairs(i, {{0xC0C, 0x1F}}); },
       "GPIO_MODE", O::Differs, "0x1F (pairs)"},
      {"register field values are 12 bits", [](Image& i) { AppendPairs(i, {{0xC0D, 0x103}}); },
       "GPIO_DIRECTION", O::Differs, "0x103 (pairs)"},
      {"pair overrides an 8-bit field", [](Image& i) { AppendPairs(i, {{0x22C, 0x64}}); },
       "USB_MAXPOWER", O::Differs, "0x64 (pairs)"},
      {"pairs override a string",
       [](Image& i) { AppendPairs(i, {{0x22D, 'K'}, {0x22E, 'e'}, {0x22F, 'l'}, {0x230, 't'}, {0x231, 0}}); },
       "MANUFACTURER_STRING", O::Differs, "\"Kelt\" (pairs)"},
      {"pairs override the line coding, whole 12-bit items",
       [](Image& i) {
         AppendPairs(i, {{0x220, 0x00}, {0x221, 0xC2}, {0x222, 0x01}, {0x223, 0x00}, {0x224, 0},
                         {0x225, 0}, {0x226, 0x108}});
       },
       "LINE_CODING", O::Differs, "115200 bit/s, format 0, parity 0, 264 data bits (pairs)"},
      // No difference: the rule holds with nothing left over.
      {"configuration bits outside the masks",
       [](Image& i) {
         i[0x000] = 0xFF;
         i[0x003] = 0xF8;
       },
       "OTP_CONFIG3", O::Match, "0x08"},
      {"bytes after the string's NUL", [](Image& i) { i[0x018] = 'X'; }, "MANUFACTURER_STRING",
       O::Match, "\"Kelm\""},
      {"pair override with the requested value", [](Image& i) { AppendPairs(i, {{0x22C, 0x32}}); },
       "USB_MAXPOWER", O::Match, "0x32 (pairs)"},
      {"16-bit override from two consecutive pairs",
       [](Image& i) { AppendPairs(i, {{0x227, 0x4A}, {0x228, 0x2F}}); }, "USB_VENDOR_ID", O::Match,
       "0x2F4A (pairs)"},
      {"a pair for the high byte alone leaves the primary copy, as the readback shows it",
       [](Image& i) { AppendPairs(i, {{0x228, 0x11}}); }, "USB_VENDOR_ID", O::Match, "0x2F4A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = programmed;
    c.change(image);
    const VerifyReport report = Verify(ExampleFile(), image);
    const VerifyRow* row = Row(report, c.field);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->outcome, c.outcome);
    EXPECT_EQ(row->chip, c.chip);
    const bool differs = c.outcome != O::Match;
    EXPECT_EQ(NotMatching(report),
              differs ? std::vector<std::string>{c.field} : std::vector<std::string>{});
    EXPECT_EQ(report.differing, differs ? 1u : 0u);
    EXPECT_EQ(VerifyExitStatus(report), differs ? kVerifyExitDiffers : kVerifyExitMatches);
    EXPECT_EQ(row->conflictBits, c.outcome == O::Conflict ? 0x04 : 0);
  }
}

// Programming on top of earlier content: a field that cannot take its value
// in place goes to pairs and verifies through them; a field that the run
// leaves as the chip holds it shows up, as programming cannot mend it.
TEST_F(VerifyTest, RunsOnEarlierContentVerifyThroughOverridesAndShowWhatTheyLeave) {
  ASSERT_EQ(b.Program(ExampleFile()), Result::Success);
  Unlock();

  // 0x2F4A to 0x1234 and "Kelm" to "Acme" cannot be written in place.
  const std::string second = File("second.xml", Element("USB_VENDOR_ID", "0x1234") +
                                                     StringElement("MANUFACTURER_STRING", "Acme"));
  ASSERT_EQ(b.Program(second), Result::Success);
  Image image = ReadChip();
  VerifyReport report = Verify(second, image);
  EXPECT_EQ(NotMatching(report), std::vector<std::string>{});
  EXPECT_EQ(Row(report, "USB_VENDOR_ID")->chip, "0x1234 (pairs)");
  EXPECT_EQ(Row(report, "USB_VENDOR_ID")->source, ChipSource::Pairs);
  EXPECT_EQ(Row(report, "MANUFACTURER_STRING")->chip, "\"Acme\" (pairs)");

  // The first file no longer describes the chip: its vendor and manufacturer
  // are overridden, everything else it asked for stands.
  report = Verify(ExampleFile(), image);
  EXPECT_EQ(NotMatching(report), (std::vector<std::string>{"USB_VENDOR_ID", "MANUFACTURER_STRING"}));
  EXPECT_EQ(Row(report, "USB_VENDOR_ID")->requested, "0x2F4A");

  // Asking for the primary copy again changes nothing: the run skips a
  // value equal to the primary copy, so the stored pairs keep their effect.
  Unlock();
  const std::string third = File("third.xml", Element("USB_VENDOR_ID", "0x2F4A"));
  ASSERT_EQ(b.Program(third), Result::Success);
  report = Verify(third, ReadChip());
  EXPECT_EQ(NotMatching(report), std::vector<std::string>{"USB_VENDOR_ID"});
  EXPECT_EQ(Row(report, "USB_VENDOR_ID")->chip, "0x1234 (pairs)");

  // A register field asked to be 0 is never written, so its pair stands;
  // on a chip with no pair for it, 0 is what it reads.
  Unlock();
  const std::string zero = File("zero.xml", Element("GPIO_MODE", "0") + Element("GPIO_SET", "0"));
  ASSERT_EQ(b.Program(zero), Result::Success);
  report = Verify(zero, ReadChip());
  EXPECT_EQ(NotMatching(report), (std::vector<std::string>{"GPIO_MODE", "GPIO_SET"}));
  EXPECT_EQ(Row(report, "GPIO_MODE")->chip, "0x0F (pairs)");
  report = Verify(zero, BlankImage());
  EXPECT_EQ(Row(report, "GPIO_MODE")->chip, "0x00 (no pair)");
  EXPECT_EQ(NotMatching(report), std::vector<std::string>{"lock bit"});
}

TEST_F(VerifyTest, ConflictLeftByARunIsReported) {
  Burn(kOtpConfig3, 0x0C);  // VBUS sense and a clock code from an earlier, unlocked run
  ASSERT_EQ(b.Program(ExampleFile()), Result::Success);  // the run leaves the conflict alone
  const VerifyReport report = Verify(ExampleFile(), ReadChip());
  EXPECT_EQ(NotMatching(report), std::vector<std::string>{"OTP_CONFIG3"});
  const VerifyRow* row = Row(report, "OTP_CONFIG3");
  EXPECT_EQ(row->outcome, VerifyOutcome::Conflict);
  EXPECT_EQ(row->chip, "0x0C");
  EXPECT_EQ(row->requested, "0x08");
  EXPECT_EQ(row->conflictBits, 0x04);
  EXPECT_EQ(VerifyVerdict(report, "e.xml"), "chip differs from e.xml in 1 field(s)");
  EXPECT_EQ(VerifyExitStatus(report), kVerifyExitDiffers);
}

// Which rows a file gets: the fields it requests as the reader fills the
// records, and the valid flag of each group it asks to set.
TEST_F(VerifyTest, RowsFollowWhatTheFileRequests) {
  struct Case {
    const char* name;
    std::string fields;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"nothing", "", {"lock bit"}},
      {"a zero USB value is requested but sets no group",
       Element("USB_ATTRIBUTES", "0x00"), {"USB_ATTRIBUTES", "lock bit"}},
      {"an empty string alone requests no string group",
       StringElement("PRODUCT_STRING", ""), {"lock bit"}},
      {"an empty string beside another one is requested",
       StringElement("PRODUCT_STRING", "") + StringElement("SERIAL_NUMBER_STRING", "1"),
       {"PRODUCT_STRING", "SERIAL_NUMBER_STRING", "strings valid flag", "lock bit"}},
      {"an all-zero line coding is not requested",
       Element("LINE_CODING", "<Byte Index=\"0\">0</Byte><Byte Index=\"6\">0</Byte>"),
       {"lock bit"}},
      {"a register field asked to be 0", Element("GPIO_MODE", "0"), {"GPIO_MODE", "lock bit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VerifyReport report = Verify(File("rows.xml", c.fields), BlankImage());
    std::vector<std::string> rows;
    for (const VerifyRow& row : report.rows) rows.push_back(row.field);
    EXPECT_EQ(rows, c.rows);
  }
}

TEST_F(VerifyTest, ConfigurationBytesCompareInTheirMasksOnly) {
  // The file asks for bits the fields do not hold; the chip holds others.
  const std::string file =
      File("masks.xml", Element("OTP_CONFIG0", "0xFF") + Element("OTP_CONFIG3", "0xF9"));
  Image image = BlankImage();
  image[kOtpConfig0] = 0x03;
  image[kOtpConfig3] = 0x79;  // 0x09 in the field, the lock and two bits outside it
  VerifyReport report = Verify(file, image);
  EXPECT_EQ(NotMatching(report), std::vector<std::string>{});
  EXPECT_EQ(Row(report, "OTP_CONFIG0")->requested, "0x02");
  EXPECT_EQ(Row(report, "OTP_CONFIG3")->chip, "0x09");

  image[kOtpConfig3] = 0x4B;  // clock code 3 where the file asks for 1: bit 1 is held
  report = Verify(file, image);
  EXPECT_EQ(NotMatching(report), std::vector<std::string>{"OTP_CONFIG3"});
  EXPECT_EQ(Row(report, "OTP_CONFIG3")->outcome, VerifyOutcome::Conflict);
  EXPECT_EQ(Row(report, "OTP_CONFIG3")->conflictBits, 0x02);
}

TEST_F(VerifyTest, RequestedPairsCompareByRegisterLastValueWinning) {
  // 0x300 is asked twice: the later value is the one the file asks for and
  // the one the chip ends up using.
  const std::string file =
      File("pairs.xml", PairsElement({{0x300, 0x11}, {0x301, 0x5}, {0x300, 0x22}}));
  ASSERT_EQ(b.Program(file), Result::Success);
  Image image = ReadChip();
  VerifyReport report = Verify(file, image);
  EXPECT_EQ(NotMatching(report), std::vector<std::string>{});
  ASSERT_EQ(report.rows.size(), 3u);  // two registers and the lock
  EXPECT_EQ(report.rows[0].field, "ADDRESS_VALUE[0x300]");
  EXPECT_EQ(report.rows[0].kind, VerifyRowKind::Pair);
  EXPECT_EQ(report.rows[0].chip, "0x22");
  EXPECT_EQ(report.rows[1].field, "ADDRESS_VALUE[0x301]");

  // A register the chip has no pair for, and one whose last pair differs.
  const std::string other = File("other.xml", PairsElement({{0x302, 0x1}, {0x300, 0x11}}));
  report = Verify(other, image);
  EXPECT_EQ(NotMatching(report),
            (std::vector<std::string>{"ADDRESS_VALUE[0x302]", "ADDRESS_VALUE[0x300]"}));
  EXPECT_EQ(Row(report, "ADDRESS_VALUE[0x302]")->chip, "none");
  EXPECT_EQ(Row(report, "ADDRESS_VALUE[0x302]")->source, ChipSource::NoPair);
  EXPECT_EQ(Row(report, "ADDRESS_VALUE[0x300]")->chip, "0x22");
  EXPECT_EQ(report.differing, 2u);
}

TEST_F(VerifyTest, RejectedFileIsNotVerified) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"not XML", "<Data><Config"},
      {"unsupported version", "<?xml version=\"1.0\"?><Data><Config Version=\"2.0\"/></Data>"},
      {"pair at register 0", Config(PairsElement({{0x000, 1}}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("bad.xml", c.text);
    Checker checker{b.link, ui};
    ui.boxes.clear();
    EXPECT_FALSE(LoadVerifyRequest(checker.engine, checker.files, path.c_str()));
    EXPECT_EQ(ui.boxes.size(), 1u);  // the reader said why
  }
}

TEST_F(VerifyTest, TableShowsEveryRowAndEscapesTextsFromTheChip) {
  Image image = BlankImage();
  image[0x003] = 0x40;
  image[0x004] = 0x03;
  image[0x011] = 0x32;
  const char chipText[] = "A\x1b[2J";
  for (unsigned i = 0; chipText[i]; ++i) image[0x012 + i] = static_cast<uint8_t>(chipText[i]);
  const std::string file = File("t.xml", Element("USB_MAXPOWER", "0x32") +
                                            StringElement("MANUFACTURER_STRING", "AB"));
  const VerifyReport report = Verify(file, image);
  EXPECT_EQ(RenderVerifyTable(report, "t.xml"),
            "field                chip      requested  outcome\n"
            "USB_MAXPOWER         0x32      0x32       match\n"
            "MANUFACTURER_STRING  \"A\\e[2J\"  \"AB\"       DIFFERS\n"
            "USB valid flag       set       set        match\n"
            "strings valid flag   set       set        match\n"
            "lock bit             locked    locked     match\n"
            "chip differs from t.xml in 1 field(s)\n");
  // A configuration name with control characters cannot fake a line.
  const std::string table = RenderVerifyTable(report, "a\nb");
  EXPECT_EQ(table.substr(table.rfind("chip ")), "chip differs from a\\nb in 1 field(s)\n");
}

TEST_F(VerifyTest, JsonCarriesTypedValuesAndValidText) {
  ASSERT_EQ(b.Program(ExampleFile()), Result::Success);
  Image image = ReadChip();
  image[kOtpConfig3] = 0x4C;  // a conflict
  image[0x035] = 0xE9;        // 8-bit text in the serial number: "KL0\xE9..."
  const VerifyReport report = Verify(ExampleFile(), image);
  const nlohmann::json doc = VerifyJson(report, "conf\xFF.xml");  // a name that is not UTF-8
  const nlohmann::json back = nlohmann::json::parse(doc.dump());  // dump must not throw

  EXPECT_EQ(back["config"], "conf\u00FF.xml");
  EXPECT_EQ(back["verdict"], "chip differs from conf\u00FF.xml in 2 field(s)");
  EXPECT_EQ(back["differing"], 2);
  EXPECT_EQ(back["locked"], true);
  EXPECT_EQ(back["unlocked_ok"], false);
  EXPECT_EQ(back["exit_status"], 7);
  ASSERT_EQ(back["rows"].size(), report.rows.size());
  auto row = [&](const std::string& field) {
    for (const auto& r : back["rows"])
      if (r["field"] == field) return r;
    return nlohmann::json();
  };
  EXPECT_EQ(row("OTP_CONFIG3"),
            (nlohmann::json{{"field", "OTP_CONFIG3"}, {"kind", "field"}, {"chip", 0x0C},
                            {"requested", 0x08}, {"outcome", "conflict"}, {"source", "primary"},
                            {"conflict_bits", 4}}));
  EXPECT_EQ(row("SERIAL_NUMBER_STRING")["chip"], "KL0\u00E900001");
  EXPECT_EQ(row("SERIAL_NUMBER_STRING")["outcome"], "differs");
  EXPECT_EQ(row("LINE_CODING")["requested"],
            (nlohmann::json{{"baud", 115200}, {"char_format", 0}, {"parity", 0}, {"data_bits", 8}}));
  EXPECT_EQ(row("GPIO_MODE")["source"], "pairs");
  EXPECT_EQ(row("USB valid flag")["chip"], true);
  EXPECT_EQ(row("lock bit")["kind"], "lock");
}

}  // namespace
}  // namespace qt70::prod

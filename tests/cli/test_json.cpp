// qt70otp VERB --json, run as a child process: standard output holds exactly
// one JSON document (no trace lines), whose fields say what the text output
// says, with the same exit status; boxes still go to stderr and are listed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "device/ports.h"
#include "images.h"
#include "support/files.h"
#include "support/json_result.h"
#include "support/process.h"
#include "support/text.h"

namespace qt70::test {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;

// QT70_SOURCE_DIR is a string-literal macro joined to the relative part at compile time, so every
// run reads the same example no matter what the working directory is.
const std::string kExample = QT70_SOURCE_DIR "/examples/QT70L5530_OTP.xml";

// Gives each test its own scratch folder with a ports subfolder, both removed in TearDown, and
// runs the built tool as a child process whose stdout is parsed as JSON.
class Json : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus a counter that grows with each test keeps folder names apart, both
    // between tests in one process and between test processes running at once; for example, the
    // third test in process 4242 gets qt70-json-4242-2.
    static int n = 0;
    root = fs::temp_directory_path() /
           ("qt70-json-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(root);
    dir = (root / "ports").string();
    fs::create_directories(dir);
    // A fatal assertion in SetUp means the test body does not run, so a missing binary shows up as
    // this one message rather than as failures to start the child.
    ASSERT_TRUE(fs::exists(ProgramPath("qt70otp"))) << "build qt70otp first";
  }
  void TearDown() override { fs::remove_all(root); }

  using Result = JsonResult;
  // A stray trace line on stdout leaves the document null.
  static Result Run(const std::vector<std::string>& args) {
    // Both the text run and the JSON run in a test go through this, so their status, stdout and
    // stderr are collected in the same way.
    return WithJson(RunToEnd(Program("qt70otp", args), 30));
  }

  // Starts from BlankImage and overwrites the listed addresses; at() throws on an address past the
  // image, which fails the test. Calls that use the default name overwrite the same chip.bin, so a
  // test that must keep two images gives the second one another name.
  fs::path Chip(const std::vector<std::pair<unsigned, uint8_t>>& set = {},
                const std::string& name = "chip.bin") {
    std::vector<uint8_t> image = BlankImage();
    for (auto [a, v] : set) image.at(a) = v;
    return WriteFile(root / name, image);
  }
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before its path is returned.
  fs::path File(const std::string& name, const std::string& text) {
    std::ofstream(root / name, std::ios::binary) << text;
    return root / name;
  }
  // Stored pairs for registers 0x300 upwards in slots 0 to n-1.
  static std::vector<std::pair<unsigned, uint8_t>> StoredPairs(unsigned n) {
    std::vector<std::pair<unsigned, uint8_t>> set;
    for (unsigned i = 0; i < n; ++i) {
      set.push_back({0x042 + 3 * i, static_cast<uint8_t>((0x300 + i) & 0xFF)});
      set.push_back({0x043 + 3 * i, static_cast<uint8_t>((0x300 + i) >> 8)});
    }
    return set;
  }

  // A fresh folder for each test, so images and sockets never outlast it.
  fs::path root;
  // The ports folder, passed as --ports-dir; it stays empty unless a test binds sockets in it.
  std::string dir;
};

// The boxes of a document as "CAPTION: TEXT" lines, as stderr shows them.
std::vector<std::string> Boxes(const json& doc) {
  // Keeps the order of the "messages" array, so back() is the last box shown; at() throws if a
  // message has no caption or text.
  std::vector<std::string> boxes;
  for (const json& m : doc.at("messages"))
    boxes.push_back(m.at("caption").get<std::string>() + ": " + m.at("text").get<std::string>());
  return boxes;
}

// Runs plan twice on the same image, once as text and once with --json, and checks the JSON write
// list against the list that PlannedEntries parses from the text output.
TEST_F(Json, PlanListsTheSameEntriesAsTheTextPlan) {
  struct Row {
    const char* what;
    std::vector<std::pair<unsigned, uint8_t>> chip;
    int status;
    const char* result;
    unsigned pairsBefore, pairsAfter;
    json overrides;
  };
  auto withAttributes = StoredPairs(1);
  // With one pair already stored, the expected counts are 1 before and 9 after: the 7 pairs a
  // blank chip gets, plus the stored one, plus the single USB_ATTRIBUTES pair the overrides list.
  withAttributes.push_back({0x010, 0xC0});  // cannot take 0xa0 in place
  // The locked chip still gets a full list and the blank pair counts; only its status and box
  // differ.
  const std::vector<Row> rows = {
      {"blank chip", {}, 0, "prepared", 0, 7, json::array()},
      {"a field that goes to pairs", withAttributes, 0, "prepared", 1, 9,
       json::parse(R"([{"field": "USB_ATTRIBUTES", "pairs": 1}])")},
      {"locked chip", {{0x003, 0x40}}, 3, "locked", 0, 7, json::array()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path chip = Chip(row.chip);
    const Result text = Run({"plan", kExample, "--image", chip.string()});
    const Result r = Run({"plan", kExample, "--image", chip.string(), "--json"});
    // This must hold before anything else, because every at() below would throw on a null
    // document; the raw stdout is printed to show the stray text.
    ASSERT_FALSE(r.doc.is_null()) << r.out;
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(text.status, row.status);
    EXPECT_EQ(r.doc.at("verb"), "plan");
    EXPECT_EQ(r.doc.at("exit_status"), row.status);
    EXPECT_EQ(r.doc.at("result"), row.result);

    std::vector<Entry> listed;
    for (const json& e : r.doc.at("write_list")) {
      listed.push_back({e.at("address").get<unsigned>(), e.at("value").get<unsigned>()});
      EXPECT_FALSE(e.at("comment").get<std::string>().empty());
    }
    const std::vector<Entry> planned = PlannedEntries(text.out);
    // The sizes must match before the indexed loop, so planned[i] stays in range.
    ASSERT_EQ(listed.size(), planned.size());
    for (size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ(listed[i].address, planned[i].address) << i;
      EXPECT_EQ(listed[i].value, planned[i].value) << i;
    }
    // In a plan document "entries" is a plain count equal to the list length; program documents
    // use an object with planned and done instead.
    EXPECT_EQ(r.doc.at("entries"), planned.size());
    EXPECT_EQ(r.doc.at("write_list").back().at("comment"), "Lock Device");
    // The capacity is 148 in every row; only before and after depend on the chip.
    EXPECT_EQ(r.doc.at("pairs"),
              json({{"before", row.pairsBefore}, {"after", row.pairsAfter}, {"capacity", 148}}));
    EXPECT_EQ(r.doc.at("overrides"), row.overrides);
    EXPECT_EQ(r.doc.at("locked"), row.status == 3);
    EXPECT_EQ(r.doc.at("fits"), true);
    // The same boxes on stderr as without --json, and in the document.
    EXPECT_EQ(r.err, text.err);
    EXPECT_EQ(Boxes(r.doc).size(), row.status == 3 ? 1u : 0u);
    if (row.status == 3) {
      EXPECT_EQ(Boxes(r.doc)[0], "Error: ERROR: Device is locked.  Stopping Now.");
    }
  }
}

// 146 pairs are already stored and the plan needs 7 more. That leaves 148 - 146 = 2 free, so 7 - 2
// = 5 are too many, and after = 146 + 7 = 153 is above capacity, giving status 6.
TEST_F(Json, PlanThatDoesNotFitSaysByHowMuch) {
  const Result r = Run({"plan", kExample, "--image", Chip(StoredPairs(146)).string(), "--json"});
  ASSERT_FALSE(r.doc.is_null()) << r.out;
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.doc.at("result"), "no-fit");
  EXPECT_EQ(r.doc.at("fits"), false);
  EXPECT_EQ(r.doc.at("shortfall"), "5 address/value pairs too many (7 needed, 2 free)");
  EXPECT_EQ(r.doc.at("pairs").at("after"), 153);
}

TEST_F(Json, ProgramReportsEveryOutcome) {
  const fs::path notXml = File("broken.xml", "<Data><Config");
  struct Row {
    const char* what;
    std::vector<std::string> args;  // after CONFIG and --image CHIP
    std::vector<std::pair<unsigned, uint8_t>> chip;
    int status;
    const char* result;
    // -1: no "entries" in the document; a run cut short has done -1 and
    // names the entry it stopped at.
    int planned, done;
    json failed;
    const char* box;  // the last box shown
  };
  // In the bits-not-programmed row, address 16 is 0x010, value 160 is 0xa0, and both masks are 32
  // = 0x20, which is bit 5 as named by the two stuck faults; the box repeats these numbers in hex.
  const std::vector<Row> rows = {
      {"success", {"--yes"}, {}, 0, "success", 68, 68, json::array(), "Success: OTP successful.."},
      {"bits not programmed",
       {"--yes", "--fault", "stuck=0x010.5", "--fault", "stuck2=0x010.5"},
       {},
       5,
       "bits-failed",
       68,
       68,
       json::parse(R"([{"address": 16, "value": 160, "mask_bank1": 32, "mask_bank2": 32}])"),
       "Error: ERROR: Some bits were not programmed correctly.\nUnable to program \n"
       "010 = a0 m1 = 20 m2 = 20 \n"},
      {"locked",
       {"--yes"},
       {{0x003, 0x40}},
       3,
       "locked",
       68,
       0,
       json::array(),
       "Error: ERROR: Device is locked.  Stopping Now."},
      {"no OTP access",
       {"--yes", "--fault", "no-otp"},
       {},
       4,
       "device-error",
       -1,
       -1,
       nullptr,
       "Error: ERROR: The chip's OTP could not be read.  Stopping Now."},
      {"chip lost while burning",
       {"--yes", "--fault", "unplug-after=700"},
       {},
       4,
       "device-error",
       68,
       -1,
       json::array(),
       "Error: ERROR: The chip does not answer register requests.  Stopping Now.\nProgramming "
       "stopped at entry "},
      {"not confirmed",
       {},
       {},
       2,
       "not-run",
       -1,
       -1,
       nullptr,
       "Confirm...: This is only one time programmable.  Do you wish to proceed?"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The image is rewritten from blank for each row, so no row sees bytes burnt by an earlier
    // one.
    const fs::path chip = Chip(row.chip);
    std::vector<std::string> args = {"program", kExample, "--image", chip.string(), "--json"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const Result r = Run(args);
    ASSERT_FALSE(r.doc.is_null()) << r.out;
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.doc.at("exit_status"), row.status);
    EXPECT_EQ(r.doc.at("result"), row.result);
    // back() on an empty vector is undefined, so an empty list must stop the row here.
    ASSERT_FALSE(Boxes(r.doc).empty());
    const std::string box = Boxes(r.doc).back();
    if (row.planned < 0) {
      EXPECT_FALSE(r.doc.contains("entries")) << r.doc.dump();
    } else if (row.done < 0) {
      // The cut-short run's done count comes from the document and must be below planned. The box
      // counts from 1 and names the entry after the last one done: done = 40 would give "stopped
      // at entry 41 of 68".
      const int done = r.doc.at("entries").at("done");
      EXPECT_EQ(r.doc.at("entries").at("planned"), row.planned);
      EXPECT_LT(done, row.planned);
      EXPECT_TRUE(Has(box, "stopped at entry " + std::to_string(done + 1) + " of 68")) << box;
    } else {
      EXPECT_EQ(r.doc.at("entries"), json({{"planned", row.planned}, {"done", row.done}}));
      EXPECT_EQ(r.doc.at("failed_bytes"), row.failed);
    }
    // rfind(prefix, 0) == 0 is a starts-with test; the cut-short row's box ends with a number that
    // changes between runs, so only its prefix is fixed.
    EXPECT_EQ(box.rfind(row.box, 0), 0u) << box;
    // The first message is the confirmation prompt in every row; it records "no" only in the
    // unconfirmed row, and "yes" wherever --yes was given.
    EXPECT_EQ(r.doc.at("messages")[0].at("answer"), row.status == 2 ? "no" : "yes");
    // Boxes still reach stderr; the byte lines of the trace do not reach stdout.
    EXPECT_TRUE(Has(r.err, "Confirm...: This is only one time programmable.")) << r.err;
    EXPECT_FALSE(Has(r.out, "000 = 02"));
    // A run that programmed its list locks the chip, whatever bits failed.
    const bool locked = row.status == 0 || row.status == 3 || row.status == 5;
    EXPECT_EQ(ReadBytes(chip).at(0x003) & 0x40, locked ? 0x40 : 0);
  }
}

TEST_F(Json, ProgramNotesWhyItEndedAndProgramsAsWithoutJson) {
  const fs::path chip = Chip();
  const Result r =
      Run({"program", kExample, "--image", chip.string(), "--json", "--yes", "--verbose", "5"});
  ASSERT_FALSE(r.doc.is_null()) << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.doc.at("status_lines"), json({"OTP STATUS: Successfully programmed."}));
  EXPECT_EQ(r.doc.at("notes"), json::array());
  // Read before the second image is written, so the two files are compared as each run left them.
  const std::vector<uint8_t> withJson = ReadBytes(chip);

  const fs::path plain = Chip({}, "plain.bin");
  ASSERT_EQ(Run({"program", kExample, "--image", plain.string(), "--yes"}).status, 0);
  EXPECT_EQ(withJson, ReadBytes(plain));

  // A note of the tool on stderr is also in the document.
  const Result missing =
      Run({"program", kExample, "--image", (root / "none.bin").string(), "--yes", "--json"});
  ASSERT_FALSE(missing.doc.is_null()) << missing.out;
  EXPECT_EQ(missing.status, 2);
  ASSERT_EQ(missing.doc.at("notes").size(), 1u);
  EXPECT_TRUE(Has(missing.err, "qt70otp: " + missing.doc.at("notes")[0].get<std::string>()))
      << missing.err;
  EXPECT_TRUE(Has(missing.doc.at("notes")[0], "none.bin"));
}

TEST_F(Json, ReadGivesTheSettings) {
  // Strings, line coding (115200, even parity), GPIO_DIRECTION 0x0F by a pair.
  const fs::path chip =
      Chip({{0x000, 0x02}, {0x003, 0x49}, {0x004, 0x07}, {0x006, 0xC2}, {0x007, 0x01},
            {0x00A, 0x01}, {0x00B, 0x08}, {0x00C, 0x34}, {0x00D, 0x12}, {0x00E, 0x78},
            {0x00F, 0x56}, {0x010, 0x40}, {0x011, 0x32}, {0x012, 'K'},  {0x013, 'e'},
            {0x022, 'B'},  {0x023, 'r'},  {0x024, 0xE9}, {0x042, 0x0D}, {0x043, 0xFC}});
  const fs::path xml = root / "clone.xml";
  // --xml saves a clone of the settings, and saved_to repeats the path it was given.
  const Result r = Run({"read", "--image", chip.string(), "--json", "--xml", xml.string()});
  ASSERT_FALSE(r.doc.is_null()) << r.out;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.doc.at("programmed"), true);
  const json& s = r.doc.at("settings");
  EXPECT_EQ(s.at("vendor_id"), "0x1234");
  EXPECT_EQ(s.at("device_id"), "0x5678");
  EXPECT_EQ(s.at("self_powered"), true);
  EXPECT_EQ(s.at("remote_wakeup"), false);
  EXPECT_EQ(s.at("manufacturer_string"), "Ke");
  EXPECT_EQ(s.at("product_string"), "Br\xC3\xA9");  // the chip's 8-bit text as UTF-8
  EXPECT_EQ(s.at("serial_number_string_default"), true);
  EXPECT_EQ(s.at("baud_rate"), 115200);
  EXPECT_EQ(s.at("parity"), "Even");
  EXPECT_EQ(s.at("core_clock"), "24 MHz");
  EXPECT_EQ(s.at("gpio_direction"), "0x0f");
  // Only some keys are checked one by one; the count catches a key that was added or dropped.
  EXPECT_EQ(s.size(), 25u);
  EXPECT_EQ(r.doc.at("saved_to"), xml.string());
  EXPECT_TRUE(fs::exists(xml));

  const Result blank = Run({"read", "--image", Chip({}, "blank.bin").string(), "--json"});
  ASSERT_FALSE(blank.doc.is_null()) << blank.out;
  EXPECT_EQ(blank.doc.at("programmed"), false);
  // A blank chip still gets a settings object, with null for values it cannot give, such as
  // char_format.
  EXPECT_TRUE(blank.doc.at("settings").at("char_format").is_null());
}

TEST_F(Json, ReadFailuresKeepTheirStatusAndSayWhy) {
  // Asking a blank image for --xml ends with status 1 and a single warning box, and the document
  // has no saved_to.
  const Result invalid = Run({"read", "--image", Chip({}, "blank.bin").string(), "--json", "--xml",
                              (root / "x.xml").string()});
  ASSERT_FALSE(invalid.doc.is_null()) << invalid.out;
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.doc.at("exit_status"), 1);
  ASSERT_EQ(invalid.doc.at("messages").size(), 1u);
  EXPECT_EQ(invalid.doc.at("messages")[0].at("caption"), "Warning! Improper value to Write");
  EXPECT_EQ(invalid.doc.at("messages")[0].at("icon"), "warning");
  EXPECT_FALSE(invalid.doc.contains("saved_to"));

  // No socket was bound in the ports folder in this test, so COM9 is not found; the result is
  // status 4 and a note that starts with the port name.
  const Result noPort = Run({"read", "--port", "COM9", "--ports-dir", dir, "--json"});
  ASSERT_FALSE(noPort.doc.is_null()) << noPort.out;
  EXPECT_EQ(noPort.status, 4);
  ASSERT_EQ(noPort.doc.at("notes").size(), 1u);
  EXPECT_EQ(noPort.doc.at("notes")[0].get<std::string>().rfind("no port COM9: ", 0), 0u);
  EXPECT_FALSE(noPort.doc.contains("settings"));
}

TEST_F(Json, DumpGivesTheImageAsHex) {
  std::vector<std::pair<unsigned, uint8_t>> set;
  // Sets every 7th address below 0x100 to a*3+1, cut to 8 bits: address 84 gets 253 (0xfd) and
  // address 91 gets 274 - 256 = 18 (0x12).
  for (unsigned a = 0; a < 0x100; a += 7) set.push_back({a, static_cast<uint8_t>(a * 3 + 1)});
  const fs::path chip = Chip(set);
  const Result r = Run({"dump", "--image", chip.string(), "--json"});
  ASSERT_FALSE(r.doc.is_null()) << r.out;
  EXPECT_EQ(r.status, 0);
  std::string hex;
  // The expected text is built from the file itself, two lowercase digits per byte for the whole
  // image in order.
  for (uint8_t b : ReadBytes(chip)) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  EXPECT_EQ(r.doc.at("image"), hex);

  // With OTP reads failing, the run ends with status 4, no image field, and exactly one box.
  const Result failed = Run({"dump", "--image", chip.string(), "--json", "--fault", "no-otp"});
  ASSERT_FALSE(failed.doc.is_null()) << failed.out;
  EXPECT_EQ(failed.status, 4);
  EXPECT_FALSE(failed.doc.contains("image"));
  EXPECT_EQ(Boxes(failed.doc),
            std::vector<std::string>{"Error: The chip's OTP could not be read."});
}

TEST_F(Json, PortsGivesTheNamesInListOrder) {
  // A socket in the ports folder is listed as a port, whatever serves it.
  for (const char* name : {"COM2", "COM10", "Com1", "COM\x1b[2J"}) {
    const std::string path = dir + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // bind creates the socket file, and close does not remove it, so the name stays in the folder
    // with nothing serving it.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    close(fd);
  }
  const Result r = Run({"ports", "--ports-dir", dir, "--json"});
  ASSERT_FALSE(r.doc.is_null()) << r.out;
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> emulated;
  // Only names that exist as files in the ports folder are kept, so any other port the tool lists
  // does not disturb the comparison.
  for (const json& name : r.doc.at("ports"))
    if (fs::exists(fs::path(dir) / name.get<std::string>())) emulated.push_back(name);
  // Each name as it is (JSON escapes the control character itself), in the
  // order of the text listing.
  std::vector<std::string> want = {"COM2", "COM10", "Com1", "COM\x1b[2J"};
  std::sort(want.begin(), want.end(), PortNameLess);
  EXPECT_EQ(emulated, want);
  // JSON strings have to escape control characters, so a raw ESC byte must not reach stdout.
  EXPECT_FALSE(Has(r.out, "\x1b"));
  // The text listing escapes that name; the others are the same.
  std::vector<std::string> text, plain;
  // The escaped text name matches no file in the folder and is dropped, so what remains must match
  // the JSON order without that name.
  for (const std::string& line : Lines(Run({"ports", "--ports-dir", dir}).out))
    if (fs::exists(fs::path(dir) / line)) text.push_back(line);
  for (const std::string& name : emulated)
    if (name != "COM\x1b[2J") plain.push_back(name);
  EXPECT_EQ(plain, text);
}

TEST_F(Json, AUsageProblemGivesNoDocument) {
  // A missing image, a missing configuration, and --image given to ports: each fails before a
  // document is started, with status 2, empty stdout and the usage text.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"dump", "--json"},
                                               {"plan", "--json", "--image", Chip().string()},
                                               {"ports", "--json", "--image", "x"}}) {
    SCOPED_TRACE(args[0]);
    const Result r = Run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Has(r.err, "usage: qt70otp")) << r.err;
  }
}

TEST_F(Json, ADocumentThatCannotBeWrittenIsAnError) {
  // Every write to /dev/full fails, so the document cannot reach stdout and the run has to end
  // with status 2.
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  Command command = Program("qt70otp", {"dump", "--image", Chip().string(), "--json"});
  command.out = Stream::Fd(full);
  const test::Result r = RunToEnd(std::move(command), 30);
  EXPECT_EQ(r.status, 2);
  close(full);
  EXPECT_TRUE(Has(r.err, "qt70otp: cannot write to standard output")) << r.err;
}

}  // namespace
}  // namespace qt70::test

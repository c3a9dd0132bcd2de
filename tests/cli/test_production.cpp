// The production verbs as an operator and the station run them, as child
// processes: verify (which writes nothing: a served chip counts what reaches
// it), program with a serial pool on both kinds of store (every end of a
// number, exit 7 on a conflict), the station's events and document, and
// records exported as CSV and JSON that read back as the store holds them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "device/protocol.h"
#include "emulator/emulated_chip.h"
#include "images.h"
#include "production/store.h"
#include "support/files.h"
#include "support/json_result.h"
#include "support/process.h"
#include "support/text.h"
#include "../production/store_rig.h"

namespace qt70::test {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;

// Adjacent string literals join the build's source directory to the example configuration's path.
const std::string kExample = QT70_SOURCE_DIR "/examples/QT70L5530_OTP.xml";

using Result = JsonResult;

// Runs qt70otp; descriptors the test opened without O_CLOEXEC (an events
// pipe) are inherited.
Result Qt70otp(const std::vector<std::string>& args) {
  // The 60-second limit keeps a hung child from blocking the test. The returned result carries the
  // parsed JSON document next to the status and output.
  return WithJson(RunToEnd(Program("qt70otp", args), 60));
}

// An emulated chip served on a port by this test, so that the test can
// count what reaches it: the chip's request counters, and the programming
// commands (command 4 to the controller's command register).
class ServedChip {
 public:
  // Binds a Unix stream socket at dir/name and serves it from a background thread. Each decoded
  // request is passed to the chip the test owns, so the chip's counters can be read once a run
  // ends. The path plus its terminator must fit in sun_path. The chip must outlive this object.
  ServedChip(const std::string& dir, const std::string& name, EmulatedChip& chip) : m_chip(chip) {
    const std::string path = dir + "/" + name;
    m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A bind or listen failure is recorded as a test failure, but the thread is still started and
    // only polls a socket that never becomes readable.
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_listen, 4) != 0)
      ADD_FAILURE() << "cannot serve " << path << ": " << std::strerror(errno);
    m_thread = std::thread([this] { Serve(); });
  }
  ~ServedChip() {
    // The thread sees m_stop within 50 ms while idle. During a connection it sees it only after
    // the current receive, which can wait up to 10 s, so the destructor can block that long on a
    // client that stays silent.
    m_stop = true;
    m_thread.join();
    // The socket is closed only after the join, so the thread never polls a closed descriptor.
    close(m_listen);
  }
  uint64_t ProgramCommands() const { return m_programs; }

 private:
  void Serve() {
    // Connections are served one at a time: the next one is accepted only after the current one
    // closes.
    while (!m_stop) {
      pollfd p{m_listen, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      // Every connection opens with an Accepted hello before any request frame is read.
      const auto hello = protocol::EncodeHello(protocol::HelloStatus::Accepted);
      bool open = protocol::SendAll(fd, hello.data(), hello.size(), 1000);
      while (open && !m_stop) {
        uint8_t frame[protocol::kRequestSize];
        // A receive that times out or hits end of stream, or a frame that does not decode, ends
        // this connection but keeps the listener.
        if (!protocol::ReceiveAll(fd, frame, sizeof frame, 10000)) break;
        const auto request = protocol::DecodeRequest(frame);
        if (!request) break;
        // A programming command is counted when it arrives, before the chip handles it, so a
        // rejected command still counts.
        if (request->code == IOCTL_QTUSB_WRITE_REG && request->record.wReg == kRegOtpCommand &&
            request->record.wData == 4)
          ++m_programs;
        protocol::Answer answer;
        answer.completed = m_chip.Request(request->code, request->record, answer.output);
        // An uncompleted request answers with length 0. A completed one answers with the output
        // size of its request code.
        answer.length = answer.completed ? static_cast<uint8_t>(output_size(request->code)) : 0;
        const auto bytes = protocol::EncodeAnswer(answer);
        open = protocol::SendAll(fd, bytes.data(), bytes.size(), 1000);
      }
      close(fd);
    }
  }

  EmulatedChip& m_chip;
  int m_listen = -1;
  std::atomic<bool> m_stop{false};
  // Atomic because the serving thread increments it while the test thread reads it.
  std::atomic<uint64_t> m_programs{0};
  std::thread m_thread;
};

class Production : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(ProgramPath("qt70otp"))) << "build qt70otp first";
    // mkdtemp fills in the XXXXXX and creates the directory with owner-only access, so parallel
    // test processes get separate roots.
    char tmpl[] = "/tmp/qt70-prod.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }

  Result Run(const std::vector<std::string>& args) { return Qt70otp(args); }
  fs::path File(const std::string& name, const std::string& text) {
    std::ofstream(root / name, std::ios::binary) << text;
    return root / name;
  }
  // The overrides go through at(), so an address beyond the image throws instead of writing past
  // it.
  fs::path Chip(const std::string& name, const std::vector<std::pair<unsigned, uint8_t>>& set = {}) {
    std::vector<uint8_t> image = BlankImage();
    for (auto [a, v] : set) image.at(a) = v;
    return WriteFile(root / name, image);
  }
  // The example with one element's text replaced.
  fs::path ExampleWith(const std::string& name, const std::string& element, const std::string& text) {
    std::string xml = ReadFile(kExample);
    const size_t open = xml.find("<" + element + ">");
    const size_t from = open + element.size() + 2;
    xml.replace(from, xml.find("</" + element + ">") - from, text);
    return File(name, xml);
  }
  // A chip programmed with the example, without a record.
  fs::path Programmed(const std::string& name,
                      const std::vector<std::pair<unsigned, uint8_t>>& set = {}) {
    const fs::path chip = Chip(name, set);
    // Programs without a record. A status of 7 is accepted because a test's set may preload bits
    // that conflict with the example, as conflict.bin does.
    const Result r = Run({"program", kExample, "--image", chip.string(), "--yes", "--no-record"});
    EXPECT_TRUE(r.status == 0 || r.status == 7) << r.err;
    return chip;
  }

  fs::path root;
};

TEST_F(Production, VerifyComparesAndWritesNothing) {
  const fs::path matching = Programmed("matching.bin");
  // Bits of OTP_CONFIG3 that the example lacks (it asks for 0x08).
  const fs::path conflicting = Programmed("conflict.bin", {{0x003, 0x07}});
  std::vector<uint8_t> image = ReadBytes(matching);
  // A copy of the matched chip with bit 0x40 of byte 0x003 cleared. The tests treat that bit as
  // the lock, so this chip reports locked false.
  image[0x003] &= static_cast<uint8_t>(~0x40);
  const fs::path unlocked = WriteFile(root / "unlocked.bin", image);
  const fs::path otherProduct = ExampleWith("other.xml", "USB_PRODUCT_ID", "0x5531");

  struct Case {
    fs::path chip, config;
    std::vector<std::string> extra;
    int status;
    std::vector<std::string> says;
  };
  // The unlocked chip matches but exits 7 with a note, unless --unlocked-ok accepts it, in which
  // case the line ends right after the file name.
  const std::vector<Case> cases = {
      {matching, kExample, {}, 0, {"chip matches " + kExample, "USB_VENDOR_ID", " match"}},
      {matching, otherProduct, {}, 7,
       {"USB_PRODUCT_ID", "0x5530", "0x5531", "DIFFERS",
        "chip differs from " + otherProduct.string() + " in 1 field(s)"}},
      {conflicting, kExample, {}, 7, {"OTP_CONFIG3", "conflict", "in 1 field(s)"}},
      {unlocked, kExample, {}, 7, {"chip matches", "; the chip is not locked"}},
      {unlocked, kExample, {"--unlocked-ok"}, 0, {"chip matches " + kExample + "\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip.filename().string() + " " + c.config.filename().string());
    const std::vector<uint8_t> before = ReadBytes(c.chip);
    std::vector<std::string> args = {"verify", c.config.string(), "--image", c.chip.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = Run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& part : c.says) EXPECT_TRUE(Has(r.out, part)) << part << "\n" << r.out;
    EXPECT_EQ(ReadBytes(c.chip), before);

    // Runs the same case again with --json. The document must mirror the exit status, count 1
    // differing field for the two failing comparisons, and report locked for every chip except the
    // unlocked one.
    args.push_back("--json");
    const Result j = Run(args);
    EXPECT_EQ(j.status, c.status);
    ASSERT_TRUE(j.doc.is_object()) << j.out;
    EXPECT_EQ(j.doc["exit_status"], c.status);
    EXPECT_EQ(j.doc["differing"], c.config == otherProduct || c.chip == conflicting ? 1 : 0);
    EXPECT_EQ(j.doc["locked"], c.chip != unlocked);
  }

  // A rejected file and a missing chip keep their statuses.
  EXPECT_EQ(Run({"verify", File("bad.xml", "<Data><Config").string(), "--image",
                 matching.string()}).status, 1);
  EXPECT_EQ(Run({"verify", kExample, "--image", (root / "none.bin").string()}).status, 2);
  EXPECT_EQ(Run({"verify", kExample}).status, 2);
}

TEST_F(Production, VerifyOnAPortSendsOnlyReads) {
  const fs::path programmed = Programmed("chip.bin");
  const std::string ports = (root / "ports").string();
  fs::create_directories(ports);
  fs::permissions(ports, fs::perms::owner_all);
  EmulatedChip chip;
  std::string error;
  ASSERT_EQ(chip.LoadImage(programmed.string(), &error, ImageAccess::Read), ImageStatus::Ok)
      << error;
  // The counters are reset after loading, so only the requests of the two verify runs are counted.
  chip.ResetCounters();
  ServedChip served(ports, "COM7", chip);
  const fs::path other = ExampleWith("other.xml", "MANUFACTURER_STRING",
                                     "<Byte Index=\"0\">0x4e</Byte>");
  for (const fs::path& config : {fs::path(kExample), other}) {
    const Result r = Run({"verify", config.string(), "--port", "COM7", "--ports-dir", ports});
    EXPECT_EQ(r.status, config == other ? 7 : 0) << r.err << r.out;
  }
  // Two runs at one read request per OTP byte give 2 × 512 reads. There must be no OTP write and
  // no programming command.
  EXPECT_EQ(chip.RequestCount(IOCTL_QTUSB_READ_OTP), 2u * 512u);
  EXPECT_EQ(chip.RequestCount(IOCTL_QTUSB_WRITE_OTP), 0u);
  EXPECT_EQ(served.ProgramCommands(), 0u);
  EXPECT_GT(chip.TotalRequests(), 0u);
}

TEST_F(Production, ProgramTellsTheStationWhatHappened) {
  const std::string db = (root / "line.sqlite3").string();
  // Format {n:4X} renders 255 as four upper-case hex digits, 00FF, so the first number issued is
  // SN00FF.
  ASSERT_EQ(Run({"pool", "create", "L", "--format", "SN{n:4X}", "--first", "255", "--last", "300",
                 "--db", db}).status, 0);
  int events[2];
  ASSERT_EQ(pipe2(events, O_CLOEXEC), 0);
  // Only the write end loses close-on-exec, so the child inherits the write end and not the read
  // end. Once both sides have closed their write ends, the reader sees end of file.
  fcntl(events[1], F_SETFD, 0);
  const Result r = Qt70otp({"program", kExample, "--image", Chip("chip.bin").string(), "--yes",
                            "--json", "--events-fd", std::to_string(events[1]), "--serial-pool",
                            "L", "--db", db, "--station", "bench-2"});
  // The child has exited by now, so closing the parent's copy of the write end lets the read loop
  // below end.
  close(events[1]);
  std::string lines;
  char buffer[4096];
  for (ssize_t n; (n = read(events[0], buffer, sizeof buffer)) > 0;) lines.append(buffer, n);
  close(events[0]);

  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.doc.is_object()) << r.out;
  EXPECT_EQ(r.doc["result"], "success");
  EXPECT_EQ(r.doc["exit"], 0);
  EXPECT_EQ(r.doc["serial"], "SN00FF");
  EXPECT_EQ(r.doc["serial_end"], "burnt");
  EXPECT_EQ(r.doc["verification"], "match");
  EXPECT_TRUE(r.doc["record_id"].is_number_integer());
  EXPECT_EQ(r.doc["message"], "OTP successful..");

  const std::vector<std::string> got = Lines(lines);
  ASSERT_GE(got.size(), 4u) << lines;
  // The events come as one JSON object per line: chip, then serial, then progress entries numbered
  // from 1. The last entry is numbered total + 1, to report that the list has ended.
  EXPECT_EQ(json::parse(got[0]), json({{"event", "chip"}}));
  EXPECT_EQ(json::parse(got[1]), json({{"event", "serial"}, {"serial", "SN00FF"}}));
  const json first = json::parse(got[2]);
  EXPECT_EQ(first["event"], "progress");
  EXPECT_EQ(first["entry"], 1);
  const json last = json::parse(got.back());
  EXPECT_EQ(last["entry"], last["total"].get<int>() + 1) << "the list's end is told too";

  const auto records = prod::Store::Open(db)->Records({});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, r.doc["record_id"].get<int64_t>());
  EXPECT_EQ(records[0].station, "bench-2");

  // A reader that went away costs the run nothing; a descriptor that is not
  // open is refused before anything is done.
  int gone[2];
  // The read end is closed before the run, so the child writes into a pipe with no reader. The run
  // must still succeed.
  ASSERT_EQ(pipe(gone), 0);
  close(gone[0]);
  const Result deaf = Qt70otp({"program", kExample, "--image", Chip("deaf.bin").string(),
                               "--yes", "--events-fd", std::to_string(gone[1]), "--db", db});
  close(gone[1]);
  EXPECT_EQ(deaf.status, 0) << deaf.err;
  // Descriptor 900 is not open in the child. The run must be refused with status 2 before the
  // image is touched.
  const Result closed =
      Run({"program", kExample, "--image", Chip("c.bin").string(), "--yes", "--events-fd", "900"});
  EXPECT_EQ(closed.status, 2);
  EXPECT_TRUE(Has(closed.err, "--events-fd 900: not an open file descriptor")) << closed.err;
  EXPECT_EQ(ReadBytes(root / "c.bin"), BlankImage());
}

// What the station's worker says about the port beyond its run: a port
// that is no chip (--probe-first) is left before a number is taken or a
// record written; a locked chip is compared with the configuration, the
// pool's serial number left out.
TEST_F(Production, ProgramTellsTheStationWhatThePortHolds) {
  const std::string db = (root / "line.sqlite3").string();
  // Format {n:04} gives SN0001 for the first number of this pool.
  ASSERT_EQ(Run({"pool", "create", "L", "--format", "SN{n:04}", "--first", "1", "--last", "99",
                 "--db", db}).status, 0);
  // A chip programmed with the example (and its own serial number), and a
  // locked one holding nothing of it.
  const fs::path programmed = Chip("programmed.bin");
  // Programmed without a record before any case runs, so the record count in the loop starts at
  // zero.
  ASSERT_EQ(Run({"program", kExample, "--image", programmed.string(), "--yes", "--no-record"}).status,
            0);
  const fs::path other = Chip("other.bin", {{0x003, 0x40}});
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    json port_problem;  // null when none
    json locked_check;  // its verdict, null when none
    size_t records;
  };
  // Runs whose port fails as a chip exit 4, take no number and write no record. A locked chip
  // exits 3 with one record and a verdict of match or differs.
  const Case cases[] = {
      {"no OTP access", {"--image", Chip("a.bin").string(), "--fault", "no-otp"}, 4, "not-a-chip",
       nullptr, 0},
      {"register requests rejected",
       {"--image", Chip("b.bin").string(), "--fault", "reject-reg"}, 4, "not-a-chip", nullptr, 0},
      {"holds the configuration", {"--image", programmed.string()}, 3, nullptr, "match", 1},
      {"holds another", {"--image", other.string()}, 3, nullptr, "differs", 1},
  };
  size_t records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"program", kExample, "--yes", "--json", "--probe-first",
                                     "--serial-pool", "L", "--db", db};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    ASSERT_TRUE(r.doc.is_object()) << r.out;
    // A missing key reads as null here, so null in a case means the key must be absent or null.
    EXPECT_EQ(r.doc.value("port_problem", json()), c.port_problem);
    const json check = r.doc.value("locked_check", json());
    if (c.locked_check.is_null()) {
      EXPECT_TRUE(check.is_null()) << check.dump();
    } else {
      ASSERT_TRUE(check.is_object()) << r.out;
      EXPECT_EQ(check["verdict"], c.locked_check);
      // The fields list has one entry per differing field, and differing is above zero exactly
      // when the verdict is differs.
      EXPECT_EQ(check["differing"].get<size_t>() > 0, c.locked_check == "differs");
      EXPECT_EQ(check["fields"].size(), check["differing"].get<size_t>());
    }
    // The operator reads it too: a chip locked with another configuration failed.
    EXPECT_EQ(Has(r.err, "qt70otp: locked with another configuration: "), c.locked_check == "differs")
        << r.err;
    // A port that is not a chip must still print the device error, and the document's serial must
    // be null, showing that no number was taken.
    if (c.port_problem == "not-a-chip") {
      EXPECT_TRUE(Has(r.err, "OTP is not supported for this device/driver")) << r.err;
      EXPECT_TRUE(r.doc["serial"].is_null()) << "a number was taken for no chip";
    }
    records += c.records;
    EXPECT_EQ(prod::Store::Open(db)->Records({}).size(), records);
  }
  // Only the locked chips took a number, and gave it back.
  const prod::PoolStatus pool = prod::Store::Open(db)->Status("L");
  // Burnt, failed and reserved are all zero: the fault runs took no number, and the locked runs
  // gave theirs back.
  EXPECT_EQ(pool.burnt + pool.failed + pool.reserved, 0u);
  // Without --probe-first such a port is a run that fails, as before.
  const Result plain = Run({"program", kExample, "--image", Chip("c.bin").string(), "--yes",
                            "--json", "--fault", "no-otp", "--db", db});
  // Without --probe-first the same fault is an ordinary device error (4), and the document has no
  // port_problem key.
  EXPECT_EQ(plain.status, 4);
  EXPECT_EQ(plain.doc["result"], "device-error");
  EXPECT_FALSE(plain.doc.contains("port_problem"));
}

TEST_F(Production, RecordsGoToTheDefaultStoreUnlessTurnedOff) {
  const fs::path store = DefaultTestStore();
  // The default store is removed first, so that its existence below shows what these runs did.
  fs::remove(store);
  EXPECT_EQ(Run({"program", kExample, "--image", Chip("a.bin").string(), "--yes", "--no-record"})
                .status, 0);
  EXPECT_FALSE(fs::exists(store));
  // The verbs that only read a store refuse one that is not there, rather
  // than make an empty one that hides a mistyped --db.
  const std::string typo = (root / "typo.sqlite3").string();
  // The first invocation uses the default store, which was removed above. The other three name a
  // --db path that does not exist.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"records"}, {"records", "--db", typo}, {"pool", "list", "--db", typo},
        {"pool", "status", "QT", "--db", typo}}) {
    const Result r = Run(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_TRUE(Has(r.err, "there is no production store at ")) << r.err;
  }
  EXPECT_FALSE(fs::exists(store));
  EXPECT_FALSE(fs::exists(typo));
  // Without --no-record, a run with no --db creates the default store. Its record names this host
  // as the station and the image path as the target.
  const Result r = Run({"program", kExample, "--image", Chip("b.bin").string(), "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::exists(store));
  const auto records = prod::Store::Open(store.string())->Records({});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].station, prod::HostName());
  EXPECT_EQ(records[0].target, (root / "b.bin").string());
  fs::remove(store);

  // A store that cannot be opened stops the run before the chip is touched.
  const Result refused = Run({"program", kExample, "--image", Chip("c.bin").string(), "--yes",
                              "--db", (root / "no" / "such" / "folder.sqlite3").string()});
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(Has(refused.err, "the production store cannot be used")) << refused.err;
  EXPECT_EQ(ReadBytes(root / "c.bin"), BlankImage());
}

// The pool through the command line, on both kinds of store.
class ProductionStore : public prod::test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(fs::exists(ProgramPath("qt70otp"))) << "build qt70otp first";
  }
  Result Run(const std::vector<std::string>& args) { return Qt70otp(args); }
  fs::path Chip(const std::string& name, const std::vector<std::pair<unsigned, uint8_t>>& set = {}) {
    std::vector<uint8_t> image = BlankImage();
    for (auto [a, v] : set) image.at(a) = v;
    return WriteFile(Dir() / name, image);
  }
  Result Program(const fs::path& config, const fs::path& chip,
                 const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"program", config.string(), "--image", chip.string(), "--yes",
                                     "--serial-pool", "QT", "--db", Location()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
};

TEST_P(ProductionStore, EveryEndOfARunEndsItsNumberAndIsExported) {
  const Result created = Run({"pool", "create", "QT", "--format", "QT{n:08}", "--first", "1",
                              "--last", "100", "--db", Location()});
  ASSERT_EQ(created.status, 0) << created.err;
  // Creating a pool under a name that already exists is refused with 2.
  EXPECT_EQ(Run({"pool", "create", "QT", "--format", "QT{n:08}", "--first", "1", "--last", "2",
                 "--db", Location()}).status, 2)
      << "a pool exists once";

  const std::string original = ReadFile(kExample);
  const fs::path good = Chip("good.bin");
  struct Step {
    const char* what;
    std::function<Result()> run;
    int status;
    const char* serial;
    const char* end;
    std::string says;  // also in what it says, when not empty
  };
  const fs::path bad = Dir() / "bad.xml";
  std::ofstream(bad) << "<Data><Config";
  // The reader's refusal names the operator's file, not the private copy
  // that holds the number.
  const fs::path doctype = Dir() / "doctype.xml";
  std::ofstream(doctype) << "<!DOCTYPE Data>\n" << original.substr(original.find("<Data>"));
  // Numbers trace as follows. 1 is burnt. 2 fails on bits stuck at byte 0x032. 3 is taken and
  // released by both locked chips and both unusable files. The conflict then fails 3. The final
  // chip burns 4.
  const std::vector<Step> steps = {
      {"a blank chip", [&] { return Program(kExample, good); }, 0, "QT00000001", "burnt", ""},
      {"bits that do not take",
       [&] { return Program(kExample, Chip("stuck.bin"), {"--fault", "stuck=0x032.0", "--fault", "stuck2=0x032.0"}); }, 5,
       "QT00000002", "failed", ""},
      {"a locked chip", [&] { return Program(kExample, good); }, 3, "QT00000003", "released", ""},
      {"a locked chip holding another configuration",
       [&] { return Program(kExample, Chip("other.bin", {{0x003, 0x40}})); }, 3, "QT00000003",
       "released", ""},
      {"a file that cannot be read", [&] { return Program(bad, Chip("unused.bin")); }, 1,
       "QT00000003", "released", ""},
      {"a file the reader refuses", [&] { return Program(doctype, Chip("unused.bin")); }, 1,
       "QT00000003", "released", doctype.string() + ", line 1: the file has a document type"},
      {"a conflict", [&] { return Program(kExample, Chip("conflict.bin", {{0x003, 0x07}})); }, 7,
       "QT00000003", "failed", ""},
      {"the released number again", [&] { return Program(kExample, Chip("next.bin")); }, 0,
       "QT00000004", "burnt", ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const Result r = step.run();
    EXPECT_EQ(r.status, step.status) << r.err;
    EXPECT_TRUE(Has(r.err, std::string("serial number ") + step.serial + " " + step.end)) << r.err;
    EXPECT_TRUE(Has(r.err, step.says)) << r.err;
  }
  // The example file must be unchanged after all runs, since the number is written into a copy of
  // it.
  EXPECT_EQ(ReadFile(kExample), original);
  EXPECT_EQ(ReadBytes(Dir() / "unused.bin"), BlankImage());

  const Result status = Run({"pool", "status", "QT", "--db", Location(), "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  const json& pool = status.doc["pool"];
  EXPECT_EQ(pool["burnt"], 2);
  EXPECT_EQ(pool["failed"], 2);
  EXPECT_EQ(pool["reserved"], 0);
  // Totals: numbers 1 and 4 burnt, 2 and 3 failed, none left released, because 3 was issued again.
  // The next number is therefore QT00000005.
  EXPECT_EQ(pool["released"], 0) << "the released number was issued again";
  EXPECT_EQ(pool["next_serial"], "QT00000005");
  const Result text = Run({"pool", "status", "QT", "--db", Location()});
  EXPECT_TRUE(Has(text.out, "burnt     2")) << text.out;
  EXPECT_TRUE(Has(Run({"pool", "list", "--db", Location()}).out, "QT: QT{n:08}, 1 to 100"));

  // Every run that reached the chip has its record (the unreadable and the
  // refused file did not reach it), with its verification (a locked chip
  // compared with the file, the pool's number left out), the reason in the
  // run's own words, and only a number that the run burnt or failed: the
  // one the locked chips gave back belongs to the conflict's chip.
  // The export reads back as the store holds it.
  const std::vector<prod::BurnRecord> stored = prod::Store::Open(Location())->Records({});
  // Six records, because the unreadable and the refused file never reached a chip. The two locked
  // runs keep no serial, though each still names pool QT.
  const struct {
    const char* result;
    prod::Verification verification;
    const char* serial;  // "" for none
    std::string reason;  // its first line
  } expected[] = {
      {"success", prod::Verification::Match, "QT00000001", ""},
      {"bits-failed", prod::Verification::Differs, "QT00000002",
       "ERROR: Some bits were not programmed correctly."},
      {"locked", prod::Verification::Match, "", prod::kReasonAlreadyProgrammed},
      {"locked", prod::Verification::Differs, "",
       "locked with another configuration: 19 field(s) differ"},
      {"differs", prod::Verification::Differs, "QT00000003",
       "chip differs from " + std::string(kExample) + " in 1 field(s)"},
      {"success", prod::Verification::Match, "QT00000004", ""},
  };
  ASSERT_EQ(stored.size(), std::size(expected));
  for (size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(i);
    const prod::BurnRecord& r = stored[i];
    EXPECT_EQ(std::string(prod::OutcomeName(r.result)), expected[i].result);
    EXPECT_EQ(r.verification, expected[i].verification);
    EXPECT_EQ(r.serial.value_or(""), expected[i].serial);
    EXPECT_EQ(r.pool, std::optional<std::string>("QT")) << "every run took a number";
    EXPECT_EQ(r.reason.substr(0, r.reason.find('\n')), expected[i].reason) << r.reason;
  }
  EXPECT_EQ(stored[4].exit_status, 7);
  // The details follow the first line: the bytes that did not take, the
  // fields that differ.
  EXPECT_TRUE(Has(stored[1].reason, "\n032 = ")) << stored[1].reason;
  EXPECT_TRUE(Has(stored[3].reason, "\nOTP_CONFIG0, OTP_CONFIG3, USB_VENDOR_ID, ")) << stored[3].reason;

  const Result csv = Run({"records", "--db", Location(), "--format", "csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  std::istringstream in(csv.out);
  const auto rows = prod::ReadCsv(in);
  // A header row plus one row per record. Row 2 holds record 1, whose reason runs over several
  // lines, so the CSV must keep those line breaks inside one field.
  ASSERT_EQ(rows.size(), stored.size() + 1);
  EXPECT_EQ(rows[0].back(), "reason");
  EXPECT_EQ(rows[2].back(), stored[1].reason);
  for (size_t i = 0; i < stored.size(); ++i)
    EXPECT_EQ(prod::RecordFromCsvRow(rows[i + 1]), stored[i]) << i;

  const Result js = Run({"records", "--db", Location(), "--format", "json"});
  ASSERT_EQ(js.status, 0) << js.err;
  ASSERT_TRUE(js.doc.is_array()) << js.out;
  ASSERT_EQ(js.doc.size(), stored.size());
  for (size_t i = 0; i < stored.size(); ++i)
    EXPECT_EQ(prod::RecordFromJson(js.doc[i]), stored[i]) << i;

  // Filtering on QT00000003 finds only the conflict's record, since the locked runs that held that
  // number kept none.
  const Result one = Run({"records", "--db", Location(), "--serial", "QT00000003", "--json"});
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(one.doc["records"].size(), 1u) << "the conflict, not the locked runs that gave it back";
  EXPECT_EQ(one.doc["records"][0]["result"], "differs");
  EXPECT_EQ(one.doc["records"][0]["reason"], stored[4].reason);
  // A start time in the far future yields no records. An unparsable time and an unknown format are
  // usage errors (2).
  EXPECT_EQ(Run({"records", "--db", Location(), "--since", "2999-01-01T00:00Z", "--json"})
                .doc["records"].size(), 0u);
  EXPECT_EQ(Run({"records", "--db", Location(), "--since", "yesterday"}).status, 2);
  EXPECT_EQ(Run({"records", "--db", Location(), "--format", "xml"}).status, 2);
}

TEST_P(ProductionStore, APoolThatCannotGiveANumberStopsTheRunBeforeTheChip) {
  // A pool holding only number 7. The first run uses it up, so a second run on QT, like one on the
  // missing pool NONE, must stop with 2 and leave the chip blank.
  ASSERT_EQ(Run({"pool", "create", "QT", "--format", "QT{n}", "--first", "7", "--last", "7",
                 "--db", Location()}).status, 0);
  const fs::path first = Chip("first.bin");
  ASSERT_EQ(Program(kExample, first).status, 0);
  for (const char* pool : {"QT", "NONE"}) {
    SCOPED_TRACE(pool);
    const fs::path chip = Chip(std::string(pool) + ".bin");
    const Result r = Run({"program", kExample, "--image", chip.string(), "--yes", "--serial-pool",
                          pool, "--db", Location()});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Has(r.err, std::string("no serial number from pool ") + pool)) << r.err;
    EXPECT_EQ(ReadBytes(chip), BlankImage());
  }
  // Format and range rules come back in the store's words.
  const Result wide = Run({"pool", "create", "W", "--format", "ABCDEFGHIJKL{n:4}", "--first", "1",
                           "--last", "2", "--db", Location()});
  EXPECT_EQ(wide.status, 2);
  EXPECT_TRUE(Has(wide.err, "15")) << wide.err;
  // A negative first number, an unknown pool verb, and the status of a missing pool are all usage
  // errors (2).
  EXPECT_EQ(Run({"pool", "create", "X", "--format", "A{n}", "--first", "-1", "--last", "2",
                 "--db", Location()}).status, 2);
  EXPECT_EQ(Run({"pool", "frobnicate", "--db", Location()}).status, 2);
  EXPECT_EQ(Run({"pool", "status", "NONE", "--db", Location()}).status, 2);
}

// Every ProductionStore test runs once on SQLite and once on PostgreSQL. KindName gives each
// instance its name.
INSTANTIATE_TEST_SUITE_P(Stores, ProductionStore,
                         ::testing::Values(prod::test::Kind::Sqlite, prod::test::Kind::Postgres),
                         prod::test::KindName);

}  // namespace
}  // namespace qt70::test

// What a production line meets sooner or later, with the real qt70otp:
// - the store goes away between a unit's reservation and its record (a
//   PostgreSQL server stopped and started again, a full disk under a
//   SQLite store): the run's outcome stands, its record is tried again and
//   else kept in the spool, and the next process that opens the store
//   stores it, with its number burnt;
// - holders the store cannot see as processes (another PID namespace,
//   another machine with the same machine-id) are never taken for dead;
// - store locations and files that are not what they look like.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../production/store_rig.h"
#include "images.h"
#include "production/burn_record.h"
#include "production/spool.h"
#include "production/store.h"
#include "support/files.h"
#include "support/json_result.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/text.h"

namespace qt70::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kExample = QT70_SOURCE_DIR "/examples/QT70L5530_OTP.xml";

using Result = JsonResult;

Result Finished(Process& child, double seconds = 90) {
  const int status = child.Wait(seconds);
  return WithJson({status, child.Out(), child.Err()});
}

// qt70otp with `args`, through `prefix` (unshare ..., found on the PATH) when given.
Command Qt70otp(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
  if (prefix.empty()) return Program("qt70otp", args);
  Command command{.program = "/usr/bin/env", .args = prefix};
  command.args.push_back(ProgramPath("qt70otp"));
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

// The test server's URI, "" when there is none (a failure when one is
// required); the caller skips then.
std::string PostgresOrNothing() {
  const std::string base = prod::test::PostgresBase();
  if (base.empty() && prod::test::PostgresRequired()) ADD_FAILURE() << "QT70_TEST_PG names no PostgreSQL server";
  return base;
}
constexpr const char* kNoPostgres = "no PostgreSQL server: set QT70_TEST_PG (scripts/pg-cluster start)";

// True when this process may make namespaces and mounts (root, as the
// test machine runs); the tests that need them skip otherwise.
bool CanUnshare() {
  return ::geteuid() == 0 && std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") == 0;
}

// Runs qt70otp children in a scratch folder: each child's output in files
// of its own, the pool "P" on the store at `db`.
class StoreFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(QT70_BIN_DIR "/qt70otp")) << "build qt70otp first";
    char tmpl[] = "/tmp/qt70-faults.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // A child started now; `Finish` waits for it.
  using Started = std::unique_ptr<Process>;
  Started Start(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    return std::make_unique<Process>(Qt70otp(args, prefix));
  }
  Result Finish(Started& s, double seconds = 90) { return Finished(*s, seconds); }
  Result Run(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    Started s = Start(args, prefix);
    return Finish(s);
  }

  fs::path Chip(const std::string& name) { return WriteFile(root / name, BlankImage()); }
  void CreatePool(const std::string& db) {
    const Result r = Run({"pool", "create", "P", "--format", "QT{n:06}", "--first", "1", "--last",
                          "999", "--db", db});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A program run of a new slow chip (1.5 ms a request: about 3 s) with a number from P.
  Started SlowProgram(const std::string& db, const std::string& chip,
                      const std::vector<std::string>& prefix = {}) {
    Chip(chip);
    return Start({"program", kExample, "--image", (root / chip).string(), "--fault", "latency=1500",
                  "--yes", "--serial-pool", "P", "--db", db, "--json"},
                 prefix);
  }
  json PoolStatus(const std::string& db) {
    const Result r = Run({"pool", "status", "P", "--db", db, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.doc.is_object() ? r.doc["pool"] : json();
  }
  // Waits until P has `n` numbers reserved (read without the verbs, so
  // that no spool is touched).
  bool WaitReserved(const std::string& db, uint64_t n) {
    return WaitFor(
        [&] {
          try {
            return prod::Store::OpenReadOnly(db)->Status("P").reserved >= n;
          } catch (const prod::StoreError&) {
            return false;
          }
        },
        20);
  }
  // A run that succeeded although its store failed on the way.
  void ExpectSucceeded(const Result& r, bool spooled) {
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.doc.is_object()) << r.out;
    EXPECT_EQ(r.doc["result"], "success") << r.err;
    EXPECT_EQ(r.doc["serial_end"], "burnt") << r.err;
    EXPECT_EQ(r.doc["record_spooled"], spooled) << r.err;
    // A record in the store has its id; one in the spool is said to be there.
    EXPECT_EQ(r.doc["record_id"].is_number_integer(), !spooled) << r.err;
    if (spooled) {
      EXPECT_TRUE(Has(r.err, "kept in the spool")) << r.err;
    }
  }
  // Every run's success record is in the store, and its number burnt.
  void ExpectRecorded(const std::string& db, const std::vector<std::string>& serials) {
    const Result records = Run({"records", "--db", db, "--json"});
    ASSERT_EQ(records.status, 0) << records.err;
    std::vector<std::string> found;
    for (const json& record : records.doc["records"]) {
      EXPECT_EQ(record["result"], "success");
      found.push_back(record["serial"].get<std::string>());
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, serials);
    const json pool = PoolStatus(db);
    EXPECT_EQ(pool["burnt"], serials.size());
    EXPECT_EQ(pool["reserved"], 0);
    EXPECT_EQ(pool["failed"], 0);
  }

  fs::path root;
};

// --- 1. The store goes away for a moment --------------------------------------

// A SQLite store on a small file system that fills up while two units run:
// their records cannot be written, wait in the spool, and are stored by
// the next process that opens the store once there is room again.
TEST_F(StoreFaults, ADiskThatFillsUpMidRunLosesNoRecord) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root to mount a small file system";
  // A mount of this test process's own, gone with it.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const fs::path disk = root / "disk";
  fs::create_directories(disk);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  const std::string db = (disk / "line.sqlite3").string();
  CreatePool(db);
  ScopedEnv retry("QT70OTP_STORE_RETRY_SECONDS", "1");

  Started a = SlowProgram(db, "a.bin");
  Started b = SlowProgram(db, "b.bin");
  ASSERT_TRUE(WaitReserved(db, 2));
  // The disk fills up while the chips are being burnt.
  {
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  const Result ra = Finish(a);
  const Result rb = Finish(b);
  ExpectSucceeded(ra, true);
  ExpectSucceeded(rb, true);
  EXPECT_TRUE(Has(ra.err, "serial number QT000001 burnt (waiting in the spool for the store)") ||
              Has(ra.err, "serial number QT000002 burnt (waiting in the spool for the store)"))
      << ra.err;

  // Room again: the next process that opens the store stores both.
  fs::remove(disk / "filler");
  const Result records = Run({"records", "--db", db, "--json"});
  ASSERT_EQ(records.status, 0) << records.err;
  EXPECT_TRUE(Has(records.err, "2 entries of the spool")) << records.err;
  ExpectRecorded(db, {"QT000001", "QT000002"});
  EXPECT_TRUE(prod::SpoolEntries(db).empty());
  ::umount2(disk.c_str(), MNT_DETACH);
}

TEST_F(StoreFaults, APostgresServerStoppedMidRunLosesNoRecord) {
  if (PostgresOrNothing().empty()) GTEST_SKIP() << kNoPostgres;
  prod::test::PrivateCluster cluster;
  ASSERT_TRUE(cluster.Ok()) << "scripts/pg-cluster start failed";
  const std::string db = cluster.Uri();
  CreatePool(db);

  // 1. Stopped and started again while two units run: their ends reach the
  // store on new connections.
  {
    ScopedEnv retry("QT70OTP_STORE_RETRY_SECONDS", "60");
    Started a = SlowProgram(db, "a.bin");
    Started b = SlowProgram(db, "b.bin");
    ASSERT_TRUE(WaitReserved(db, 2));
    ASSERT_TRUE(cluster.Pause());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(cluster.Resume());
    ExpectSucceeded(Finish(a), false);
    ExpectSucceeded(Finish(b), false);
    ExpectRecorded(db, {"QT000001", "QT000002"});
  }

  // 2. Stopped for longer than a unit waits: its record goes to the spool.
  ScopedEnv retry("QT70OTP_STORE_RETRY_SECONDS", "1");
  Started c = SlowProgram(db, "c.bin");
  ASSERT_TRUE(WaitReserved(db, 1));
  ASSERT_TRUE(cluster.Pause());
  const Result rc = Finish(c);
  ExpectSucceeded(rc, true);
  ASSERT_TRUE(cluster.Resume());

  // Meanwhile a station on another machine (another spool) takes a number:
  // the unit's lease went with its connection, so its number is marked
  // failed as abandoned, never to be issued again.
  {
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    ScopedEnv state("XDG_STATE_HOME", elsewhere.string());
    Chip("d.bin");
    const Result rd = Run({"program", kExample, "--image", (root / "d.bin").string(), "--yes",
                           "--serial-pool", "P", "--db", db, "--json"});
    ExpectSucceeded(rd, false);
    EXPECT_EQ(rd.doc["serial"], "QT000004");
    EXPECT_EQ(PoolStatus(db)["failed"], 1);
  }
  // The next process of this machine that opens the store stores the
  // record, and the burnt number beats the abandoned mark.
  ExpectRecorded(db, {"QT000001", "QT000002", "QT000003", "QT000004"});
}

// --- 2. A live holder is never taken for dead ---------------------------------

class LiveHolders : public StoreFaults, public ::testing::WithParamInterface<prod::test::Kind> {};

// Two units at once, each where the other cannot see it as a process: in
// PID namespaces of their own (containers), and on PostgreSQL on two
// "machines" cloned with the same machine-id (another boot id, another
// host name). Both succeed, both numbers are burnt, both have records.
TEST_P(LiveHolders, UnitsInvisibleToEachOtherBothSucceed) {
  if (!CanUnshare()) GTEST_SKIP() << "needs root to make namespaces";
  std::unique_ptr<prod::test::ScratchDatabase> database;
  std::string db = (root / "line.sqlite3").string();
  if (GetParam() == prod::test::Kind::Postgres) {
    if (PostgresOrNothing().empty()) GTEST_SKIP() << kNoPostgres;
    database = std::make_unique<prod::test::ScratchDatabase>(prod::test::PostgresBase());
    db = database->Uri();
  }
  const std::vector<std::string> container = {"unshare", "--pid", "--fork", "--mount-proc"};
  // Another machine: its own boot id and host name, the same machine-id.
  std::ofstream(root / "boot_id") << "0badc0de-0000-4000-8000-000000000001\n";
  const std::vector<std::string> clone = {
      "unshare", "--mount", "--uts", "--pid", "--fork", "--mount-proc", "sh", "-c",
      "mount --bind '" + (root / "boot_id").string() +
          "' /proc/sys/kernel/random/boot_id && hostname line-pc-2 && exec \"$0\" \"$@\""};
  struct Case {
    const char* name;
    std::vector<std::string> first, second;
  };
  std::vector<Case> cases = {{"PID namespaces", container, container}};
  if (GetParam() == prod::test::Kind::Postgres) cases.push_back({"same machine-id", {}, clone});

  CreatePool(db);
  std::vector<std::string> serials;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(serials.size());
    Started a = SlowProgram(db, "a" + n + ".bin", c.first);
    ASSERT_TRUE(WaitReserved(db, 1));
    // The second unit's allocation looks at the first one's reservation.
    Started b = SlowProgram(db, "b" + n + ".bin", c.second);
    const Result ra = Finish(a);
    const Result rb = Finish(b);
    ExpectSucceeded(ra, false);
    ExpectSucceeded(rb, false);
    EXPECT_NE(ra.doc["record_id"], nullptr);
    serials.push_back(ra.doc["serial"].get<std::string>());
    serials.push_back(rb.doc["serial"].get<std::string>());
  }
  std::sort(serials.begin(), serials.end());
  ExpectRecorded(db, serials);
}

INSTANTIATE_TEST_SUITE_P(Stores, LiveHolders,
                         ::testing::Values(prod::test::Kind::Sqlite, prod::test::Kind::Postgres),
                         prod::test::KindName);

// --- 3. Store input ------------------------------------------------------------

// Locations that are no store, or whose password libpq would quote: each
// verb refuses them with exit 2, says nothing of the password, creates no
// file and sends nothing to the chip.
TEST_F(StoreFaults, ALocationThatIsNoStoreIsRefusedWithoutItsPassword) {
  const fs::path work = root / "work";
  fs::create_directories(work);
  const fs::path cwd = fs::current_path();
  fs::current_path(work);
  struct Case {
    std::string db;
    std::string says;
  } cases[] = {
      {"xyz://line:Tr0ub4dor@host/db", "a URI of the scheme xyz"},
      {"host=db.line password=Tr0ub4dor", "keyword form"},
      {"postgresql://line:Tr0ub4dor@[::1/x", "IPv6 host address"},
      {"postgresql://line:Tr0ub/4dor@host/db", "not percent-encoded"},
      {"postgresql://line:Tr0ub@4dor@host/db", "not percent-encoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    const fs::path chip = Chip("chip.bin");
    for (const std::vector<std::string>& verb : std::vector<std::vector<std::string>>{
             {"program", kExample, "--image", chip.string(), "--yes", "--serial-pool", "P"},
             {"records"},
             {"pool", "list"},
             {"pool", "create", "Q", "--format", "{n}", "--first", "1", "--last", "2"}}) {
      std::vector<std::string> args = verb;
      args.insert(args.end(), {"--db", c.db});
      if (verb[0] != "pool" || verb[1] != "create") args.push_back("--json");  // create has no document
      const Result r = Run(args);
      EXPECT_EQ(r.status, 2) << verb[0] << ": " << r.err;
      EXPECT_TRUE(Has(r.err, c.says)) << r.err;
      for (const char* part : {"Tr0ub", "4dor"}) {
        EXPECT_FALSE(Has(r.err, part)) << verb[0] << ": " << r.err;
        EXPECT_FALSE(Has(r.out, part)) << verb[0] << ": " << r.out;
      }
      EXPECT_EQ(ReadBytes(chip), BlankImage());
    }
    EXPECT_TRUE(fs::is_empty(work)) << "a file was made for " << c.db;
  }
  fs::current_path(cwd);
}

// A password with an unencoded '?' is one libpq reads as it looks: the
// store works, and nothing shows the password.
TEST_F(StoreFaults, APasswordWithAQuestionMarkWorksAndIsNeverShown) {
  const std::string base = PostgresOrNothing();
  if (base.empty()) GTEST_SKIP() << kNoPostgres;
  prod::test::ScratchDatabase database(base);
  // The test server trusts every local user, whatever the password.
  std::string db = database.Uri();
  db.replace(db.find("://") + 3, 0, "postgres:Tr0?b4dor@");
  CreatePool(db);
  Chip("chip.bin");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"program", kExample, "--image", (root / "chip.bin").string(), "--yes", "--serial-pool",
            "P", "--db", db, "--json"},
           {"pool", "list", "--db", db},
           {"pool", "create", "P", "--format", "{n}", "--first", "1", "--last", "2", "--db", db}}) {
    const Result r = Run(args);
    EXPECT_TRUE(r.status == 0 || args[1] == "create") << r.err;
    EXPECT_FALSE(Has(r.out + r.err, "Tr0")) << r.out << r.err;
    EXPECT_FALSE(Has(r.out + r.err, "b4dor")) << r.out << r.err;
  }
}

// Another program's SQLite file is refused by every verb before anything
// in it changes: no write-ahead log, not a byte.
TEST_F(StoreFaults, AnotherProgramsDatabaseIsLeftExactlyAsItWas) {
  const fs::path foreign = root / "inventory.db";
  {
    // An ordinary SQLite file with a rollback journal, as most programs make them.
    auto link = prod::OpenSqlite(foreign.string());
    link->Exec("PRAGMA journal_mode=DELETE");
    link->Exec("CREATE TABLE items (name TEXT)");
  }
  const std::string before = ReadFile(foreign);
  const fs::path chip = Chip("chip.bin");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"records", "--db", foreign.string()},
           {"pool", "status", "P", "--db", foreign.string()},
           {"pool", "list", "--db", foreign.string()},
           {"pool", "create", "P", "--format", "{n}", "--first", "1", "--last", "2", "--db", foreign.string()},
           {"program", kExample, "--image", chip.string(), "--yes", "--serial-pool", "P", "--db",
            foreign.string()}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const Result r = Run(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(Has(r.err, "inventory.db")) << r.err;
    EXPECT_EQ(ReadFile(foreign), before);
    EXPECT_FALSE(fs::exists(foreign.string() + "-wal"));
    EXPECT_FALSE(fs::exists(foreign.string() + "-shm"));
  }
  EXPECT_EQ(ReadBytes(chip), BlankImage());
}

// The reading verbs read a store that this process may not write: a file
// of mode 0444 in a folder it may not write to (as root: a read-only mount).
TEST_F(StoreFaults, TheReadingVerbsReadAReadOnlyStore) {
  const fs::path folder = root / "archive";
  fs::create_directories(folder);
  const std::string db = (folder / "line.sqlite3").string();
  CreatePool(db);
  ASSERT_EQ(Run({"program", kExample, "--image", Chip("chip.bin").string(), "--yes", "--serial-pool",
                 "P", "--db", db}).status, 0);
  fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    if (!CanUnshare()) GTEST_SKIP() << "as root, needs a read-only mount";
    prefix = {"unshare", "--mount", "sh", "-c",
              "mount --bind '" + folder.string() + "' '" + folder.string() + "' && mount -o remount,ro,bind '" +
                  folder.string() + "' && exec \"$0\" \"$@\""};
  }
  const Result records = Run({"records", "--db", db, "--json"}, prefix);
  EXPECT_EQ(records.status, 0) << records.err;
  EXPECT_EQ(records.doc["records"].size(), 1u) << records.out;
  const Result status = Run({"pool", "status", "P", "--db", db, "--json"}, prefix);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.doc["pool"]["burnt"], 1);
  const Result list = Run({"pool", "list", "--db", db}, prefix);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(Has(list.out, "P: QT{n:06}, 1 to 999, free 998")) << list.out;
  fs::permissions(folder, fs::perms::owner_all);
}

// A store whose update of a number changes no row (a damaged index; here a
// trigger that skips the update) issues no number, and the chip is not touched.
TEST_F(StoreFaults, AReservationThatChangesNoRowBurnsNothing) {
  const std::string db = (root / "line.sqlite3").string();
  CreatePool(db);
  // A number given back: the next allocation updates its row.
  {
    auto store = prod::Store::Open(db);
    store->Finish(store->Reserve("P", "s"), prod::NumberEnd::Released);
  }
  prod::OpenSqlite(db)->Exec(
      "CREATE TRIGGER damaged BEFORE UPDATE ON qt70_numbers BEGIN SELECT RAISE(IGNORE); END");
  const fs::path chip = Chip("chip.bin");
  const Result r = Run({"program", kExample, "--image", chip.string(), "--yes", "--serial-pool", "P",
                        "--db", db});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(Has(r.err, "number 1 could not be reserved (0 rows changed where one must")) << r.err;
  EXPECT_EQ(ReadBytes(chip), BlankImage());
}

// CSV cells that a spreadsheet would run as a formula get a ' in front; the
// JSON export keeps the texts as they are, and the CSV reads back as stored.
TEST_F(StoreFaults, CsvCellsAreNeverFormulas) {
  const std::string db = (root / "line.sqlite3").string();
  ASSERT_EQ(Run({"pool", "create", "@SUM(1)", "--format", "-{n}", "--first", "1", "--last", "9",
                 "--db", db}).status, 0);
  const std::string station = "=HYPERLINK(\"http://x\",\"y\")";
  ASSERT_EQ(Run({"program", kExample, "--image", Chip("chip.bin").string(), "--yes", "--serial-pool",
                 "@SUM(1)", "--db", db, "--station", station}).status, 0);
  ASSERT_EQ(Run({"program", kExample, "--image", Chip("chip2.bin").string(), "--yes", "--db", db,
                 "--station", "\t+1"}).status, 0);

  const Result csv = Run({"records", "--db", db, "--format", "csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  std::istringstream in(csv.out);
  const auto rows = prod::ReadCsv(in);
  ASSERT_EQ(rows.size(), 3u) << csv.out;
  for (size_t r = 1; r < rows.size(); ++r) {
    for (const std::string& cell : rows[r]) {
      EXPECT_TRUE(cell.empty() || std::string("=+-@\t\r").find(cell[0]) == std::string::npos)
          << "a cell a spreadsheet would run: " << cell;
    }
  }
  EXPECT_EQ(rows[1][3], "'" + station);
  EXPECT_EQ(rows[1][8], "'@SUM(1)");
  EXPECT_EQ(rows[1][9], "'-1");
  EXPECT_EQ(rows[2][3], "'\t+1");
  const std::vector<prod::BurnRecord> stored = prod::Store::Open(db)->Records({});
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(prod::RecordFromCsvRow(rows[1]), stored[0]);
  EXPECT_EQ(prod::RecordFromCsvRow(rows[2]), stored[1]);

  const Result js = Run({"records", "--db", db, "--format", "json"});
  ASSERT_EQ(js.status, 0) << js.err;
  EXPECT_EQ(js.doc[0]["station"], station);
  EXPECT_EQ(js.doc[0]["serial"], "-1");
  EXPECT_EQ(js.doc[1]["station"], "\t+1");
}

// A run killed while it holds the copy of its configuration with the
// serial number leaves nothing of it behind.
TEST_F(StoreFaults, AKilledRunLeavesNoCopyOfItsConfiguration) {
  const fs::path tmp = root / "tmp";
  fs::create_directories(tmp);
  ScopedEnv tmpdir("TMPDIR", tmp.string());
  const std::string db = (root / "line.sqlite3").string();
  CreatePool(db);
  Started run = SlowProgram(db, "chip.bin");
  ASSERT_TRUE(WaitReserved(db, 1));
  run->Signal(SIGKILL);
  EXPECT_EQ(Finish(run).status, -SIGKILL);
  EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
}

// A configuration whose own address/value pairs set the registers the chip
// takes its serial number from would burn and lock every chip of a pool
// run only to end 7: it is refused before anything is sent or taken.
TEST_F(StoreFaults, PairsThatOverrideTheSerialNumberAreRefusedBeforeAnyBurn) {
  const std::string db = (root / "line.sqlite3").string();
  CreatePool(db);
  std::string xml = ReadFile(kExample);
  xml.replace(xml.find("<ADDRESS_VALUE/>"), 16,
              "<ADDRESS_VALUE><Value Address=\"0x251\">0x41</Value></ADDRESS_VALUE>");
  const fs::path config = root / "pairs.xml";
  std::ofstream(config) << xml;
  const fs::path chip = Chip("chip.bin");
  const Result r = Run({"program", config.string(), "--image", chip.string(), "--yes", "--serial-pool",
                        "P", "--db", db, "--json"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "the pairs of " + config.string() + " override the serial number")) << r.err;
  EXPECT_EQ(ReadBytes(chip), BlankImage());
  const json pool = PoolStatus(db);
  EXPECT_EQ(pool["next"], 1) << "a number was taken";
  EXPECT_EQ(pool["failed"], 0);
}

}  // namespace
}  // namespace qt70::test

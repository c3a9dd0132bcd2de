// The production store on a real SQLite file and a real PostgreSQL
// database: every state change of a pool's numbers, the refusals, the
// reservations of dead holders, records and their export, the schema version.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "store_rig.h"

namespace qt70::prod::test {
namespace {

// Runs `body` and returns the StoreError it throws (failing when it throws none).
template <typename F>
StoreError Thrown(F&& body) {
  try {
    body();
  } catch (const StoreError& e) {
    return e;
  }
  ADD_FAILURE() << "no StoreError";
  return StoreError(StoreError::Kind::Unavailable, "");
}

void ExpectError(const StoreError& e, StoreError::Kind kind, const std::string& part) {
  EXPECT_EQ(e.GetKind(), kind) << e.what();
  EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
}

// The counts of a pool, with the rule that every number is in exactly one
// of free, reserved, burnt and failed.
struct Counts {
  uint64_t free, reserved, burnt, failed, released;
  bool operator==(const Counts&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "free " << c.free << " reserved " << c.reserved << " burnt " << c.burnt << " failed "
            << c.failed << " released " << c.released;
}
Counts CountsOf(Store& store, const std::string& pool) {
  const PoolStatus s = store.Status(pool);
  EXPECT_EQ(s.free + s.reserved + s.burnt + s.failed, s.last - s.first + 1) << pool;
  EXPECT_LE(s.released, s.free);
  return {s.free, s.reserved, s.burnt, s.failed, s.released};
}

class Pools : public StoreTest {};

TEST_P(Pools, EveryStateChangeOfANumber) {
  auto store = Store::Open(Location());
  store->CreatePool({"lot", "QT{n:04}", 1, 5});
  const Holder me = Holder::Current("bench-1");
  PoolStatus s = store->Status("lot");
  EXPECT_EQ(s.format, "QT{n:04}");
  EXPECT_EQ(s.next, 1u);
  EXPECT_EQ(s.next_serial, "QT0001");
  EXPECT_EQ(CountsOf(*store, "lot"), (Counts{5, 0, 0, 0, 0}));

  const Reservation r1 = store->Reserve("lot", me);
  const Reservation r2 = store->Reserve("lot", me);
  EXPECT_EQ(r1.number, 1u);
  EXPECT_EQ(r1.serial, "QT0001");
  EXPECT_EQ(r2.serial, "QT0002");
  EXPECT_NE(r1.token, r2.token);
  EXPECT_EQ(CountsOf(*store, "lot"), (Counts{3, 2, 0, 0, 0}));

  store->Finish(r1, NumberEnd::Burnt);
  EXPECT_EQ(CountsOf(*store, "lot"), (Counts{3, 1, 1, 0, 0}));
  // A released number is free again and is the next one issued.
  store->Finish(r2, NumberEnd::Released);
  EXPECT_EQ(CountsOf(*store, "lot"), (Counts{4, 0, 1, 0, 1}));
  EXPECT_EQ(store->Status("lot").next_serial, "QT0002");
  const Reservation again = store->Reserve("lot", me);
  EXPECT_EQ(again.serial, "QT0002");
  EXPECT_NE(again.token, r2.token);
  EXPECT_EQ(CountsOf(*store, "lot"), (Counts{3, 1, 1, 0, 0}));
  // A failed number is never issued again.
  store->Finish(again, NumberEnd::Failed);
  EXPECT_EQ(CountsOf(*store, "lot"), (Counts{3, 0, 1, 1, 0}));
  EXPECT_EQ(store->Status("lot").next_serial, "QT0003");

  std::vector<std::string> rest;
  for (int i = 0; i < 3; ++i) rest.push_back(store->Reserve("lot", me).serial);
  EXPECT_EQ(rest, (std::vector<std::string>{"QT0003", "QT0004", "QT0005"}));
  ExpectError(Thrown([&] { store->Reserve("lot", me); }), StoreError::Kind::Exhausted,
              "pool lot in " + store->Location() + " has no free number left");
  s = store->Status("lot");
  EXPECT_FALSE(s.next);
  EXPECT_EQ(s.next_serial, "");
  EXPECT_EQ(PoolStatusToJson(s).dump(),
            R"({"burnt":1,"failed":1,"first":1,"format":"QT{n:04}","free":0,"last":5,"name":"lot",)"
            R"("next":null,"next_serial":null,"released":0,"reserved":3})");
  EXPECT_EQ(CountsOf(*store, "lot"), (Counts{0, 3, 1, 1, 0}));

  // Everything is in the store, not in the connection.
  auto other = Store::Open(Location());
  EXPECT_EQ(CountsOf(*other, "lot"), (Counts{0, 3, 1, 1, 0}));
}

TEST_P(Pools, OnlyTheHolderOfAnOpenReservationEndsIt) {
  auto store = Store::Open(Location());
  store->CreatePool({"p", "S{n}", 10, 20});
  const Holder me = Holder::Current();
  const Reservation r = store->Reserve("p", me);
  store->Finish(r, NumberEnd::Burnt);
  ExpectError(Thrown([&] { store->Finish(r, NumberEnd::Failed); }), StoreError::Kind::NotHeld,
              "the reservation of S10 in pool p cannot be ended failed: it is burnt already");

  const Reservation given = store->Reserve("p", me);
  store->Finish(given, NumberEnd::Released);
  const Reservation taken = store->Reserve("p", me);
  ASSERT_EQ(taken.number, given.number);
  // The first holder's token no longer ends the number's new reservation.
  ExpectError(Thrown([&] { store->Finish(given, NumberEnd::Burnt); }), StoreError::Kind::NotHeld,
              "issued again since");
  Reservation forged = taken;
  forged.token = "0123";
  EXPECT_EQ(Thrown([&] { store->Finish(forged, NumberEnd::Burnt); }).GetKind(),
            StoreError::Kind::NotHeld);
  Reservation elsewhere = taken;
  elsewhere.number = 19;
  ExpectError(Thrown([&] { store->Finish(elsewhere, NumberEnd::Burnt); }), StoreError::Kind::NotHeld,
              "it is not in the pool");
  store->Finish(taken, NumberEnd::Burnt);
  EXPECT_EQ(CountsOf(*store, "p"), (Counts{9, 0, 2, 0, 0}));
}

BurnRecord MinimalRecord(const Reservation& r) {
  BurnRecord record;
  record.started_ms = 1000;
  record.ended_ms = 2000;
  record.station = "s";
  record.target_kind = "port";
  record.target = "COM5";
  record.tool_version = "1";
  record.config_sha256 = Sha256Hex("x");
  record.pool = r.pool;
  record.serial = r.serial;
  return record;
}

TEST_P(Pools, TheEndOfARunAndItsRecordCommitTogether) {
  auto store = Store::Open(Location());
  store->CreatePool({"p", "S{n}", 1, 9});
  const Holder me = Holder::Current();
  const Reservation r = store->Reserve("p", me);
  const int64_t id = store->FinishWithRecord(r, NumberEnd::Burnt, MinimalRecord(r));
  EXPECT_EQ(CountsOf(*store, "p"), (Counts{8, 0, 1, 0, 0}));
  ASSERT_EQ(store->Records({"S1", std::nullopt}).size(), 1u);
  EXPECT_EQ(store->Records({})[0].id, id);

  // A refused record ends nothing.
  const Reservation r2 = store->Reserve("p", me);
  BurnRecord bad = MinimalRecord(r2);
  bad.station.clear();
  EXPECT_EQ(Thrown([&] { store->FinishWithRecord(r2, NumberEnd::Burnt, bad); }).GetKind(),
            StoreError::Kind::BadInput);
  EXPECT_EQ(CountsOf(*store, "p").reserved, 1u);
  // A reservation no longer held: the record is kept, and the caller told.
  store->Finish(r2, NumberEnd::Failed);
  const StoreError e = Thrown([&] { store->FinishWithRecord(r2, NumberEnd::Burnt, MinimalRecord(r2)); });
  ExpectError(e, StoreError::Kind::NotHeld, "it is failed already (the run's record was stored as record ");
  EXPECT_EQ(store->Records({"S2", std::nullopt}).size(), 1u);
  EXPECT_EQ(CountsOf(*store, "p"), (Counts{7, 0, 1, 1, 0}));
}

TEST_P(Pools, RefusalsSayWhatIsWrong) {
  auto store = Store::Open(Location());
  store->CreatePool({"lot", "QT{n:08}", 1, 1000});
  struct Case {
    PoolDefinition pool;
    StoreError::Kind kind;
    const char* part;
  } cases[] = {
      {{"lot", "QT{n:08}", 1, 10}, StoreError::Kind::Exists, "a pool named lot exists already"},
      {{"", "{n}", 1, 10}, StoreError::Kind::BadInput, "the pool name is empty"},
      {{"a\tb", "{n}", 1, 10}, StoreError::Kind::BadInput, "\"a\\tb\" has a character that is not printable"},
      {{std::string(65, 'x'), "{n}", 1, 10}, StoreError::Kind::BadInput, "65 characters; at most 64"},
      {{"new", "QT", 1, 10}, StoreError::Kind::BadInput, "has no placeholder"},
      {{"new", "QT{n:08}", 1, 10000000000000}, StoreError::Kind::BadInput,
       "pool new: the longest serial number, QT10000000000000, has 16 characters"},
      {{"new", "{n}", 9, 8}, StoreError::Kind::BadInput, "greater than the last"},
  };
  for (const Case& c : cases) {
    ExpectError(Thrown([&] { store->CreatePool(c.pool); }), c.kind, c.part);
  }
  // Nothing of a refused pool was created, and the existing one is as it was.
  const auto pools = store->ListPools();
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].last, 1000u);

  const Holder me = Holder::Current();
  ExpectError(Thrown([&] { store->Status("nope"); }), StoreError::Kind::NotFound,
              "there is no pool named nope");
  ExpectError(Thrown([&] { store->Reserve("no\x1bpe", me); }), StoreError::Kind::NotFound,
              "no\\epe");
  Holder nameless = me;
  nameless.station.clear();
  EXPECT_EQ(Thrown([&] { store->Reserve("lot", nameless); }).GetKind(), StoreError::Kind::BadInput);
}

TEST_P(Pools, AHugeRangeCostsNoRows) {
  auto store = Store::Open(Location());
  store->CreatePool({"huge", "{n}", 0, 999999999999999});
  store->CreatePool({"hex", "H{n:8X}", 0xFFFFFFF0, 0xFFFFFFFF});
  const Holder me = Holder::Current();
  const Reservation r = store->Reserve("huge", me);
  EXPECT_EQ(r.serial, "0");
  EXPECT_EQ(store->Reserve("hex", me).serial, "HFFFFFFF0");
  const auto pools = store->ListPools();
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[0].name, "hex");
  EXPECT_EQ(pools[0].free, 15u);
  EXPECT_EQ(pools[1].name, "huge");
  EXPECT_EQ(pools[1].free, 999999999999999u);
  EXPECT_EQ(pools[1].reserved, 1u);
  EXPECT_EQ(pools[1].next_serial, "1");
  EXPECT_EQ(PoolStatusToJson(pools[1])["next"], 1);
  EXPECT_EQ(PoolStatusToJson(pools[1])["free"], 999999999999999u);
  if (GetParam() == Kind::Sqlite) {
    EXPECT_LT(fs::file_size(Location()), 1u << 20);
  }
}

// A child process that reserves a number, reports it through a pipe and
// waits to be killed.
pid_t ReserveAndWait(const std::string& location, const std::string& pool, uint64_t* number) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    uint64_t n = 0;
    try {
      auto store = Store::Open(location);
      n = store->Reserve(pool, Holder::Current()).number;
    } catch (...) {
      ::_exit(3);
    }
    if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(4);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  const ssize_t got = ::read(fds[0], number, sizeof *number);
  ::close(fds[0]);
  return got == sizeof *number ? pid : -1;
}

TEST_P(Pools, AbandonedReservationsAreFailedAndNeverReissued) {
  auto store = Store::Open(Location());
  store->CreatePool({"lot", "N{n}", 1, 100});
  const Holder me = Holder::Current("station-a");

  // 1. A process killed while it holds a number.
  uint64_t killed_number = 0;
  const pid_t child = ReserveAndWait(Location(), "lot", &killed_number);
  ASSERT_GT(child, 0);
  EXPECT_EQ(killed_number, 1u);
  // While it lives, its number stays reserved.
  const Reservation mine = store->Reserve("lot", me);
  EXPECT_EQ(mine.number, 2u);
  EXPECT_EQ(CountsOf(*store, "lot").reserved, 2u);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // 2. A holder recorded before the machine restarted.
  Holder before_boot = me;
  before_boot.boot_id = "00000000-0000-0000-0000-000000000000";
  const Reservation lost_in_boot = store->Reserve("lot", before_boot);
  // 3. A holder whose pid now belongs to another process (this one).
  Holder reused_pid = me;
  reused_pid.start_ticks += 1;
  const Reservation lost_to_reuse = store->Reserve("lot", reused_pid);
  // 4. A holder on another machine: this machine cannot judge it.
  Holder elsewhere = me;
  elsewhere.host_id = "another-machine";
  elsewhere.pid = 999999999;
  const Reservation remote = store->Reserve("lot", elsewhere);

  // The next allocation on this machine finds 1 to 3 dead; its own live
  // reservation (2) and the other machine's stay.
  const Reservation next = store->Reserve("lot", me);
  EXPECT_EQ(next.number, 6u);
  EXPECT_EQ(CountsOf(*store, "lot"), (Counts{94, 3, 0, 3, 0}));
  ExpectError(Thrown([&] { store->Finish(lost_in_boot, NumberEnd::Burnt); }), StoreError::Kind::NotHeld,
              "failed already (abandoned: the machine restarted while station station-a held it)");
  ExpectError(Thrown([&] { store->Finish(lost_to_reuse, NumberEnd::Burnt); }), StoreError::Kind::NotHeld,
              "ended while holding it");
  store->Finish(mine, NumberEnd::Burnt);
  store->Finish(remote, NumberEnd::Released);
  store->Finish(next, NumberEnd::Released);
  // The released numbers come back; the failed ones never do.
  EXPECT_EQ(store->Reserve("lot", me).number, 5u);
  EXPECT_EQ(store->Reserve("lot", me).number, 6u);
  EXPECT_EQ(store->Reserve("lot", me).number, 7u);
  EXPECT_EQ(store->ReapDead(), 0u);
}

TEST_P(Pools, RecordsRoundTripThroughTheStoreAndTheExports) {
  auto store = Store::Open(Location());
  auto record = [](int i) {
    BurnRecord r;
    r.started_ms = 1714558830000 + i * 60000;
    r.ended_ms = r.started_ms + 150;
    r.station = "line-1";
    r.target_kind = i % 2 ? "image" : "port";
    r.target = i % 2 ? "/srv/chip, \"7\".bin" : "COM5";
    r.tool_version = "1.1.0.3";
    r.config_sha256 = Sha256Hex("config " + std::to_string(i));
    if (i != 2) {
      r.pool = "lot";
      r.serial = "QT" + std::to_string(i);
    }
    OtpImage image{};
    image[0x40] = static_cast<uint8_t>(i);
    r.image_before = image;
    if (i != 1) {
      image[4] = 0x47;
      r.image_after = image;
    }
    r.write_entries = 68;
    r.failed_bytes = i == 3 ? 1 : 0;
    r.verification = i == 3 ? Verification::Differs : Verification::Match;
    r.result = i == 3 ? RunOutcome::BitsFailed : RunOutcome::Success;
    r.exit_status = i == 3 ? 5 : 0;
    r.requests = 1471 + static_cast<uint64_t>(i);
    r.duration_us = 150000;
    return r;
  };
  std::vector<BurnRecord> stored;
  for (int i = 0; i < 4; ++i) {
    stored.push_back(record(i));
    stored.back().id = store->AddRecord(stored.back());
    if (i) {
      EXPECT_GT(stored[i].id, stored[i - 1].id);
    }
  }
  EXPECT_EQ(store->Records({}), stored);
  EXPECT_EQ(store->Records({"QT3", std::nullopt}), std::vector<BurnRecord>{stored[3]});
  EXPECT_EQ(store->Records({std::nullopt, stored[2].started_ms}),
            (std::vector<BurnRecord>{stored[2], stored[3]}));
  EXPECT_EQ(store->Records({"QT1", stored[2].started_ms}), std::vector<BurnRecord>{});

  std::ostringstream csv, json;
  ExportRecords(*store, {}, ExportFormat::Csv, csv);
  ExportRecords(*store, {}, ExportFormat::Json, json);
  std::istringstream csv_in(csv.str());
  const auto rows = ReadCsv(csv_in);
  ASSERT_EQ(rows.size(), stored.size() + 1);
  const auto array = nlohmann::json::parse(json.str());
  ASSERT_TRUE(array.is_array());
  ASSERT_EQ(array.size(), stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(RecordFromCsvRow(rows[i + 1]), stored[i]) << i;
    EXPECT_EQ(RecordFromJson(array[i]), stored[i]) << i;
  }
  // An export that finds nothing is still a valid document.
  std::ostringstream empty_csv, empty_json;
  ExportRecords(*store, {"none", std::nullopt}, ExportFormat::Csv, empty_csv);
  ExportRecords(*store, {"none", std::nullopt}, ExportFormat::Json, empty_json);
  std::istringstream header_only(empty_csv.str());
  EXPECT_EQ(ReadCsv(header_only).size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(empty_json.str()), nlohmann::json::array());
}

TEST_P(Pools, RecordTextsThatAreNotUtf8AreKeptAsLatin1) {
  auto store = Store::Open(Location());
  BurnRecord r;
  r.started_ms = r.ended_ms = 1000;
  r.station = "Caf\xE9";  // ISO-8859-1
  r.target_kind = "image";
  r.target = "/tmp/\xFF.bin";
  r.tool_version = "1";
  r.config_sha256 = Sha256Hex("");
  store->AddRecord(r);
  const auto back = store->Records({});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].station, "Caf\xC3\xA9");
  EXPECT_EQ(back[0].target, "/tmp/\xC3\xBF.bin");
  std::ostringstream json;
  ExportRecords(*store, {}, ExportFormat::Json, json);
  EXPECT_EQ(nlohmann::json::parse(json.str())[0]["station"], "Caf\xC3\xA9");

  r.config_sha256 = "nope";
  ExpectError(Thrown([&] { store->AddRecord(r); }), StoreError::Kind::BadInput, "SHA-256");
  EXPECT_EQ(store->Records({}).size(), 1u);
}

TEST_P(Pools, ANewerSchemaIsRefusedAndLeftAsItIs) {
  {
    auto store = Store::Open(Location());
    store->CreatePool({"lot", "{n}", 1, 9});
  }
  // Opening again keeps what is there.
  EXPECT_EQ(Store::Open(Location())->Status("lot").last, 9u);
  auto link = GetParam() == Kind::Sqlite ? OpenSqlite(Location()) : OpenPostgres(Location());
  link->Exec("UPDATE qt70_meta SET value = '2' WHERE key = 'schema_version'");
  const StoreError e = Thrown([&] { Store::Open(Location()); });
  ExpectError(e, StoreError::Kind::NewerSchema, "has schema version 2, newer than this qt70otp knows (1)");
  EXPECT_EQ(link->Exec("SELECT value FROM qt70_meta")[0][0], "2");
  EXPECT_EQ(link->Exec("SELECT count(*) FROM qt70_pools")[0][0], "1");

  link->Exec("UPDATE qt70_meta SET value = 'x' WHERE key = 'schema_version'");
  ExpectError(Thrown([&] { Store::Open(Location()); }), StoreError::Kind::Unavailable,
              "no valid schema version (\"x\")");
}

INSTANTIATE_TEST_SUITE_P(Stores, Pools, ::testing::Values(Kind::Sqlite, Kind::Postgres), KindName);

// --- Where the store is, and what is not a store --------------------------------

class StoreLocation : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"QT70OTP_DB", "XDG_DATA_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : m_saved) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  ScratchDir m_dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST_F(StoreLocation, DefaultFileIsCreatedWithItsFolderOnFirstUse) {
  ::unsetenv("QT70OTP_DB");
  ::setenv("XDG_DATA_HOME", (m_dir.Path() / "xdg").c_str(), 1);
  const fs::path expected = m_dir.Path() / "xdg" / "qt70otp" / "production.sqlite3";
  EXPECT_EQ(DefaultStorePath(), expected.string());
  Store::Open("")->CreatePool({"lot", "{n}", 1, 2});
  EXPECT_TRUE(fs::is_regular_file(expected));
  // The file is a WAL database.
  EXPECT_EQ(OpenSqlite(expected.string())->Exec("PRAGMA journal_mode")[0][0], "wal");

  // Without XDG_DATA_HOME (or with a relative one): ~/.local/share.
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", (m_dir.Path() / "home").c_str(), 1);
  EXPECT_EQ(DefaultStorePath(), (m_dir.Path() / "home/.local/share/qt70otp/production.sqlite3").string());

  // QT70OTP_DB names another store; --db wins over both.
  ::setenv("QT70OTP_DB", (m_dir.Path() / "env.sqlite3").c_str(), 1);
  EXPECT_EQ(ResolveStoreLocation(""), (m_dir.Path() / "env.sqlite3").string());
  EXPECT_EQ(ResolveStoreLocation("postgresql:///x"), "postgresql:///x");
  Store::Open("");
  EXPECT_TRUE(fs::exists(m_dir.Path() / "env.sqlite3"));
  EXPECT_FALSE(fs::exists(m_dir.Path() / "home"));
}

TEST_F(StoreLocation, WhatIsNotAStoreIsRefusedAndLeftAsItIs) {
  const fs::path fifo = m_dir.Path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path text = m_dir.Path() / "notes.txt";
  std::ofstream(text) << std::string(4096, 'x');
  const fs::path foreign = m_dir.Path() / "other.db";
  OpenSqlite(foreign.string())->Exec("CREATE TABLE inventory (item TEXT)");

  struct Case {
    fs::path path;
    const char* part;
  } cases[] = {
      {fifo, "it is not a regular file"},
      {m_dir.Path(), "it is a folder"},
      {text, "file is not a database"},
      {foreign, "the file is a database of another program; it was left as it is"},
      {m_dir.Path() / "missing" / "store.sqlite3", "unable to open database file"},
  };
  for (const Case& c : cases) {
    const StoreError e = Thrown([&] { Store::Open(c.path.string()); });
    ExpectError(e, StoreError::Kind::Unavailable, "production store " + c.path.string());
    EXPECT_NE(std::string(e.what()).find(c.part), std::string::npos) << e.what();
  }
  EXPECT_EQ(fs::file_size(text), 4096u);
  EXPECT_EQ(OpenSqlite(foreign.string())->Exec("SELECT count(*) FROM sqlite_master")[0][0], "1");
  EXPECT_FALSE(fs::exists(m_dir.Path() / "missing"));
}

TEST(PostgresLocation, AnUnreachableServerIsReportedWithoutItsPassword) {
  const std::string uri = "postgresql://line:s3cret@/qt70?host=/nonexistent-qt70-socket&connect_timeout=2";
  const StoreError e = Thrown([&] { Store::Open(uri); });
  ExpectError(e, StoreError::Kind::Unavailable, "production store postgresql://line:***@/qt70");
  EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();

  struct Case {
    const char* uri;
    const char* shown;
  } cases[] = {
      {"postgresql://u:pw@host:5432/db", "postgresql://u:***@host:5432/db"},
      {"postgresql://u@host/db", "postgresql://u@host/db"},
      {"postgres://host/db?user=u&password=pw&sslmode=require", "postgres://host/db?user=u&password=***&sslmode=require"},
      {"postgresql:///db?password=pw", "postgresql:///db?password=***"},
      {"postgresql://u:p@ss@host/db", "postgresql://u:***@host/db"},
      {"postgresql:///db?pass%77ord=pw&user=u", "postgresql:///db?pass%77ord=***&user=u"},
      {"postgresql:///db?%70assword=pw", "postgresql:///db?%70assword=***"},
      {"postgresql:///db?mypassword=x&password=", "postgresql:///db?mypassword=x&password=***"},
      {"postgresql:///db?host=/tmp&password=a&password=b", "postgresql:///db?host=/tmp&password=***&password=***"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactUri(c.uri), c.shown) << c.uri;
  EXPECT_TRUE(IsPostgresUri("postgres://x"));
  EXPECT_FALSE(IsPostgresUri("/var/lib/postgresql://x"));
}

}  // namespace
}  // namespace qt70::prod::test

// The production store on a real SQLite file and a real PostgreSQL
// database: every state change of a pool's numbers, the refusals, the
// reservations of gone holders (leases), records and their export, the
// schema version and its migration.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "production/redact.h"
#include "production/spool.h"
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
  const std::string me = "bench-1";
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
            R"("next":null,"next_serial":null,"released":0,"reserved":3,"reserved_abandoned":0,)"
            R"("reserved_unchecked":0})");
  EXPECT_EQ(CountsOf(*store, "lot"), (Counts{0, 3, 1, 1, 0}));

  // Everything is in the store, not in the connection.
  auto other = Store::Open(Location());
  EXPECT_EQ(CountsOf(*other, "lot"), (Counts{0, 3, 1, 1, 0}));
}

TEST_P(Pools, OnlyTheHolderOfAnOpenReservationEndsIt) {
  auto store = Store::Open(Location());
  store->CreatePool({"p", "S{n}", 10, 20});
  const std::string me = "station";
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
  // Whole strings moved in: GCC 12 at -O3 takes the assignment of a short
  // literal to an empty string here for an overlapping copy (-Wrestrict).
  record.station = std::string("s");
  record.target_kind = std::string("port");
  record.target = std::string("COM5");
  record.tool_version = std::string("1");
  record.config_sha256 = Sha256Hex("x");
  record.pool = r.pool;
  record.serial = r.serial;
  return record;
}

TEST_P(Pools, TheEndOfARunAndItsRecordCommitTogetherAndOnce) {
  auto store = Store::Open(Location());
  store->CreatePool({"p", "S{n}", 1, 9});
  const std::string me = "station";
  const Reservation r = store->Reserve("p", me);
  const std::string uid = NewUniqueId();
  const RunEnding first = store->FinishWithRecord(r, NumberEnd::Burnt, MinimalRecord(r), uid);
  EXPECT_EQ(first.number.end, NumberEnd::Burnt);
  EXPECT_EQ(first.number.problem, "");
  EXPECT_EQ(CountsOf(*store, "p"), (Counts{8, 0, 1, 0, 0}));
  ASSERT_EQ(store->Records({"S1", std::nullopt}).size(), 1u);
  EXPECT_EQ(store->Records({})[0].id, first.record_id);
  // The same end with the same record again (a retry whose first commit got
  // through before its connection broke, or the spool): stored once.
  const RunEnding again = store->FinishWithRecord(r, NumberEnd::Burnt, MinimalRecord(r), uid);
  EXPECT_EQ(again.record_id, first.record_id);
  EXPECT_EQ(again.number.end, NumberEnd::Burnt);
  EXPECT_EQ(again.number.problem, "");
  EXPECT_EQ(store->Records({}).size(), 1u);
  EXPECT_EQ(store->AddRecord(MinimalRecord(r), uid), first.record_id);
  EXPECT_EQ(store->Finish(r, NumberEnd::Burnt), NumberEnd::Burnt);

  // A refused record ends nothing.
  const Reservation r2 = store->Reserve("p", me);
  BurnRecord bad = MinimalRecord(r2);
  bad.station.clear();
  EXPECT_EQ(Thrown([&] { store->FinishWithRecord(r2, NumberEnd::Burnt, bad); }).GetKind(),
            StoreError::Kind::BadInput);
  EXPECT_EQ(CountsOf(*store, "p").reserved, 1u);
  // A reservation ended otherwise already: the record is kept, the number
  // keeps its end, and the caller is told.
  store->Finish(r2, NumberEnd::Failed);
  const RunEnding late = store->FinishWithRecord(r2, NumberEnd::Burnt, MinimalRecord(r2), NewUniqueId());
  EXPECT_GT(late.record_id, first.record_id);
  EXPECT_EQ(late.number.end, NumberEnd::Failed);
  EXPECT_NE(late.number.problem.find("cannot be ended burnt: it is failed already"), std::string::npos)
      << late.number.problem;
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

  const std::string me = "station";
  ExpectError(Thrown([&] { store->Status("nope"); }), StoreError::Kind::NotFound,
              "there is no pool named nope");
  ExpectError(Thrown([&] { store->Reserve("no\x1bpe", me); }), StoreError::Kind::NotFound,
              "no\\epe");
  EXPECT_EQ(Thrown([&] { store->Reserve("lot", ""); }).GetKind(), StoreError::Kind::BadInput);
}

TEST_P(Pools, AHugeRangeCostsNoRows) {
  auto store = Store::Open(Location());
  store->CreatePool({"huge", "{n}", 0, 999999999999999});
  store->CreatePool({"hex", "H{n:8X}", 0xFFFFFFF0, 0xFFFFFFFF});
  const std::string me = "station";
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

// A child process that reserves a number under its own connection (and
// lease), reports the reservation through a pipe and waits to be killed.
pid_t ReserveAndWait(const std::string& location, const std::string& pool, Reservation* taken) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string line;
    std::unique_ptr<Store> store;  // its connection holds the lease until the child is killed
    try {
      store = Store::Open(location);
      const Reservation r = store->Reserve(pool, "child");
      line = std::to_string(r.number) + " " + r.serial + " " + r.token + " " + r.lease + "\n";
    } catch (...) {
      ::_exit(3);
    }
    if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char buffer[512] = {};
  const ssize_t got = ::read(fds[0], buffer, sizeof buffer - 1);
  ::close(fds[0]);
  std::istringstream fields(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0));
  taken->pool = pool;
  if (!(fields >> taken->number >> taken->serial >> taken->token >> taken->lease)) return -1;
  return pid;
}

TEST_P(Pools, OnlyReservationsWhoseLeaseCanBeTakenAreFailed) {
  auto store = Store::Open(Location());
  store->CreatePool({"lot", "N{n}", 1, 100});

  // 1. A live holder in another process, and one on another connection of
  // this process: their leases are held, their numbers stay reserved.
  Reservation killed;
  const pid_t child = ReserveAndWait(Location(), "lot", &killed);
  ASSERT_GT(child, 0);
  EXPECT_EQ(killed.number, 1u);
  auto other = Store::Open(Location());
  const Reservation others = other->Reserve("lot", "station-b");
  const Reservation mine = store->Reserve("lot", "station-a");
  EXPECT_EQ(mine.number, 3u);
  EXPECT_EQ(CountsOf(*store, "lot"), (Counts{97, 3, 0, 0, 0}));
  EXPECT_EQ(store->Status("lot").reserved_abandoned, 0u);

  // 2. The child is killed: its lease is free. A look only tells; the next
  // allocation marks its number failed, never to be issued again.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // (A PostgreSQL server ends the session of a dead client a moment later.)
  for (int i = 0; i < 500 && store->Status("lot").reserved_abandoned == 0; ++i) ::usleep(10000);
  EXPECT_EQ(store->Status("lot").reserved_abandoned, 1u);
  EXPECT_EQ(CountsOf(*store, "lot").reserved, 3u);

  // 3. A reservation whose lease cannot be checked (made by a qt70otp
  // before leases, or whose lease is gone from where the store keeps it)
  // stays reserved: never issued again, never marked failed.
  const Reservation unchecked = other->Reserve("lot", "station-b");
  auto link = GetParam() == Kind::Sqlite ? OpenSqlite(Location()) : OpenPostgres(Location());
  link->Exec("UPDATE qt70_numbers SET lease = NULL WHERE number = $1", {static_cast<int64_t>(unchecked.number)});

  const Reservation next = store->Reserve("lot", "station-a");
  EXPECT_EQ(next.number, 5u);
  PoolStatus status = store->Status("lot");
  EXPECT_EQ(CountsOf(*store, "lot"), (Counts{95, 4, 0, 1, 0}));
  EXPECT_EQ(status.reserved_abandoned, 0u);
  EXPECT_EQ(status.reserved_unchecked, 1u);
  const auto note = link->Exec("SELECT note FROM qt70_numbers WHERE number = 1");
  EXPECT_EQ(note.at(0).at(0).value_or(""),
            "abandoned: station child (process " + std::to_string(child) + " on " + HostName() +
                ") ended while holding it");
  EXPECT_EQ(store->ReapAbandoned(), 0u);

  // 4. The killed holder's run burnt its number all the same (its end came
  // later, from a new connection or the spool): a burnt beats the mark.
  EXPECT_EQ(store->Finish(killed, NumberEnd::Burnt), NumberEnd::Burnt);
  store->Finish(others, NumberEnd::Released);
  store->Finish(mine, NumberEnd::Burnt);
  store->Finish(next, NumberEnd::Released);
  EXPECT_EQ(CountsOf(*store, "lot"), (Counts{97, 1, 2, 0, 2}));
  // The released numbers come back; the burnt and the unchecked ones never do.
  EXPECT_EQ(store->Reserve("lot", "station-a").number, 2u);
  EXPECT_EQ(store->Reserve("lot", "station-a").number, 5u);
  EXPECT_EQ(store->Reserve("lot", "station-a").number, 6u);
  EXPECT_EQ(store->Status("lot").reserved_unchecked, 1u);
}

// A store whose update changes no row where it must change one (a damaged
// index, here a trigger that skips the row) issues no number: it says so.
TEST_P(Pools, AReservationThatChangesNoRowIssuesNoNumber) {
  auto store = Store::Open(Location());
  store->CreatePool({"lot", "N{n}", 1, 100});
  const Reservation given = store->Reserve("lot", "s");
  store->Finish(given, NumberEnd::Released);
  auto link = GetParam() == Kind::Sqlite ? OpenSqlite(Location()) : OpenPostgres(Location());
  if (GetParam() == Kind::Sqlite) {
    link->Exec("CREATE TRIGGER skip BEFORE UPDATE ON qt70_numbers BEGIN SELECT RAISE(IGNORE); END");
  } else {
    link->Exec("CREATE FUNCTION skip() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NULL; END'");
    link->Exec("CREATE TRIGGER skip BEFORE UPDATE ON qt70_numbers FOR EACH ROW EXECUTE FUNCTION skip()");
  }
  ExpectError(Thrown([&] { store->Reserve("lot", "s"); }), StoreError::Kind::Unavailable,
              "number 1 could not be reserved (0 rows changed where one must");
  link->Exec("DROP TRIGGER skip" + std::string(GetParam() == Kind::Sqlite ? "" : " ON qt70_numbers"));
  EXPECT_EQ(CountsOf(*store, "lot"), (Counts{100, 0, 0, 0, 1}));
  EXPECT_EQ(store->Reserve("lot", "s").number, 1u);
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
    // Reasons of several lines, one that a spreadsheet would take for a
    // formula, one of 8-bit text.
    if (i == 3) r.reason = "ERROR: Some bits were not programmed correctly.\n032 = 01 m1 = 01 m2 = 01";
    if (i == 2) r.reason = "-2 fields, \"quoted\"\r\nand more";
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
  link->Exec("UPDATE qt70_meta SET value = '4' WHERE key = 'schema_version'");
  for (bool write : {true, false}) {
    const StoreError e = Thrown([&] { write ? Store::Open(Location()) : Store::OpenReadOnly(Location()); });
    ExpectError(e, StoreError::Kind::NewerSchema, "has schema version 4, newer than this qt70otp knows (3)");
  }
  EXPECT_EQ(link->Exec("SELECT value FROM qt70_meta")[0][0], "4");
  EXPECT_EQ(link->Exec("SELECT count(*) FROM qt70_pools")[0][0], "1");

  link->Exec("UPDATE qt70_meta SET value = 'x' WHERE key = 'schema_version'");
  ExpectError(Thrown([&] { Store::Open(Location()); }), StoreError::Kind::NotAStore,
              "no valid schema version (\"x\")");
}

// A store made by the qt70otp before leases and record ids (schema 1), as
// it made them, with a number reserved by one of its runs.
void MakeSchema1Store(SqlLink& link) {
  const bool pg = link.GetDialect() == Dialect::Postgres;
  const std::string id = pg ? "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY" : "INTEGER PRIMARY KEY";
  for (const std::string& sql : {
           std::string("CREATE TABLE qt70_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"),
           std::string("CREATE TABLE qt70_pools (name TEXT PRIMARY KEY, format TEXT NOT NULL,"
                       " first_number BIGINT NOT NULL, last_number BIGINT NOT NULL,"
                       " next_number BIGINT NOT NULL, created_ms BIGINT NOT NULL)"),
           std::string("CREATE TABLE qt70_numbers (pool TEXT NOT NULL REFERENCES qt70_pools (name),"
                       " number BIGINT NOT NULL, serial TEXT NOT NULL, state TEXT NOT NULL CHECK"
                       " (state IN ('reserved', 'burnt', 'failed', 'released')), token TEXT NOT NULL,"
                       " station TEXT NOT NULL, host_id TEXT NOT NULL, boot_id TEXT NOT NULL,"
                       " pid BIGINT NOT NULL, start_ticks BIGINT NOT NULL, issues BIGINT NOT NULL,"
                       " reserved_ms BIGINT NOT NULL, ended_ms BIGINT, note TEXT,"
                       " PRIMARY KEY (pool, number))"),
           std::string("CREATE INDEX qt70_numbers_by_state ON qt70_numbers (pool, state, number)"),
           std::string("CREATE INDEX qt70_numbers_by_host ON qt70_numbers (host_id, state)"),
           "CREATE TABLE qt70_records (id " + id +
               ", started_ms BIGINT NOT NULL, ended_ms BIGINT NOT NULL, station TEXT NOT NULL,"
               " target_kind TEXT NOT NULL, target TEXT NOT NULL, tool_version TEXT NOT NULL,"
               " config_sha256 TEXT NOT NULL, pool TEXT, serial TEXT, image_before TEXT, image_after"
               " TEXT, write_entries BIGINT NOT NULL, failed_bytes BIGINT NOT NULL, verification TEXT"
               " NOT NULL, result TEXT NOT NULL, exit_status BIGINT NOT NULL, requests BIGINT NOT"
               " NULL, duration_us BIGINT NOT NULL)",
           std::string("CREATE INDEX qt70_records_by_serial ON qt70_records (serial)"),
           std::string("CREATE INDEX qt70_records_by_start ON qt70_records (started_ms)"),
           std::string("INSERT INTO qt70_meta VALUES ('schema_version', '1')"),
           std::string("INSERT INTO qt70_pools VALUES ('lot', 'N{n}', 1, 9, 3, 0)"),
           std::string("INSERT INTO qt70_numbers VALUES ('lot', 1, 'N1', 'burnt', 'a', 'old', 'm', 'b',"
                       " 7, 1, 1, 0, 1, NULL)"),
           std::string("INSERT INTO qt70_numbers VALUES ('lot', 2, 'N2', 'reserved', 'b', 'old', 'm', 'b',"
                       " 999999999, 1, 1, 0, NULL, NULL)"),
           std::string("INSERT INTO qt70_records (started_ms, ended_ms, station, target_kind, target,"
                       " tool_version, config_sha256, pool, serial, write_entries, failed_bytes,"
                       " verification, result, exit_status, requests, duration_us) VALUES (1000,"
                       " 2000, 'old', 'port', 'COM5', '1', '" +
                       Sha256Hex("x") + "', 'lot', 'N1', 68, 0, 'match', 'success', 0, 1471, 1000)"),
       }) {
    link.Exec(sql);
  }
}

TEST_P(Pools, AStoreOfSchema1IsReadAsItIsAndBroughtUpToDateWhenWritten) {
  {
    auto link = GetParam() == Kind::Sqlite ? OpenSqlite(Location()) : OpenPostgres(Location());
    MakeSchema1Store(*link);
  }
  // Read as it is: nothing changes in it.
  {
    auto reader = Store::OpenReadOnly(Location());
    EXPECT_EQ(reader->Records({}).size(), 1u);
    const PoolStatus status = reader->Status("lot");
    EXPECT_EQ(status.reserved, 1u);
    EXPECT_EQ(status.reserved_unchecked, 1u) << "a reservation without a lease cannot be checked";
  }
  auto link = GetParam() == Kind::Sqlite ? OpenSqlite(Location()) : OpenPostgres(Location());
  EXPECT_EQ(link->Exec("SELECT value FROM qt70_meta")[0][0], "1");

  // Opened to write: migrated, with everything it held.
  auto store = Store::Open(Location());
  EXPECT_EQ(link->Exec("SELECT value FROM qt70_meta")[0][0], "3");
  const std::vector<BurnRecord> records = store->Records({});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].serial, "N1");
  EXPECT_EQ(records[0].requests, 1471u);
  // The old run's reservation stays reserved: it has no lease to take.
  const Reservation r = store->Reserve("lot", "new");
  EXPECT_EQ(r.number, 3u);
  EXPECT_EQ(CountsOf(*store, "lot"), (Counts{6, 2, 1, 0, 0}));
  EXPECT_EQ(store->Status("lot").reserved_unchecked, 1u);
  // Its holder can still end it with its token; the new run works as ever.
  Reservation old{"lot", 2, "N2", "b", ""};
  EXPECT_EQ(store->Finish(old, NumberEnd::Burnt), NumberEnd::Burnt);
  const std::string uid = NewUniqueId();
  const RunEnding ending = store->FinishWithRecord(r, NumberEnd::Burnt, MinimalRecord(r), uid);
  EXPECT_EQ(store->AddRecord(MinimalRecord(r), uid), ending.record_id);
  EXPECT_EQ(CountsOf(*store, "lot"), (Counts{6, 0, 3, 0, 0}));
  EXPECT_EQ(link->Exec("SELECT host FROM qt70_numbers WHERE number = 3")[0][0], HostName());
  // Opening it again finds it up to date.
  EXPECT_EQ(Store::Open(Location())->Records({}).size(), 2u);
}

// A store made by the qt70otp before reasons (schema 2): today's store
// without the records' reason column, holding a record.
std::unique_ptr<SqlLink> MakeSchema2Store(const std::string& location, bool sqlite,
                                          const BurnRecord& record) {
  Store::Open(location)->AddRecord(record, NewUniqueId());
  auto link = sqlite ? OpenSqlite(location) : OpenPostgres(location);
  link->Exec("ALTER TABLE qt70_records DROP COLUMN reason");
  link->Exec("UPDATE qt70_meta SET value = '2' WHERE key = 'schema_version'");
  return link;
}

TEST_P(Pools, AStoreOfSchema2IsReadWithoutReasonsAndGainsThemWhenWritten) {
  BurnRecord old = MinimalRecord({"lot", 1, "N1", "", ""});
  old.station = "old";
  old.result = RunOutcome::DeviceError;
  old.exit_status = 4;
  auto link = MakeSchema2Store(Location(), GetParam() == Kind::Sqlite, old);
  // Read as it is: its records have no reason, and nothing changes in it.
  {
    auto reader = Store::OpenReadOnly(Location());
    const std::vector<BurnRecord> records = reader->Records({});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].reason, "");
    EXPECT_EQ(records[0].station, "old");
    std::ostringstream csv;
    ExportRecords(*reader, {}, ExportFormat::Csv, csv);
    std::istringstream in(csv.str());
    const auto rows = ReadCsv(in);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].back(), "reason");
    EXPECT_EQ(RecordFromCsvRow(rows[1]).reason, "");
  }
  EXPECT_EQ(link->Exec("SELECT value FROM qt70_meta")[0][0], "2");

  // Opened to write: migrated, the old record kept without a reason, a new
  // one stored with its own.
  auto store = Store::Open(Location());
  EXPECT_EQ(link->Exec("SELECT value FROM qt70_meta")[0][0], "3");
  BurnRecord now = old;
  now.started_ms = 3000;
  now.ended_ms = 4000;
  now.reason = "The port is not free";
  now.id = store->AddRecord(now, NewUniqueId());
  const std::vector<BurnRecord> records = store->Records({});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].reason, "");
  EXPECT_EQ(records[1], now);
  EXPECT_EQ(link->Exec("SELECT count(*) FROM qt70_records WHERE reason IS NULL")[0][0], "1");
  // Opened again, read-only too, it is up to date.
  EXPECT_EQ(Store::OpenReadOnly(Location())->Records({})[1].reason, "The port is not free");
  EXPECT_EQ(Store::Open(Location())->Records({}).size(), 2u);
}

// A spool entry written by the qt70otp before reasons (its record has no
// "reason" member) for a store of that time: the next qt70otp that opens
// the store migrates it and stores the entry, its record without a reason.
TEST_P(Pools, ASpoolEntryWrittenBeforeReasonsIsStoredAfterTheMigration) {
  Reservation held;
  {
    auto before = Store::Open(Location());
    before->CreatePool({"lot", "N{n}", 1, 9});
    held = before->Reserve("lot", "bench");
  }
  auto link = MakeSchema2Store(Location(), GetParam() == Kind::Sqlite, MinimalRecord(held));

  BurnRecord spooled = MinimalRecord(held);
  spooled.started_ms = 5000;
  spooled.ended_ms = 6000;
  spooled.result = RunOutcome::BitsFailed;
  spooled.exit_status = 5;
  spooled.failed_bytes = 1;
  SpoolEntry entry;
  entry.uid = NewUniqueId();
  entry.store = Location();
  entry.reservation = held;
  entry.end = NumberEnd::Failed;
  entry.record = spooled;
  const std::string path = WriteSpoolEntry(Location(), entry);
  {
    // As the older qt70otp wrote it: the record's members without the reason.
    std::ifstream in(path);
    nlohmann::json json = nlohmann::json::parse(in);
    ASSERT_TRUE(json["record"].contains("reason"));
    json["record"].erase("reason");
    std::ofstream(path, std::ios::trunc) << json.dump(2);
  }

  auto store = Store::Open(Location());
  EXPECT_EQ(store->SpoolReplayed().stored, 1u) << ::testing::PrintToString(store->SpoolReplayed().notes);
  EXPECT_EQ(store->SpoolReplayed().waiting, 0u);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".bad"));
  EXPECT_EQ(link->Exec("SELECT value FROM qt70_meta")[0][0], "3");
  const std::vector<BurnRecord> records = store->Records({});
  ASSERT_EQ(records.size(), 2u);
  spooled.id = records[1].id;
  EXPECT_EQ(records[1], spooled);
  EXPECT_EQ(records[1].reason, "");
  EXPECT_EQ(CountsOf(*store, "lot").failed, 1u);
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
  const std::string foreign_bytes = [&] {
    std::ifstream in(foreign, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  struct Case {
    fs::path path;
    StoreError::Kind kind;
    const char* part;
  } cases[] = {
      {fifo, StoreError::Kind::NotAStore, "it is not a regular file"},
      {m_dir.Path(), StoreError::Kind::NotAStore, "it is a folder"},
      {text, StoreError::Kind::NotAStore, "file is not a database"},
      {foreign, StoreError::Kind::NotAStore, "the file is a database of another program; it was left as it is"},
      {m_dir.Path() / "missing" / "store.sqlite3", StoreError::Kind::Unavailable, "unable to open database file"},
  };
  for (const Case& c : cases) {
    const StoreError e = Thrown([&] { Store::Open(c.path.string()); });
    ExpectError(e, c.kind, "production store " + c.path.string());
    EXPECT_NE(std::string(e.what()).find(c.part), std::string::npos) << e.what();
  }
  // Nor does reading one change it.
  for (const fs::path& path : {text, foreign}) {
    EXPECT_EQ(Thrown([&] { Store::OpenForReading(path.string()); }).GetKind(), StoreError::Kind::NotAStore);
  }
  EXPECT_EQ(fs::file_size(text), 4096u);
  EXPECT_EQ(OpenSqlite(foreign.string(), LinkAccess::ReadOnly)->Exec("PRAGMA journal_mode")[0][0], "delete")
      << "the other program's file was switched to a write-ahead log";
  EXPECT_FALSE(fs::exists(foreign.string() + "-wal"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(foreign, std::ios::binary)), {}),
            foreign_bytes);
  EXPECT_FALSE(fs::exists(m_dir.Path() / "missing"));
}

TEST(PostgresLocation, AnUnreachableServerIsReportedWithoutItsPassword) {
  const std::string uri = "postgresql://line:s3cret@/qt70?host=/nonexistent-qt70-socket&connect_timeout=2";
  const StoreError e = Thrown([&] { Store::Open(uri); });
  ExpectError(e, StoreError::Kind::Unavailable, "production store postgresql://line:***@/qt70");
  EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
  EXPECT_TRUE(IsPostgresUri("postgres://x"));
  EXPECT_FALSE(IsPostgresUri("/var/lib/postgresql://x"));
}

// Every form a password takes in a connection URI or string, alone or
// quoted inside a message.
TEST(Redaction, PasswordsAreHiddenInEveryFormAMessageCarries) {
  struct Case {
    const char* text;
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
      // '/' and '?' unencoded in the password.
      {"postgresql://u:pa/ss@host/db", "postgresql://u:***@host/db"},
      {"postgresql://u:pa?ss@host/db?sslmode=require", "postgresql://u:***@host/db?sslmode=require"},
      // A URI libpq could not parse, quoted in its message.
      {"end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
       "\"postgresql://u:PW@[::1/x\"",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
       "\"postgresql://u:***@[::1/x\""},
      {"production store postgresql://u:pw@h/db: server closed the connection",
       "production store postgresql://u:***@h/db: server closed the connection"},
      // libpq's keyword form, plain and quoted.
      {"host=h password=secret user=u", "host=h password=*** user=u"},
      {"password = 'a \\' b' dbname=x", "password = *** dbname=x"},
      {"PASSWORD=x", "PASSWORD=***"},
      // Nothing else.
      {"passwords=x user=password", "passwords=x user=password"},
      {"/var/lib/store.sqlite3", "/var/lib/store.sqlite3"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactPasswords(c.text), c.shown) << c.text;

  // A store's password is hidden wherever libpq quotes a part of it, out of
  // its context (here as it would quote a port or a host).
  HideSecretsOf("postgresql://u:Xk%2F9q@h/db?password=Zz7%3Fw");
  for (const char* quoted : {"\"Xk/9q\"", "\"Xk%2F9q\"", "value \"Zz7?w\"", "Zz7%3Fw"}) {
    const std::string shown = RedactPasswords(quoted);
    EXPECT_EQ(shown.find("Xk"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Zz7"), std::string::npos) << shown;
  }
}

// What --db (or $QT70OTP_DB) may be: a SQLite path, or a PostgreSQL URI.
// Anything that only looks like one of those is refused before anything is
// opened or created, and the refusal does not repeat it.
TEST_F(StoreLocation, ALocationThatIsNeitherAPathNorAPostgresUriIsRefused) {
  struct Case {
    std::string location;
    const char* part;  // in the refusal; "" when it is taken
  } cases[] = {
      {"xyz://u:Secret1@host/db", "a URI of the scheme xyz"},
      {"sqlite:///var/db", "a URI of the scheme sqlite"},
      {"host=h password=Secret1", "keyword form"},
      {"  dbname = line", "keyword form"},
      {"password=Secret1", "keyword form"},
      {(m_dir.Path() / "line.sqlite3").string(), ""},
      {"./host=h.sqlite3", ""},
      {"postgresql:x", ""},  // no "//": a file name
  };
  const fs::path cwd = fs::current_path();
  fs::current_path(m_dir.Path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const std::string problem = CheckStoreLocation(c.location);
    if (!*c.part) {
      EXPECT_EQ(problem, "");
      continue;
    }
    EXPECT_NE(problem.find(c.part), std::string::npos) << problem;
    for (int how = 0; how < 3; ++how) {
      const StoreError e = Thrown([&] {
        if (how == 0) Store::Open(c.location);
        if (how == 1) Store::OpenForReading(c.location);
        if (how == 2) Store::OpenReadOnly(c.location);
      });
      EXPECT_EQ(e.GetKind(), StoreError::Kind::BadLocation) << e.what();
      EXPECT_EQ(std::string(e.what()).find("Secret1"), std::string::npos) << e.what();
    }
  }
  fs::current_path(cwd);
  // Nothing was made in the working folder (a file named after the string).
  EXPECT_EQ(std::distance(fs::directory_iterator(m_dir.Path()), fs::directory_iterator()), 0);
}

}  // namespace
}  // namespace qt70::prod::test

// The production job on an emulated chip, on both kinds of store: what a
// run leaves in the store (the record with both images, the end of its
// serial number) for each way a run can end, the copy that carries the
// serial number, the single read after the run, and a store that fails
// without changing the run's outcome.

#include "production/job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "../engine/prog_helpers.h"
#include "production/serial_config.h"
#include "production/sql_link.h"
#include "store_rig.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace qt70::prod::test {
namespace {

using qt70::test::ExampleFile;
using qt70::test::ReadFile;
using qt70::test::RunBench;
using qt70::test::ScopedEnv;

// The chip's image as an OTP read gives it.
OtpImage Combined(const EmulatedChip& chip) {
  OtpImage image{};
  for (unsigned a = 0; a < kOtpSize; ++a) image[a] = chip.CombinedOtp(a);
  return image;
}

OtpImage Blank() {
  OtpImage image{};
  std::fill(image.begin() + 0x100, image.end(), 0xFF);
  return image;
}

class JobTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store = Store::Open(Location());
    store->CreatePool({"P", "QT{n:08}", 1, 1000});
  }

  JobSettings Settings(const std::string& config, const std::string& pool = "P") {
    JobSettings s;
    s.config = config;
    s.serial_pool = pool;
    s.db = Location();
    s.station = "line-1";
    s.target_kind = "image";
    s.target = "chip.bin";
    return s;
  }

  // One job on the bench's chip, as the command line runs it.
  struct Ran {
    ProgramJob::BeginStatus begin;
    RunOutcome outcome;
    Verification verification;
    std::optional<NumberEnd> end;
    std::optional<int64_t> record;
    uint64_t requests;
    bool finished;
  };
  Ran Run(const JobSettings& settings) { return Run(bench, settings); }
  Ran Run(RunBench& bench, const JobSettings& settings) {
    ProgramJob job(bench.engine, bench.link, bench.files, settings);
    Ran ran{};
    ran.begin = job.Begin();
    if (ran.begin == ProgramJob::BeginStatus::Ok) {
      bench.engine.program_file();
      job.AfterRun(false);
    }
    ran.finished = job.Finish(ExitStatusFor(job.Outcome()));
    ran.outcome = job.Outcome();
    ran.verification = job.VerificationResult();
    ran.end = job.End();
    ran.record = job.RecordId();
    ran.requests = job.RequestsSent();
    return ran;
  }

  RunBench bench;
  std::unique_ptr<Store> store;
};

TEST_P(JobTest, ASuccessfulRunBurnsItsNumberAndRecordsWhatWentIntoTheChip) {
  const std::string config = ExampleFile();
  const std::string original = ReadFile(config);
  bench.files.m_strXmlFile = config;  // as the command line sets it
  std::string seen;
  ProgramJob job(bench.engine, bench.link, bench.files, Settings(config));
  job.onSerial = [&](const std::string& serial) { seen = serial; };
  ASSERT_EQ(job.Begin(), ProgramJob::BeginStatus::Ok) << job.Problem();
  // Reserved, and on disk, before the first request.
  EXPECT_EQ(seen, "QT00000001");
  EXPECT_EQ(bench.chip->TotalRequests(), 0u);
  EXPECT_EQ(store->Status("P").reserved, 1u);
  EXPECT_NE(job.ConfigToProgram(), config);
  bench.engine.program_file();
  job.AfterRun(false);
  ASSERT_TRUE(job.Finish(ExitStatusFor(job.Outcome()))) << job.Problem();

  EXPECT_EQ(job.Outcome(), RunOutcome::Success);
  EXPECT_EQ(job.VerificationResult(), Verification::Match);
  EXPECT_EQ(job.End(), NumberEnd::Burnt);
  EXPECT_EQ(ReadFile(config), original) << "the operator's file is never changed";
  EXPECT_EQ(std::string(bench.files.XmlFile()), config) << "the reader is back on it";
  // The chip holds the number, not the file's serial string.
  char serial[17] = {};
  for (unsigned i = 0; i < 16; ++i) serial[i] = static_cast<char>(bench.chip->CombinedOtp(0x032 + i));
  EXPECT_STREQ(serial, "QT00000001");

  const PoolStatus status = store->Status("P");
  EXPECT_EQ(status.burnt, 1u);
  EXPECT_EQ(status.reserved, 0u);
  const std::vector<BurnRecord> records = store->Records({});
  ASSERT_EQ(records.size(), 1u);
  const BurnRecord& r = records[0];
  EXPECT_EQ(r.id, *job.RecordId());
  EXPECT_EQ(r.serial, "QT00000001");
  EXPECT_EQ(r.pool, "P");
  EXPECT_EQ(r.station, "line-1");
  EXPECT_EQ(r.target_kind, "image");
  EXPECT_EQ(r.tool_version, ToolVersion());
  EXPECT_EQ(r.config_sha256, Sha256Hex(original));
  EXPECT_EQ(r.image_before, Blank());
  EXPECT_EQ(r.image_after, Combined(*bench.chip));
  EXPECT_EQ(r.write_entries, bench.engine.m_nWriteCount);
  EXPECT_EQ(r.result, RunOutcome::Success);
  EXPECT_EQ(r.verification, Verification::Match);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.requests, bench.chip->TotalRequests());
  EXPECT_LE(r.started_ms, r.ended_ms);
}

TEST_P(JobTest, TheVerificationAndTheRecordCostOneReadOfTheChip) {
  // The same run without the job, on an identical chip, from the same copy.
  std::string problem;
  const std::string copy =
      ConfigWithSerial(ReadFile(ExampleFile()), ExampleFile(), "QT00000001", &problem);
  ASSERT_FALSE(copy.empty()) << problem;
  RunBench plain;
  qt70::test::TempDir dir;
  ASSERT_EQ(plain.Program(dir.Write("copy.xml", copy)), COtpEngine::RunResult::Success);

  const Ran ran = Run(Settings(ExampleFile()));
  ASSERT_EQ(ran.outcome, RunOutcome::Success);
  const uint64_t added = bench.chip->TotalRequests() - plain.chip->TotalRequests();
  EXPECT_GE(added, 512u) << "the image after the run is read";
  EXPECT_LE(added, 560u);
  EXPECT_EQ(bench.chip->RequestCount(IOCTL_QTUSB_WRITE_OTP),
            plain.chip->RequestCount(IOCTL_QTUSB_WRITE_OTP));
}

TEST_P(JobTest, EachEndOfARunEndsItsNumberAsItMust) {
  qt70::test::TempDir dir;
  std::string example = ReadFile(ExampleFile());
  std::string newer = example;
  newer.replace(newer.find("Version=\"1.0\""), 13, "Version=\"2.0\"");
  const std::string newerFile = dir.Write("newer.xml", newer);

  struct Case {
    const char* name;
    std::function<void(RunBench&)> chip;
    std::string config;
    RunOutcome outcome;
    NumberEnd end;
    bool recorded;
    Verification verification;  // as the record keeps it
    std::string reason;         // the first line of the record's reason
  };
  const std::vector<Case> cases = {
      {"bits that do not take", [](RunBench& b) {
         ASSERT_TRUE(b.Fault("stuck=0x032.0"));
         ASSERT_TRUE(b.Fault("stuck2=0x032.0"));
       },
       ExampleFile(), RunOutcome::BitsFailed, NumberEnd::Failed, true, Verification::Differs,
       "ERROR: Some bits were not programmed correctly."},
      // Compared with the file as it was found: it holds nothing of it.
      {"a locked chip", [](RunBench& b) { b.chip->SetOtp(0x003, 0x40); b.chip->SetOtp(0x203, 0x40); },
       ExampleFile(), RunOutcome::Locked, NumberEnd::Released, true, Verification::Differs,
       "locked with another configuration: 19 field(s) differ"},
      {"a file of a newer version", [](RunBench&) {}, newerFile, RunOutcome::Rejected,
       NumberEnd::Released, true, Verification::NotRun,
       "Unsupported file format version: 2.0. Exiting application"},
      // OTP_CONFIG3 bits the chip holds and the file lacks: everything is
      // burnt and locked, but the chip does not hold the request.
      {"a conflict", [](RunBench& b) { b.chip->SetOtp(0x003, 0x07); b.chip->SetOtp(0x203, 0x07); },
       ExampleFile(), RunOutcome::Differs, NumberEnd::Failed, true, Verification::Differs,
       "chip differs from " + ExampleFile() + " in 1 field(s)"},
      {"no port", [](RunBench& b) { b.link.Close(); }, ExampleFile(), RunOutcome::DeviceError,
       NumberEnd::Released, false, Verification::NotRun, ""},
  };
  uint64_t records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bench of its own: a reader that met a newer version stays so.
    RunBench bench;
    c.chip(bench);
    const PoolStatus before = store->Status("P");
    const Ran ran = Run(bench, Settings(c.config));
    ASSERT_EQ(ran.begin, ProgramJob::BeginStatus::Ok);
    EXPECT_TRUE(ran.finished);
    EXPECT_EQ(ran.outcome, c.outcome);
    EXPECT_EQ(ran.end, c.end);
    const PoolStatus after = store->Status("P");
    EXPECT_EQ(after.reserved, 0u);
    EXPECT_EQ(after.failed - before.failed, c.end == NumberEnd::Failed ? 1u : 0u);
    EXPECT_GE(after.released, c.end == NumberEnd::Released ? 1u : 0u);
    // A released number is the next one issued again.
    if (c.end == NumberEnd::Released) {
      EXPECT_EQ(after.next, before.next);
    }
    EXPECT_EQ(ran.record.has_value(), c.recorded);
    if (c.recorded) {
      ++records;
      const std::vector<BurnRecord> all = store->Records({});
      ASSERT_EQ(all.size(), records);
      EXPECT_EQ(all.back().result, c.outcome);
      EXPECT_EQ(all.back().exit_status, ExitStatusFor(c.outcome));
      EXPECT_EQ(all.back().image_after.has_value(),
                c.outcome == RunOutcome::BitsFailed || c.outcome == RunOutcome::Differs);
      EXPECT_EQ(all.back().verification, c.verification);
      const std::string& reason = all.back().reason;
      EXPECT_EQ(reason.substr(0, reason.find('\n')), c.reason) << reason;
      // Only a number that stays with the chip: one given back is the next chip's.
      EXPECT_EQ(all.back().serial.has_value(), c.end != NumberEnd::Released);
      EXPECT_EQ(all.back().pool, "P");
    }
  }
}

TEST_P(JobTest, RunsWithoutAPoolOrWithoutARecord) {
  // No pool: a record, no number.
  Ran ran = Run(Settings(ExampleFile(), ""));
  EXPECT_EQ(ran.outcome, RunOutcome::Success);
  EXPECT_FALSE(ran.end.has_value());
  ASSERT_TRUE(ran.record.has_value());
  EXPECT_FALSE(store->Records({})[0].serial.has_value());

  // No record, no verification: the number still ends, and nothing is
  // read after the run.
  bench.NewChip();
  JobSettings s = Settings(ExampleFile());
  s.record = false;
  s.verify = false;
  const uint64_t before = bench.chip->TotalRequests();
  ran = Run(s);
  EXPECT_EQ(ran.outcome, RunOutcome::Success);
  EXPECT_EQ(ran.verification, Verification::Skipped);
  EXPECT_EQ(ran.requests, bench.chip->TotalRequests() - before);
  EXPECT_EQ(ran.end, NumberEnd::Burnt);
  EXPECT_FALSE(ran.record.has_value());
  EXPECT_EQ(store->Records({}).size(), 1u);
  EXPECT_EQ(store->Status("P").burnt, 1u);
}

TEST_P(JobTest, AStopBeforeAnyWriteGivesTheNumberBack) {
  ProgramJob job(bench.engine, bench.link, bench.files, Settings(ExampleFile()));
  ASSERT_EQ(job.Begin(), ProgramJob::BeginStatus::Ok);
  bench.engine.prepare_run();  // the run read the chip, then a stop cut it
  job.AfterRun(true);
  ASSERT_TRUE(job.Finish(130));
  EXPECT_EQ(job.Outcome(), RunOutcome::Interrupted);
  EXPECT_EQ(job.End(), NumberEnd::Released);
  EXPECT_EQ(store->Records({}).at(0).result, RunOutcome::Interrupted);
}

TEST_P(JobTest, AnUnusablePoolOrFileTakesNoNumberAndSendsNothing) {
  qt70::test::TempDir dir;
  struct Case {
    const char* name;
    JobSettings settings;
    ProgramJob::BeginStatus begin;
    std::string problem;
  };
  // The example with these pairs in its ADDRESS_VALUE.
  auto WithPairs = [](const std::string& pairs) {
    std::string xml = ReadFile(ExampleFile());
    xml.replace(xml.find("<ADDRESS_VALUE/>"), 16, "<ADDRESS_VALUE>" + pairs + "</ADDRESS_VALUE>");
    return xml;
  };
  const std::vector<Case> cases = {
      {"no such pool", Settings(ExampleFile(), "Q"), ProgramJob::BeginStatus::StoreProblem,
       "no serial number from pool Q"},
      {"a missing file", Settings(dir.Path() + "/missing.xml"),
       ProgramJob::BeginStatus::ConfigProblem, "missing.xml"},
      {"not XML", Settings(dir.Write("bad.xml", "<Data><Config")),
       ProgramJob::BeginStatus::ConfigProblem, "bad.xml"},
      // The chip would report the pair's value, never the pool's number.
      {"pairs that override the serial number",
       Settings(dir.Write("pairs.xml", WithPairs("<Value Address=\"0x24c\">0x51</Value>"
                                                 "<Value Address=\"600\">0x54</Value>"))),
       ProgramJob::BeginStatus::ConfigProblem,
       "the pairs of " + dir.Path() + "/pairs.xml override the serial number: its ADDRESS_VALUE "
       "sets register 0x258, one of 0x24D-0x25C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramJob job(bench.engine, bench.link, bench.files, c.settings);
    EXPECT_EQ(job.Begin(), c.begin);
    EXPECT_NE(job.Problem().find(c.problem), std::string::npos) << job.Problem();
    EXPECT_EQ(bench.chip->TotalRequests(), 0u);
  }
  const PoolStatus status = store->Status("P");
  EXPECT_EQ(status.reserved + status.failed + status.burnt, 0u);
  EXPECT_EQ(status.next, 1u);
}

INSTANTIATE_TEST_SUITE_P(Stores, JobTest, ::testing::Values(Kind::Sqlite, Kind::Postgres), KindName);

// Makes every insert of a record fail, as a full disk or a store that went
// away does, until it is dropped.
class FailingRecords {
 public:
  explicit FailingRecords(const std::string& location)
      : m_link(IsPostgresUri(location) ? OpenPostgres(location) : OpenSqlite(location)) {
    if (m_link->GetDialect() == Dialect::Sqlite) {
      m_link->Exec("CREATE TRIGGER no_records BEFORE INSERT ON qt70_records"
                   " BEGIN SELECT RAISE(ABORT, 'no space left (test)'); END");
    } else {
      m_link->Exec("CREATE FUNCTION no_records() RETURNS trigger LANGUAGE plpgsql AS"
                   " 'BEGIN RAISE EXCEPTION ''no space left (test)''; END'");
      m_link->Exec("CREATE TRIGGER no_records BEFORE INSERT ON qt70_records"
                   " FOR EACH ROW EXECUTE FUNCTION no_records()");
    }
  }
  void Drop() {
    m_link->Exec(m_link->GetDialect() == Dialect::Sqlite ? "DROP TRIGGER no_records"
                                                        : "DROP TRIGGER no_records ON qt70_records");
  }
  SqlLink& Link() { return *m_link; }

 private:
  std::unique_ptr<SqlLink> m_link;
};

TEST_P(JobTest, ARecordTheStoreCannotTakeWaitsInTheSpoolAndIsStoredOnceWhenTheStoreIsOpened) {
  // A password in the location (the test server trusts any): never in the spool.
  const std::string location =
      GetParam() == Kind::Postgres ? Location() + "&password=Hunter2x" : Location();
  FailingRecords failing(location);
  JobSettings settings = Settings(ExampleFile());
  settings.db = location;
  ScopedEnv retry("QT70OTP_STORE_RETRY_SECONDS", "0.5");
  std::string spooled;
  {
    ProgramJob job(bench.engine, bench.link, bench.files, settings);
    ASSERT_EQ(job.Begin(), ProgramJob::BeginStatus::Ok) << job.Problem();
    bench.engine.program_file();
    job.AfterRun(false);
    const auto started = std::chrono::steady_clock::now();
    // The run's outcome stands; the record waits in the spool.
    EXPECT_TRUE(job.Finish(0)) << job.Problem();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400))
        << "the store was not tried again";
    EXPECT_EQ(job.Outcome(), RunOutcome::Success);
    EXPECT_EQ(job.End(), NumberEnd::Burnt);
    EXPECT_FALSE(job.RecordId().has_value());
    spooled = job.Spooled();
    ASSERT_FALSE(spooled.empty());
    ASSERT_FALSE(job.Notes().empty());
    EXPECT_NE(job.Notes().back().find("kept in the spool as " + spooled), std::string::npos);
  }
  EXPECT_EQ(fs::path(spooled).parent_path().parent_path().string(), qt70::test::TestSpool());
  const std::string entry = ReadFile(spooled);
  EXPECT_EQ(entry.find("Hunter2x"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\"serial\": \"QT00000001\""), std::string::npos) << entry;
  EXPECT_EQ(store->Status("P").reserved, 1u);
  EXPECT_TRUE(store->Records({}).empty());

  // Meanwhile another station finds the job's lease gone (its connection
  // ended) and marks its number failed as abandoned; that station knows
  // nothing of this machine's spool.
  {
    qt70::test::TempDir elsewhere;
    ScopedEnv state("XDG_STATE_HOME", elsewhere.Path());
    auto other = Store::Open(location);
    // (A PostgreSQL server ends the job's closed session a moment later.)
    unsigned reaped = other->ReapAbandoned();
    for (int i = 0; i < 500 && reaped == 0; ++i) {
      ::usleep(10000);
      reaped = other->ReapAbandoned();
    }
    EXPECT_EQ(reaped, 1u);
    EXPECT_EQ(other->Status("P").failed, 1u);
  }

  // The store can take records again: the next process that opens it to
  // write stores the entry, and the burnt beats the abandoned mark.
  failing.Drop();
  const std::string copy = spooled + ".copy";
  fs::copy_file(spooled, copy);
  auto reopened = Store::Open(location);
  EXPECT_EQ(reopened->SpoolReplayed().stored, 1u);
  EXPECT_FALSE(fs::exists(spooled));
  const PoolStatus status = reopened->Status("P");
  EXPECT_EQ(status.burnt, 1u);
  EXPECT_EQ(status.failed, 0u);
  EXPECT_EQ(status.reserved, 0u);
  std::vector<BurnRecord> records = reopened->Records({});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].serial, "QT00000001");
  EXPECT_EQ(records[0].result, RunOutcome::Success);
  EXPECT_EQ(records[0].image_after, Combined(*bench.chip));

  // The same entry once more (two processes storing it at once): stored once.
  fs::rename(copy, spooled);
  EXPECT_EQ(Store::Open(location)->SpoolReplayed().stored, 1u);
  EXPECT_EQ(reopened->Records({}).size(), 1u);
  EXPECT_EQ(reopened->Status("P").burnt, 1u);
}

// A store that cannot even be opened (the dialog runs all the same): the
// record waits in the spool for it.
TEST(JobStore, AStoreThatCannotBeOpenedLeavesTheRunAsItWasAndItsRecordInTheSpool) {
  qt70::test::TempDir dir;
  RunBench bench;
  JobSettings s;
  s.config = ExampleFile();
  s.db = dir.Path() + "/later/production.sqlite3";
  s.target_kind = "image";
  s.target = "chip.bin";
  {
    ProgramJob job(bench.engine, bench.link, bench.files, s);
    EXPECT_EQ(job.Begin(), ProgramJob::BeginStatus::StoreProblem);
    bench.engine.program_file();
    job.AfterRun(false);
    EXPECT_TRUE(job.Finish(ExitStatusFor(job.Outcome()))) << job.Problem();
    EXPECT_EQ(job.Outcome(), RunOutcome::Success);
    EXPECT_FALSE(job.Spooled().empty());
  }
  fs::create_directories(dir.Path() + "/later");
  auto store = Store::Open(s.db);
  EXPECT_EQ(store->SpoolReplayed().stored, 1u);
  ASSERT_EQ(store->Records({}).size(), 1u);
  EXPECT_EQ(store->Records({})[0].result, RunOutcome::Success);

  // A location that is no store at all: nothing to keep it for.
  s.db = "host=line password=x";
  ProgramJob job(bench.engine, bench.link, bench.files, s);
  EXPECT_EQ(job.Begin(), ProgramJob::BeginStatus::StoreProblem);
  bench.engine.program_file();  // the chip is locked now: a run with a record all the same
  job.AfterRun(false);
  EXPECT_FALSE(job.Finish(ExitStatusFor(job.Outcome())));
  EXPECT_TRUE(job.Spooled().empty());
  EXPECT_NE(job.Problem().find("keyword form"), std::string::npos) << job.Problem();
}

}  // namespace
}  // namespace qt70::prod::test

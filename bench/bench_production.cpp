// What the production store adds to a programming run: the reservation of
// a serial number (committed before the run), its end after the run, and
// the run's record, on a SQLite file with synchronous commits and on a
// PostgreSQL server; and a whole emulated run with them, for scale.
//
//   build/bin/qt70_bench_production
//   QT70_BENCH_PG=postgresql:///postgres?host=DIR build/bin/qt70_bench_production
//
// The PostgreSQL cases use $QT70_BENCH_PG, else $QT70_TEST_PG (scripts/pg-cluster
// start sets it); without either they report an error and are skipped. The
// SQLite file lives in $TMPDIR (else /tmp): put it on the disk a station uses.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "config/config_files.h"
#include "device/device_link.h"
#include "emulator/emulated_chip.h"
#include "engine/otp_engine.h"
#include "engine/trace.h"
#include "production/job.h"
#include "production/sql_link.h"
#include "production/store.h"

namespace qt70::prod {
namespace {

namespace fs = std::filesystem;

const std::string kExample = QT70_SOURCE_DIR "/examples/QT70L5530_OTP.xml";

class SilentOperator : public IOperator {
 public:
  int ShowMessageBox(std::string_view, std::string_view, unsigned) override { return IDYES; }
  void SetDlgItemText(int, std::string_view) override {}
  void ShowDlgItem(int, bool) override {}
  void EnableDlgItem(int, bool) override {}
};

struct Job {
  EmulatedChip chip;
  SilentOperator ui;
  CDeviceLink link{ui};
  COtpEngine engine{link, ui, files};
  CConfigFiles files{engine, ui};
  Job() {
    link.Open(std::make_unique<EmulatedTransport>(chip));
    engine.reset_run_state();
    files.m_strXmlFile = kExample;
  }
};

struct QuietTrace {
  QuietTrace() : saved(trace_out), null(std::fopen("/dev/null", "w")) { trace_out = null; }
  ~QuietTrace() {
    trace_out = saved;
    if (null) std::fclose(null);
  }
  std::FILE* saved;
  std::FILE* null;
};

// A scratch store of one kind with a pool that never runs out.
class BenchStore {
 public:
  explicit BenchStore(bool postgres) {
    if (postgres) {
      const char* uri = std::getenv("QT70_BENCH_PG");
      if (!uri || !*uri) uri = std::getenv("QT70_TEST_PG");
      if (!uri || !*uri) return;
      m_location = uri;
    } else {
      const char* tmp = std::getenv("TMPDIR");
      m_dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("qt70-bench-" + std::to_string(::getpid()));
      fs::create_directories(m_dir);
      m_location = (m_dir / "production.sqlite3").string();
    }
    store = Store::Open(m_location);
    static int count = 0;
    m_pool = "bench-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    store->CreatePool({m_pool, "B{n:10}", 1, 9999999999});
  }
  ~BenchStore() {
    store.reset();
    if (!m_dir.empty()) fs::remove_all(m_dir);
  }
  const std::string& Pool() const { return m_pool; }
  std::unique_ptr<Store> store;

 private:
  fs::path m_dir;
  std::string m_location, m_pool;
};

BurnRecord RecordOf(const COtpEngine& engine, const Reservation& r) {
  BurnRecord record;
  record.started_ms = 1714558830000;
  record.ended_ms = 1714558830150;
  record.station = "bench";
  record.target_kind = "image";
  record.target = "chip.bin";
  record.tool_version = "bench";
  record.config_sha256 = std::string(64, 'a');
  record.pool = r.pool;
  record.serial = r.serial;
  OtpImage image{};
  record.image_before = image;
  for (unsigned i = 0; i < kOtpSize; ++i) image[i] = device_otp[i];
  record.image_after = image;
  record.write_entries = engine.m_nWriteCount;
  record.failed_bytes = static_cast<uint32_t>(engine.m_nFailedBytes);
  record.verification = Verification::Match;
  record.result = RunOutcome::Success;
  record.requests = 1471;
  record.duration_us = 150000;
  return record;
}

// The store's share of one run: the reservation (one commit), then the
// number's end and the record (one more).
void BM_StoreShare(benchmark::State& state) {
  BenchStore bench(state.range(0) == 1);
  if (!bench.store) {
    state.SkipWithError("no PostgreSQL server: set QT70_BENCH_PG or QT70_TEST_PG");
    return;
  }
  QuietTrace quiet;
  Job job;  // one engine, for the record's fields
  const std::string me = "bench";
  for (auto _ : state) {
    const Reservation r = bench.store->Reserve(bench.Pool(), me);
    benchmark::DoNotOptimize(bench.store->FinishWithRecord(r, NumberEnd::Burnt, RecordOf(job.engine, r)));
  }
}
BENCHMARK(BM_StoreShare)->Arg(0)->Arg(1)->ArgName("postgres")->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole emulated run with its reservation and record.
void BM_RunWithStore(benchmark::State& state) {
  BenchStore bench(state.range(0) == 1);
  if (!bench.store) {
    state.SkipWithError("no PostgreSQL server: set QT70_BENCH_PG or QT70_TEST_PG");
    return;
  }
  QuietTrace quiet;
  const std::string me = "bench";
  for (auto _ : state) {
    state.PauseTiming();
    auto job = std::make_unique<Job>();
    state.ResumeTiming();
    const Reservation r = bench.store->Reserve(bench.Pool(), me);
    job->engine.program_file();
    if (job->engine.m_runResult != COtpEngine::RunResult::Success) state.SkipWithError("the run failed");
    benchmark::DoNotOptimize(bench.store->FinishWithRecord(r, NumberEnd::Burnt, RecordOf(job->engine, r)));
    state.PauseTiming();
    job.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RunWithStore)->Arg(0)->Arg(1)->ArgName("postgres")->Unit(benchmark::kMillisecond)->UseRealTime();

// The production job around a whole emulated run, as `program --serial-pool`
// runs it: the reservation, the private copy with the serial number, the
// run, the read of the chip after it with the verification, and the
// record. Arg 0 is the bare run, for comparison; 1 the job on SQLite, 2 on
// PostgreSQL.
void BM_ProductionJob(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  std::unique_ptr<BenchStore> bench;
  if (kind != 0) {
    bench = std::make_unique<BenchStore>(kind == 2);
    if (!bench->store) {
      state.SkipWithError("no PostgreSQL server: set QT70_BENCH_PG or QT70_TEST_PG");
      return;
    }
  }
  QuietTrace quiet;
  for (auto _ : state) {
    state.PauseTiming();
    auto run = std::make_unique<Job>();
    state.ResumeTiming();
    if (kind == 0) {
      run->engine.program_file();
    } else {
      JobSettings settings;
      settings.config = kExample;
      settings.serial_pool = bench->Pool();
      settings.db = bench->store->Location();
      settings.station = "bench";
      settings.target_kind = "image";
      settings.target = "chip.bin";
      ProgramJob job(run->engine, run->link, run->files, settings);
      if (job.Begin() != ProgramJob::BeginStatus::Ok) state.SkipWithError(job.Problem().c_str());
      run->engine.program_file();
      job.AfterRun(false);
      if (!job.Finish(ExitStatusFor(job.Outcome()))) state.SkipWithError(job.Problem().c_str());
      if (job.Outcome() != RunOutcome::Success) state.SkipWithError("the run failed");
    }
    state.PauseTiming();
    run.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProductionJob)->Arg(0)->Arg(1)->Arg(2)->ArgName("store")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qt70::prod

BENCHMARK_MAIN();

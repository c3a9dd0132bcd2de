// The line view's API over a synthetic store of 1,000,000 records (30 days
// up to now, 8 stations, a mix of results) and a serial pool with a number
// for each of them, on a SQLite file and on PostgreSQL: the time of each
// call as a browser makes it (HTTP on loopback, answers not reused).
//
//   build/bin/qt70_bench_lineview
//   QT70_BENCH_PG=postgresql:///postgres?host=DIR build/bin/qt70_bench_lineview
//
// The PostgreSQL cases use $QT70_BENCH_PG, else $QT70_TEST_PG (scripts/pg-cluster
// start sets it), in a database qt70_bench_line made anew; without either
// they are skipped. The SQLite file is made in $TMPDIR (else /tmp), or kept
// at $QT70_BENCH_LINE_DB when that is set (made there when missing), so that
// bench/page_paint.py can serve the same store.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "lineview/line_queries.h"
#include "lineview/line_server.h"
#include "production/burn_record.h"
#include "production/sql_link.h"
#include "production/store.h"

namespace qt70::lineview {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kRecords = 1000000;
constexpr int64_t kDays = 30;
constexpr int64_t kSpacingMs = kDays * 24 * 3600 * 1000 / kRecords;  // 2.6 s between units

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Record i: started at $1 + i * spacing on station i % 8; its result from
// a scrambled i, with station 8 failing more often than the others.
constexpr const char* kResultCase =
    "CASE WHEN r < 930 AND NOT (i % 8 = 7 AND r >= 880) THEN 'success'"
    " WHEN r < 955 THEN 'locked' WHEN r < 975 THEN 'bits-failed' WHEN r < 988 THEN 'device-error'"
    " WHEN r < 995 THEN 'differs' ELSE 'interrupted' END";

// The reason a record keeps, by its result: the run's first error box and
// its details on the next line, as the failed runs give them (the Pareto
// groups by the first line); none for a passed unit.
constexpr const char* kReasonWhen =
    " WHEN 'device-error' THEN 'ERROR: The chip''s OTP controller is not answering.  Stopping Now.\n"
    "Programming stopped at entry ' || (1 + i % 67) || ' of 68; the device is not locked.'"
    " WHEN 'bits-failed' THEN 'ERROR: Some bits were not programmed correctly.\nUnable to program \n"
    "032 = 51 m1 = 01 m2 = 01'"
    " WHEN 'differs' THEN 'chip differs from line.xml in 1 field(s)\nUSB_PRODUCT_ID'"
    " WHEN 'locked' THEN 'ERROR: Device is locked.  Stopping Now.'"
    " WHEN 'interrupted' THEN 'Programming stopped before entry ' || (1 + i % 67) || ' of 68; the"
    " device is not locked.' ELSE NULL END";

std::string Series() {
  return "WITH RECURSIVE n(i) AS (SELECT CAST(0 AS BIGINT) UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(kRecords - 1) + "), u(i, r) AS (SELECT i, (i * 7919 + i / 13) % 1000 FROM n) ";
}

void Fill(prod::SqlLink& link, int64_t first_ms) {
  link.BeginWrite();
  link.Exec(
      "INSERT INTO qt70_pools (name, format, first_number, last_number, next_number, created_ms)"
      " VALUES ('LINE', 'QT{n:09}', 1, 999999999, $1, $2)",
      {kRecords + 1, first_ms});
  const std::string result = kResultCase;
  link.Exec(Series() +
                "INSERT INTO qt70_records (started_ms, ended_ms, station, target_kind, target,"
                " tool_version, config_sha256, pool, serial, image_before, image_after, write_entries,"
                " failed_bytes, verification, result, exit_status, requests, duration_us, reason)"
                " SELECT $1 + i * $2, $1 + i * $2 + 1700 + i % 500, 'station-' || (i % 8 + 1), 'port',"
                " 'ttyUSB' || (i % 4), '1.1.0.3', $3, 'LINE',"
                // A chip programmed before gave its number back: the record has none.
                " CASE WHEN " + result + " = 'locked' THEN NULL ELSE 'QT' || (1000000000 + i) END,"
                " NULL, NULL, 68,"
                " CASE WHEN " + result + " = 'bits-failed' THEN 1 + i % 3 ELSE 0 END,"
                " CASE WHEN " + result + " = 'success' THEN 'match' WHEN " + result +
                " = 'differs' THEN 'differs' ELSE 'not-run' END,"
                " " + result + ","
                " CASE " + result + " WHEN 'success' THEN 0 WHEN 'locked' THEN 3 WHEN 'bits-failed' THEN 5"
                " WHEN 'device-error' THEN 4 WHEN 'differs' THEN 7 ELSE 130 END,"
                " 1471, (1700 + i % 500) * 1000, CASE " + result + kReasonWhen + " FROM u",
            {first_ms, kSpacingMs, prod::Sha256Hex("config")});
  // The pool's numbers: burnt for a passed unit, given back for a chip
  // that was programmed before, failed otherwise.
  link.Exec(Series() +
                "INSERT INTO qt70_numbers (pool, number, serial, state, token, station, host,"
                " pid, issues, reserved_ms, ended_ms, note)"
                " SELECT 'LINE', i + 1, 'QT' || (1000000000 + i), CASE " + result +
                " WHEN 'success' THEN 'burnt' WHEN 'locked' THEN 'released' ELSE 'failed' END,"
                " 'synthetic', 'station-' || (i % 8 + 1), 'bench', 1, 1, $1 + i * $2,"
                " $1 + i * $2 + 1700, NULL FROM u",
            {first_ms, kSpacingMs});
  link.Commit();
}

// A filled store and a server over it, made once per kind.
struct Line {
  std::string location;
  std::string skip;  // why there is none
  double fill_s = 0;
  std::unique_ptr<LineServer> server;
  std::thread thread;
  int port = 0;

  ~Line() {
    if (server) {
      server->Stop();
      thread.join();
    }
  }

  void Serve() {
    ServeOptions options;
    options.db = location;
    options.listen.port = 0;
    options.cache_ms = 0;  // every request reaches the store
    server = std::make_unique<LineServer>(options, nullptr);
    port = server->Bind();
    thread = std::thread([this] { server->Run(); });
  }
};

Line& SqliteLine() {
  static Line line;
  static bool made = false;
  if (made) return line;
  made = true;
  const char* kept = std::getenv("QT70_BENCH_LINE_DB");
  const bool keep = kept && kept[0];
  const char* tmp = std::getenv("TMPDIR");
  line.location = keep ? kept
                       : (fs::path(tmp && tmp[0] ? tmp : "/tmp") /
                          ("qt70-bench-line-" + std::to_string(::getpid()) + ".sqlite3"))
                             .string();
  if (!(keep && fs::exists(line.location))) {
    fs::remove(line.location);
    prod::Store::Open(line.location);
    const auto start = Clock::now();
    Fill(*prod::OpenSqlite(line.location), NowMs() - kDays * 24 * 3600 * 1000);
    line.fill_s = std::chrono::duration<double>(Clock::now() - start).count();
  }
  if (!keep) {
    // Gone when the process ends; the server reads it through the open connections.
    std::atexit([] {
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(SqliteLine().location + suffix);
    });
  }
  line.Serve();
  return line;
}

Line& PostgresLine() {
  static Line line;
  static bool made = false;
  if (made) return line;
  made = true;
  const char* uri = std::getenv("QT70_BENCH_PG");
  if (!uri || !uri[0]) uri = std::getenv("QT70_TEST_PG");
  if (!uri || !uri[0]) {
    line.skip = "no PostgreSQL server: set QT70_BENCH_PG or QT70_TEST_PG";
    return line;
  }
  try {
    auto admin = prod::OpenPostgres(uri);
    admin->Exec("DROP DATABASE IF EXISTS qt70_bench_line WITH (FORCE)");
    admin->Exec("CREATE DATABASE qt70_bench_line");
    const std::string base = uri;
    const size_t authority = base.find("://") + 3;
    const size_t slash = base.find('/', authority), query = base.find('?', authority);
    line.location = base.substr(0, slash == std::string::npos ? query : slash) + "/qt70_bench_line" +
                    (query == std::string::npos ? "" : base.substr(query));
    prod::Store::Open(line.location);
    const auto start = Clock::now();
    auto link = prod::OpenPostgres(line.location);
    Fill(*link, NowMs() - kDays * 24 * 3600 * 1000);
    // What autovacuum does to a table soon after a load of this size: the
    // statistics, and the visibility map that lets a count read only the index.
    link->Exec("VACUUM ANALYZE");
    line.fill_s = std::chrono::duration<double>(Clock::now() - start).count();
    line.Serve();
  } catch (const std::exception& e) {
    line.skip = e.what();
  }
  return line;
}

void Api(benchmark::State& state, Line& (*which)(), const char* path) {
  Line& line = which();
  if (!line.skip.empty()) {
    state.SkipWithError(line.skip.c_str());
    return;
  }
  httplib::Client client("127.0.0.1", line.port);
  client.set_read_timeout(60);
  size_t bytes = 0;
  for (auto _ : state) {
    const auto res = client.Get(path);
    if (!res || res->status != 200) {
      state.SkipWithError(res ? res->body.c_str() : "no answer");
      return;
    }
    bytes = res->body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["fill_s"] = line.fill_s;
}

#define LINE_API(name, path)                                                                 \
  BENCHMARK_CAPTURE(Api, name##_sqlite, SqliteLine, path)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK_CAPTURE(Api, name##_postgres, PostgresLine, path)->Unit(benchmark::kMillisecond)->UseRealTime()

LINE_API(summary, "/api/summary");
LINE_API(summary_30_days, "/api/summary?since=2000-01-01");
LINE_API(units, "/api/units?limit=20");
LINE_API(units_of_a_station_and_result, "/api/units?station=station-8&result=differs");
LINE_API(hourly_24, "/api/hourly?hours=24");
LINE_API(hourly_720, "/api/hourly?hours=720");
LINE_API(failures, "/api/failures");
// The same reports on SQLite without HTTP, on this thread: their CPU time
// is the work itself, which a loaded machine stretches in wall time only.
void Query(benchmark::State& state, int which) {
  Line& line = SqliteLine();
  auto store = prod::Store::OpenReadOnly(line.location);
  const int64_t now = NowMs();
  for (auto _ : state) {
    switch (which) {
      case 0: benchmark::DoNotOptimize(Summary(*store, now - 24 * 3600 * 1000, now)); break;
      case 1: benchmark::DoNotOptimize(Units(*store, UnitFilter{})); break;
      case 2: benchmark::DoNotOptimize(Hourly(*store, 24, now)); break;
      default: benchmark::DoNotOptimize(Failures(*store, now - 24 * 3600 * 1000, now)); break;
    }
  }
}
BENCHMARK_CAPTURE(Query, summary_sqlite_in_process, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Query, units_sqlite_in_process, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Query, hourly_24_sqlite_in_process, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Query, failures_sqlite_in_process, 3)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(Api, page, SqliteLine, "/")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qt70::lineview

BENCHMARK_MAIN();

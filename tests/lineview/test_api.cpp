// The line view's JSON API over a store of each kind with known records:
// counts, yield, stations, the last units and their filters, hours, the
// failure Pareto and `since`; bad parameters, the token rule, a store that
// goes away and comes back, and many clients at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>

#include "base/iso_time.h"
#include "line_rig.h"

namespace qt70::lineview::test {
namespace {

namespace fs = std::filesystem;
using prod::RunOutcome;

prod::BurnRecord WithReason(prod::BurnRecord r, const std::string& reason) {
  r.reason = reason;
  return r;
}

// The first line of two runs that lost the controller, as their records keep it.
const std::string kNotAnswering = "ERROR: The chip's OTP controller is not answering.  Stopping Now.";

class LineApi : public prod::test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_now = NowMs();
    const int64_t a = m_now - 20 * 60 * 1000;  // station A, 20 minutes ago
    const int64_t b = m_now - 3 * kHour;       // station B, 3 hours ago
    const int64_t c = m_now - 30 * kHour;      // station C, yesterday, before the default window
    m_records = {
        Unit("A", RunOutcome::Success, a, 0, 0, "QT1"),
        Unit("A", RunOutcome::Success, a + 1000, 0, 0, "QT2"),
        Unit("A", RunOutcome::Success, a + 2000, 0, 0, "QT3"),
        Unit("A", RunOutcome::Locked, a + 3000, 3),
        Unit("A", RunOutcome::BitsFailed, a + 4000, 5, 2, "QT4"),
        Unit("B", RunOutcome::Success, b, 0, 0, "QT5"),
        // Two units whose records say why, with different details.
        WithReason(Unit("B", RunOutcome::DeviceError, b + 1000, 4),
                   kNotAnswering + "\nProgramming stopped at entry 3 of 68 (0x012, USB_VENDOR_ID); the device is not locked."),
        WithReason(Unit("B", RunOutcome::DeviceError, b + 2000, 4),
                   kNotAnswering + "\r\nProgramming stopped at entry 9 of 68 (0x018, PRODUCT_STRING); the device is not locked."),
        Unit("B", RunOutcome::Differs, b + 3000, 7, 0, "QT6"),
        Unit("B", RunOutcome::DeviceError, m_now - 5 * kHour, 137),  // a worker killed by SIGKILL
    };
    for (int i = 0; i < 5; ++i) m_records.push_back(Unit("C", RunOutcome::Success, c + i * 1000));
    m_records.push_back(Unit("C", RunOutcome::BitsFailed, c + 5000, 5, 1));
    auto store = prod::Store::Open(Location());
    store->CreatePool({"LINE", "QT{n}", 1, 100});
    for (const auto& r : m_records) store->AddRecord(r);
  }

  ServeOptions Options() const {
    ServeOptions options;
    options.db = Location();
    options.cache_ms = 0;
    return options;
  }

  int64_t m_now = 0;
  std::vector<prod::BurnRecord> m_records;
};

TEST_P(LineApi, SummaryCountsTheLineAndEachStationSinceADayAgoOrTheTimeAsked) {
  Served served(Options());
  const auto [status, s] = served.Get("/api/summary");
  ASSERT_EQ(status, 200) << s;
  // Passed: success; skipped: locked; failed: the rest. C is older than a day.
  EXPECT_EQ(s["passed"], 4);
  EXPECT_EQ(s["failed"], 5);
  EXPECT_EQ(s["skipped"], 1);
  EXPECT_DOUBLE_EQ(s["yield"].get<double>(), 4.0 / 9.0);
  EXPECT_EQ(s["units_per_hour"], 5);
  ASSERT_EQ(s["stations"].size(), 2u) << s;
  const Json& a = s["stations"][0];
  EXPECT_EQ(a["station"], "A");
  EXPECT_EQ(a["passed"], 3);
  EXPECT_EQ(a["failed"], 1);
  EXPECT_EQ(a["skipped"], 1);
  EXPECT_DOUBLE_EQ(a["yield"].get<double>(), 0.75);
  EXPECT_EQ(a["units_per_hour"], 5);
  EXPECT_EQ(a["last_unit"], qt70::FormatIsoTime(m_records[4].ended_ms));
  const Json& b = s["stations"][1];
  EXPECT_EQ(b["station"], "B");
  EXPECT_EQ(b["passed"], 1);
  EXPECT_EQ(b["failed"], 4);
  EXPECT_EQ(b["units_per_hour"], 0);
  ASSERT_EQ(s["pools"].size(), 1u);
  EXPECT_EQ(s["pools"][0]["name"], "LINE");
  EXPECT_EQ(s["pools"][0]["free"], 100);

  // Two days back C is counted; from A's first unit on, only A's units are.
  const auto [s2, twoDays] = served.Get("/api/summary?since=" + qt70::FormatIsoTime(m_now - 48 * kHour));
  ASSERT_EQ(s2, 200);
  EXPECT_EQ(twoDays["passed"], 9);
  EXPECT_EQ(twoDays["failed"], 6);
  EXPECT_EQ(twoDays["stations"].size(), 3u);
  const auto [s3, fromA] = served.Get("/api/summary?since=" + qt70::FormatIsoTime(m_records[0].started_ms));
  ASSERT_EQ(s3, 200);
  EXPECT_EQ(fromA["passed"], 3);
  EXPECT_EQ(fromA["failed"], 1);
  EXPECT_EQ(fromA["skipped"], 1);
  // An empty window has no yield rather than a division by zero.
  const auto [s4, future] = served.Get("/api/summary?since=" + qt70::FormatIsoTime(m_now + kHour));
  ASSERT_EQ(s4, 200);
  EXPECT_EQ(future["passed"], 0);
  EXPECT_TRUE(future["yield"].is_null());
}

TEST_P(LineApi, UnitsComeNewestFirstAndTheFiltersCombine) {
  Served served(Options());
  const auto [status, all] = served.Get("/api/units");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(all["units"].size(), m_records.size());
  for (size_t i = 1; i < all["units"].size(); ++i) {
    EXPECT_GE(all["units"][i - 1]["started"].get<std::string>(), all["units"][i]["started"].get<std::string>());
  }
  const Json& newest = all["units"][0];
  EXPECT_EQ(newest["station"], "A");
  EXPECT_EQ(newest["result"], "bits-failed");
  EXPECT_EQ(newest["outcome"], "failed");
  EXPECT_EQ(newest["reason"], "bits not programmed in 2 bytes");
  EXPECT_EQ(newest["serial"], "QT4");
  EXPECT_EQ(newest["exit_status"], 5);
  EXPECT_EQ(newest["target_kind"], "port");
  EXPECT_EQ(newest["started"], qt70::FormatIsoTime(m_records[4].started_ms));
  EXPECT_DOUBLE_EQ(newest["duration_s"].get<double>(), 1.5);

  const struct {
    std::string query;
    size_t count;
    std::string key, first;  // units[0][key] == first
  } cases[] = {
      {"limit=3", 3, "serial", "QT4"},
      {"station=B", 5, "reason", "the chip does not hold what the file asked"},
      // The first line of the reason a record keeps, else one worded from the record.
      {"result=device-error", 3, "reason", kNotAnswering},
      {"serial=QT2", 1, "serial", "QT2"},
      {"station=A&result=locked", 1, "reason", "already programmed"},
      {"station=B&result=locked", 0, "", ""},
      {"station=nobody", 0, "", ""},
  };
  for (const auto& c : cases) {
    const auto [st, doc] = served.Get("/api/units?" + c.query);
    ASSERT_EQ(st, 200) << c.query << doc;
    ASSERT_EQ(doc["units"].size(), c.count) << c.query;
    if (c.count > 0) {
      EXPECT_EQ(doc["units"][0][c.key], c.first) << c.query;
    }
  }
  // A unit whose run was ended by a signal says so.
  const auto [st, b] = served.Get("/api/units?station=B");
  EXPECT_EQ(b["units"][4]["reason"], "the run was ended by signal 9");
}

TEST_P(LineApi, HourlyCountsEachWholeHourUpToNowForTheLineAndEachStation) {
  Served served(Options());
  const auto [status, h] = served.Get("/api/hourly?hours=6");
  ASSERT_EQ(status, 200) << h;
  ASSERT_EQ(h["hours"], 6);
  ASSERT_EQ(h["start"].size(), 6u);
  // The hours are those the server's clock saw; the counts follow from
  // each record's hour of start.
  const int64_t first = [&] {
    std::string problem;
    return *qt70::ParseIsoTime(h["start"][0].get<std::string>(), &problem);
  }();
  EXPECT_EQ(first % kHour, 0);
  EXPECT_LE(first + 5 * kHour, NowMs());
  std::map<std::string, std::vector<int>> passed, failed;
  std::vector<int> linePassed(6), lineFailed(6), lineSkipped(6);
  for (const auto& r : m_records) {
    const int64_t at = (r.started_ms - first) / kHour;
    if (r.started_ms < first || at >= 6) continue;
    auto& p = passed[r.station];
    auto& f = failed[r.station];
    p.resize(6);
    f.resize(6);
    if (r.result == RunOutcome::Success) {
      ++p[at];
      ++linePassed[at];
    } else if (r.result == RunOutcome::Locked) {
      ++lineSkipped[at];
    } else {
      ++f[at];
      ++lineFailed[at];
    }
  }
  EXPECT_EQ(h["passed"].get<std::vector<int>>(), linePassed);
  EXPECT_EQ(h["failed"].get<std::vector<int>>(), lineFailed);
  EXPECT_EQ(h["skipped"].get<std::vector<int>>(), lineSkipped);
  ASSERT_EQ(h["stations"].size(), passed.size());
  for (const Json& s : h["stations"]) {
    const std::string name = s["station"];
    EXPECT_EQ(s["passed"].get<std::vector<int>>(), passed[name]) << name;
    EXPECT_EQ(s["failed"].get<std::vector<int>>(), failed[name]) << name;
  }
  for (size_t i = 0; i < 6; ++i) {
    if (linePassed[i] + lineFailed[i] == 0) {
      EXPECT_TRUE(h["yield"][i].is_null());
    } else {
      EXPECT_DOUBLE_EQ(h["yield"][i].get<double>(),
                       double(linePassed[i]) / double(linePassed[i] + lineFailed[i]));
    }
  }
  // One hour: the current one, where A's units are unless the hour turned
  // in the last 20 minutes.
  const auto [s1, one] = served.Get("/api/hourly?hours=1");
  ASSERT_EQ(s1, 200);
  EXPECT_EQ(one["start"].size(), 1u);
  EXPECT_EQ(one["start"][0], h["start"][5]);
}

TEST_P(LineApi, FailuresComeLargestFirstWithTheirShares) {
  Served served(Options());
  const auto [status, f] = served.Get("/api/failures");
  ASSERT_EQ(status, 200) << f;
  EXPECT_EQ(f["failed"], 5);
  struct Cause {
    const char* result;
    const char* reason;
    int count;
  };
  // The reasons records keep count by their first line.
  const Cause expected[] = {
      {"device-error", kNotAnswering.c_str(), 2},
      {"bits-failed", "bits not programmed", 1},
      {"device-error", "the run was ended by signal 9", 1},
      {"differs", "the chip does not hold what the file asked", 1},
  };
  ASSERT_EQ(f["causes"].size(), std::size(expected)) << f;
  int running = 0;
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Json& c = f["causes"][i];
    running += expected[i].count;
    EXPECT_EQ(c["result"], expected[i].result) << i;
    EXPECT_EQ(c["reason"], expected[i].reason) << i;
    EXPECT_EQ(c["count"], expected[i].count) << i;
    EXPECT_DOUBLE_EQ(c["share"].get<double>(), expected[i].count / 5.0);
    EXPECT_DOUBLE_EQ(c["cumulative"].get<double>(), running / 5.0);
  }
  const auto [s2, twoDays] = served.Get("/api/failures?since=" + qt70::FormatIsoTime(m_now - 48 * kHour));
  ASSERT_EQ(s2, 200);
  EXPECT_EQ(twoDays["failed"], 6);
  EXPECT_EQ(twoDays["causes"][1]["count"], 2);  // bits-failed, with C's
}

// A locked chip compared with the configuration: skipped when it holds it,
// failed when it holds another one, in every report alike.
TEST_P(LineApi, ALockedChipThatHoldsAnotherConfigurationIsAFailedUnit) {
  const int64_t at = m_now - 10 * 60 * 1000;
  prod::BurnRecord same = Unit("D", RunOutcome::Locked, at, 3);
  same.verification = prod::Verification::Match;
  same.reason = prod::kReasonAlreadyProgrammed;
  prod::BurnRecord other = Unit("D", RunOutcome::Locked, at + 1000, 3);
  other.verification = prod::Verification::Differs;
  other.reason = "locked with another configuration: 2 field(s) differ\nUSB_VENDOR_ID, USB_PRODUCT_ID";
  {
    auto store = prod::Store::Open(Location());
    store->AddRecord(same);
    store->AddRecord(other);
  }
  Served served(Options());

  const auto [s1, summary] = served.Get("/api/summary");
  ASSERT_EQ(s1, 200) << summary;
  EXPECT_EQ(summary["failed"], 6);
  EXPECT_EQ(summary["skipped"], 2);
  const Json& d = summary["stations"].back();
  ASSERT_EQ(d["station"], "D");
  EXPECT_EQ(d["failed"], 1);
  EXPECT_EQ(d["skipped"], 1);
  EXPECT_EQ(d["yield"], 0.0) << "no unit passed, one failed";

  const auto [s2, units] = served.Get("/api/units?station=D");
  ASSERT_EQ(s2, 200) << units;
  ASSERT_EQ(units["units"].size(), 2u);
  EXPECT_EQ(units["units"][0]["outcome"], "failed");
  EXPECT_EQ(units["units"][0]["reason"], "locked with another configuration: 2 field(s) differ");
  EXPECT_EQ(units["units"][1]["outcome"], "skipped");
  EXPECT_EQ(units["units"][1]["reason"], "already programmed");

  // (Two hours: the hour may have turned in the last 10 minutes.)
  const auto [s3, hourly] = served.Get("/api/hourly?hours=2");
  ASSERT_EQ(s3, 200) << hourly;
  int failed = 0, skipped = 0;
  for (const Json& s : hourly["stations"]) {
    if (s["station"] != "D") continue;
    for (const Json& n : s["failed"]) failed += n.get<int>();
    for (const Json& n : s["skipped"]) skipped += n.get<int>();
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(skipped, 1);

  const auto [s4, f] = served.Get("/api/failures");
  ASSERT_EQ(s4, 200) << f;
  EXPECT_EQ(f["failed"], 6);
  bool listed = false;
  for (const Json& c : f["causes"]) {
    EXPECT_NE(c["reason"], "already programmed");
    if (c["result"] == "locked") {
      listed = true;
      EXPECT_EQ(c["reason"], "locked with another configuration: 2 field(s) differ");
      EXPECT_EQ(c["count"], 1);
    }
  }
  EXPECT_TRUE(listed) << f;
}

TEST_P(LineApi, BadParametersAreRefusedWithA400ThatSaysWhy) {
  Served served(Options());
  const struct {
    std::string path;
    std::string says;
  } cases[] = {
      {"/api/summary?since=yesterday", "since: \"yesterday\" is not an ISO 8601 time"},
      {"/api/summary?since=2024-02-30", "no day 30"},
      {"/api/summary?sinse=2024-01-01", "unknown parameter \"sinse\": /api/summary takes since"},
      {"/api/summary?since=2024-01-01&since=2024-01-02", "given more than once"},
      {"/api/units?limit=0", "limit=0 is not a whole number from 1 to 1000"},
      {"/api/units?limit=1001", "from 1 to 1000"},
      {"/api/units?limit=-1", "from 1 to 1000"},
      {"/api/units?limit=99999999999999999999", "from 1 to 1000"},
      {"/api/units?limit=3x", "from 1 to 1000"},
      {"/api/units?result=passed", "result=\"passed\" is not a result; the results are success,"},
      {"/api/units?station=", "the parameter station is empty"},
      {"/api/hourly?hours=0", "hours=0 is not a whole number from 1 to 744"},
      {"/api/hourly?hours=745", "from 1 to 744"},
      {"/api/failures?limit=3", "unknown parameter \"limit\": /api/failures takes since"},
  };
  for (const auto& c : cases) {
    const auto [status, body] = served.Get(c.path);
    EXPECT_EQ(status, 400) << c.path << body;
    ASSERT_TRUE(body.is_object()) << c.path;
    EXPECT_EQ(body["status"], 400);
    EXPECT_NE(body["error"].get<std::string>().find(c.says), std::string::npos) << c.path << body;
  }
  // A value with control characters comes back escaped.
  const auto [status, body] = served.Get("/api/units?result=%1B%5B2J");
  EXPECT_EQ(status, 400);
  EXPECT_NE(body["error"].get<std::string>().find("\"\\e[2J\""), std::string::npos) << body;

  // Nothing there, and no writing at all.
  EXPECT_EQ(served.Get("/api/nothing").first, 404);
  EXPECT_EQ(served.Get("/api/nothing").second["status"], 404);
  auto client = served.Client();
  const auto post = client.Post("/api/summary", "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(Json::parse(post->body)["status"], 405);
}

TEST_P(LineApi, ATokenGuardsTheApiButNotThePageThatAsksForIt) {
  // An address other than loopback needs a token before anything listens.
  ServeOptions open = Options();
  open.listen.host = "0.0.0.0";
  EXPECT_THROW(LineServer(open, nullptr), std::invalid_argument);
  open.listen.host = "192.0.2.1";
  EXPECT_THROW(LineServer(open, nullptr), std::invalid_argument);
  open.token = "bad token";
  EXPECT_THROW(LineServer(open, nullptr), std::invalid_argument);

  ServeOptions options = Options();
  options.token = "T0k3n-with.more";
  Served served(options);
  const struct {
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"/api/summary", {}, 401},
      {"/api/summary?token=wrong", {}, 401},
      {"/api/summary?token=T0k3n-with.mor", {}, 401},
      {"/api/summary?token=T0k3n-with.moreX", {}, 401},
      {"/api/summary", {{"Authorization", "Bearer wrong"}}, 401},
      {"/api/summary", {{"Authorization", "Basic T0k3n-with.more"}}, 401},
      {"/api/summary?token=T0k3n-with.more", {}, 200},
      {"/api/units?limit=2&token=T0k3n-with.more", {}, 200},
      {"/api/summary", {{"Authorization", "Bearer T0k3n-with.more"}}, 200},
      {"/", {}, 200},
      {"/app.js", {}, 200},
  };
  for (const auto& c : cases) {
    const auto [status, body] = served.Get(c.path, c.headers);
    EXPECT_EQ(status, c.status) << c.path;
    if (c.status == 401) {
      EXPECT_EQ(body["status"], 401) << c.path;
      EXPECT_EQ(body.dump().find("T0k3n"), std::string::npos) << "the token is not echoed";
    }
  }

  // Without a token, on loopback, a request naming another host (a name
  // that some web page made resolve to 127.0.0.1) is refused.
  Served local(Options());
  EXPECT_EQ(local.Get("/api/summary", {{"Host", "attacker.example:8370"}}).first, 403);
  EXPECT_EQ(local.Get("/api/summary", {{"Host", "localhost:8370"}}).first, 200);
  EXPECT_EQ(local.Get("/api/summary", {{"Host", "[::1]:8370"}}).first, 200);
}

TEST_P(LineApi, ManyClientsAtOnceAllGetTheSameAnswers) {
  ServeOptions options = Options();
  options.connections = 3;  // fewer connections than clients: they wait their turn
  Served served(options);
  std::atomic<int> ok{0}, wrong{0};
  std::vector<std::thread> clients;
  const char* paths[] = {"/api/summary", "/api/units?limit=5", "/api/hourly", "/api/failures", "/"};
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&, t] {
      auto client = served.Client();
      for (int i = 0; i < 8; ++i) {
        const std::string path = paths[(t + i) % std::size(paths)];
        const auto res = client.Get(path);
        if (!res || res->status != 200) {
          ++wrong;
          continue;
        }
        if (path == "/api/summary" && Json::parse(res->body)["passed"] != 4) ++wrong;
        else ++ok;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(ok, 16 * 8);
}

// A store made before records kept reasons (schema 2), which the server
// reads as it is: every reason is worded from the records, and the store
// stays at its version.
TEST_P(LineApi, AStoreWithoutReasonsIsServedAsItIs) {
  auto link = GetParam() == Kind::Sqlite ? prod::OpenSqlite(Location()) : prod::OpenPostgres(Location());
  link->Exec("ALTER TABLE qt70_records DROP COLUMN reason");
  link->Exec("UPDATE qt70_meta SET value = '2' WHERE key = 'schema_version'");
  Served served(Options());
  const auto [s1, units] = served.Get("/api/units?result=device-error");
  ASSERT_EQ(s1, 200) << units;
  ASSERT_EQ(units["units"].size(), 3u);
  EXPECT_EQ(units["units"][0]["reason"], "device or port error");
  const auto [s2, f] = served.Get("/api/failures");
  ASSERT_EQ(s2, 200) << f;
  EXPECT_EQ(f["failed"], 5);
  EXPECT_EQ(f["causes"][0]["reason"], "device or port error");
  EXPECT_EQ(f["causes"][0]["count"], 2);
  EXPECT_EQ(link->Exec("SELECT value FROM qt70_meta WHERE key = 'schema_version'")[0][0], "2");
}

INSTANTIATE_TEST_SUITE_P(Stores, LineApi, ::testing::Values(Kind::Sqlite, Kind::Postgres),
                         prod::test::KindName);

// A store that goes away while the server runs: 503 in JSON, the page
// still served, and answers again once it is back.
class StoreGone : public prod::test::StoreTest {};

TEST_P(StoreGone, AnswersWith503AndRecovers) {
  {
    auto store = prod::Store::Open(Location());
    store->AddRecord(Unit("A", RunOutcome::Success, NowMs() - 1000));
  }
  ServeOptions options;
  options.cache_ms = 0;
  // The URI carries a password (the test server trusts every local user):
  // no answer may show it.
  const bool pg = GetParam() == Kind::Postgres;
  options.db = pg ? Location() + "&password=hunter2" : Location();
  Served served(options);
  ASSERT_EQ(served.Get("/api/summary").first, 200);

  std::string dbName;
  std::unique_ptr<prod::SqlLink> admin;
  auto away = [&] {
    if (!pg) {
      fs::rename(Location(), Location() + ".away");
      return;
    }
    const std::string uri = Location();
    const size_t slash = uri.find('/', uri.find("://") + 3);
    dbName = uri.substr(slash + 1, uri.find('?') - slash - 1);
    admin = prod::OpenPostgres(prod::test::PostgresBase());
    admin->Exec("ALTER DATABASE " + dbName + " ALLOW_CONNECTIONS false");
    admin->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1", {dbName});
  };
  auto back = [&] {
    if (!pg) {
      fs::rename(Location() + ".away", Location());
      return;
    }
    admin->Exec("ALTER DATABASE " + dbName + " ALLOW_CONNECTIONS true");
  };

  away();
  for (const char* path : {"/api/summary", "/api/units", "/api/hourly", "/api/failures"}) {
    const auto [status, body] = served.Get(path);
    EXPECT_EQ(status, 503) << path << body;
    ASSERT_TRUE(body.is_object()) << path;
    EXPECT_EQ(body["status"], 503);
    EXPECT_FALSE(body["error"].get<std::string>().empty());
    EXPECT_EQ(body.dump().find("hunter2"), std::string::npos) << body;
  }
  EXPECT_EQ(served.Get("/").first, 200);
  if (!pg) {
    EXPECT_FALSE(fs::exists(Location())) << "a reader never creates the store";
  }
  back();
  const auto [status, body] = served.Get("/api/summary");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(body["passed"], 1);

  // The operator heard it once when it went and once when it came back.
  const auto notes = served.Notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[0].find("answering 503"), std::string::npos) << notes[0];
  EXPECT_NE(notes[1].find("can be read again"), std::string::npos) << notes[1];
  for (const auto& n : notes) EXPECT_EQ(n.find("hunter2"), std::string::npos) << n;

  if (pg) {
    // A server restart ends every connection: the next request is answered
    // on a new one, not refused on the dead ones.
    admin->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1", {dbName});
    EXPECT_EQ(served.Get("/api/summary").first, 200);
    EXPECT_EQ(served.Get("/api/units").first, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreGone, ::testing::Values(Kind::Sqlite, Kind::Postgres),
                         prod::test::KindName);

}  // namespace
}  // namespace qt70::lineview::test

// qt70otp station as an operator runs it: real workers on chips served by
// qt70chip, the plain and JSON outputs, the stop signals, bad input.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>

#include "../cli/terminal.h"
#include "device/port_open.h"
#include "production/spool.h"
#include "station_rig.h"
#include "support/scoped_env.h"
#include "support/text.h"

namespace qt70::station::test {
namespace {

using qt70::test::Command;
using qt70::test::Has;
using qt70::test::Lines;
using qt70::test::Process;
using qt70::test::Program;
using qt70::test::ReadFile;
using qt70::test::Stream;
using qt70::test::WaitFor;

class StationCli : public ::testing::Test {
 protected:
  // `qt70otp station kConfig` on the bench's ports and store, chips named chip*.
  std::unique_ptr<Process> Run(std::vector<std::string> extra) {
    std::vector<std::string> args = {"station", kConfig,  "--ports-dir", bench.Ports(),
                                     "--db",    bench.Db(), "--station",  "line-1",
                                     "--ports", "chip*"};
    args.insert(args.end(), extra.begin(), extra.end());
    Command command = Program("qt70otp", args);
    command.out = Stream::File(Out());
    command.err = Stream::File(Err());
    return std::make_unique<Process>(std::move(command));
  }
  fs::path Out() const { return bench.Dir() / "station.out"; }
  fs::path Err() const { return bench.Dir() / "station.err"; }
  std::string Output() const { return ReadFile(Out()); }

  // The JSON objects printed so far (complete lines only).
  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> events;
    const std::string text = Output();
    for (const std::string& line : Lines(text.substr(0, text.rfind('\n') + 1))) {
      events.push_back(nlohmann::json::parse(line, nullptr, false));
      EXPECT_FALSE(events.back().is_discarded()) << "not JSON: " << line;
    }
    return events;
  }
  std::vector<nlohmann::json> EventsOf(const std::string& kind, const std::string& port = "") const {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& e : Events())
      if (e.value("event", "") == kind && (port.empty() || e.value("port", "") == port))
        found.push_back(e);
    return found;
  }

  Bench bench;
};

// Every kind of port a line meets, in one --once station with a serial
// pool, each judged by its rule: a chip is a unit; a port without OTP
// access is no unit at all; a locked chip is skipped only when it holds
// the configuration; a unit shows a number only when the number was burnt
// or failed with it.
TEST_F(StationCli, EachPortIsJudgedByWhatItIs) {
  prod::Store::Open(bench.Db())->CreatePool({"line", "QT{n:06}", 1, 100});
  const std::vector<uint8_t> reference = bench.ReferenceImage();  // holds kConfig, locked
  const std::vector<uint8_t> other = LockedImage();  // locked, holding nothing of it
  const std::vector<uint8_t> blank = qt70::test::BlankImage();
  struct Case {
    std::string port;
    std::vector<std::string> faults;
    const std::vector<uint8_t>* image;
    std::string state;   // the port's last state
    std::string reason;  // the start of its reason
    bool serial;         // the unit shows the number its record carries
    std::string record;  // the result of its one record, "" for no record
  };
  const Case cases[] = {
      {"chip1", {}, &blank, "passed", "", true, "success"},
      {"chip2", {}, &reference, "skipped", "already programmed", false, "locked"},
      {"chip3", {}, &other, "failed", "locked with another configuration: ", false, "locked"},
      {"chip4", kStuckBoth, &blank, "failed", "ERROR: Some bits were not programmed", true,
       "bits-failed"},
      // The machine's own serial port stands for these: not chips, not units.
      {"chip5", {"no-otp"}, &blank, "not-a-chip", "not a chip: OTP is not supported", false, ""},
      {"chip6", {"reject-reg"}, &blank, "not-a-chip", "not a chip: OTP is not supported", false,
       ""},
  };
  for (const Case& c : cases) bench.Plug(c.port, c.faults, c.image);

  auto station = Run({"--once", "--json", "--serial-pool", "line"});
  ASSERT_EQ(station->Wait(120), 5) << Output() << ReadFile(Err());
  const auto records = RecordsByPort(bench.Db());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    const auto done = EventsOf("unit-done", c.port);
    const auto checked = EventsOf("port-checked", c.port);
    const auto& mine = c.record.empty() ? checked : done;
    const nlohmann::json last = mine.empty() ? nlohmann::json() : mine.back();
    ASSERT_TRUE(last.is_object()) << Output();
    EXPECT_EQ(done.size(), c.record.empty() ? 0u : 1u) << Output();
    EXPECT_EQ(last.value("state", ""), c.state);
    EXPECT_EQ(last.value("reason", "").rfind(c.reason, 0), 0u) << last.dump();
    ASSERT_EQ(records.count(c.port), c.record.empty() ? 0u : 1u);
    if (c.record.empty()) {
      EXPECT_FALSE(last.contains("serial")) << last.dump();
      continue;
    }
    const prod::BurnRecord& record = records.find(c.port)->second;
    EXPECT_EQ(prod::OutcomeName(record.result), c.record);
    EXPECT_EQ(record.station, "line-1");
    // The record tells what the tile tells: the unit's reason, and a
    // number only when it was burnt or failed with the chip.
    EXPECT_EQ(record.serial.has_value(), c.serial) << record.serial.value_or("");
    auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
    EXPECT_EQ(first_line(record.reason), first_line(last.value("reason", ""))) << record.reason;
    if (c.record == "locked") {
      EXPECT_EQ(record.verification,
                c.state == "skipped" ? prod::Verification::Match : prod::Verification::Differs);
    }
    if (c.serial) {
      ASSERT_TRUE(record.serial.has_value());
      EXPECT_EQ(last.value("serial", ""), *record.serial);
    } else {
      EXPECT_FALSE(last.contains("serial")) << "a number given back is shown: " << last.dump();
    }
  }
  // The chips that were not programmed are as they were.
  EXPECT_EQ(bench.ChipImage("chip2"), reference);
  EXPECT_EQ(bench.ChipImage("chip3"), other);
  EXPECT_EQ(bench.ChipImage("chip5"), blank);
  EXPECT_EQ(bench.ChipImage("chip6"), blank);
  // Four units: the ports that are no chip are not counted, and took no number.
  const nlohmann::json totals = Events().back();
  EXPECT_EQ(totals.value("event", ""), "totals");
  EXPECT_EQ(totals["passed"], 1);
  EXPECT_EQ(totals["failed"], 2);
  EXPECT_EQ(totals["skipped"], 1);
  const prod::PoolStatus pool = prod::Store::Open(bench.Db())->Status("line");
  EXPECT_EQ(pool.burnt, 1u);
  EXPECT_EQ(pool.failed, 1u);
  EXPECT_EQ(pool.reserved, 0u);

  // Again, as plain lines: the chips programmed above are locked now; the
  // one whose bits did not take holds another configuration.
  auto again = Run({"--once", "--serial-pool", "line"});
  ASSERT_EQ(again->Wait(120), 5) << Output() << ReadFile(Err());
  const std::string out = Output();
  for (const char* line :
       {"chip1: chip present", "chip1: skipped (already programmed)",
        "chip4: failed (locked with another configuration: 1 field(s) differ",
        "chip5: not a chip: OTP is not supported", "chip6: not a chip: OTP is not supported",
        "totals: passed 0, failed 2, skipped 2, yield 0.0%, - units/h"})
    EXPECT_TRUE(Has(out, line)) << line << "\n" << out;
  EXPECT_FALSE(Has(out, "chip5: programming")) << out;
}

// A port name is whatever bytes the system gives: the JSON output replaces
// those that are not UTF-8 and goes on, and so does every running unit.
TEST_F(StationCli, APortNameThatIsNotUtf8EndsNeitherTheJsonNorARunningUnit) {
  const std::vector<uint8_t> reference = bench.ReferenceImage();
  bench.Plug("chip1", {"latency=2000"});  // still running when the odd name is reported
  const std::string odd = "chip\xff";
  bench.Plug(odd);
  auto station = Run({"--once", "--json"});
  ASSERT_EQ(station->Wait(120), 0) << Output() << ReadFile(Err());
  const auto done = EventsOf("unit-done", "chip\xEF\xBF\xBD");
  ASSERT_EQ(done.size(), 1u) << Output();
  EXPECT_EQ(done[0]["state"], "passed");
  ASSERT_EQ(EventsOf("unit-done", "chip1").size(), 1u) << Output();
  EXPECT_EQ(EventsOf("unit-done", "chip1")[0]["state"], "passed");
  EXPECT_EQ(bench.ChipImage("chip1"), reference) << "the running unit was cut";
  EXPECT_EQ(Events().back()["passed"], 2);
  EXPECT_EQ(RecordsByPort(bench.Db()).size(), 2u);
}

// Another program holds the port (as a station's workers still do after
// their supervisor was killed and started again): the port is busy, tried
// again until it is free, and then programmed. No unit fails, no record.
TEST_F(StationCli, APortHeldByAnotherProgramIsShownBusyAndTriedAgain) {
  bench.Plug("chip1");
  OpenResult held = OpenPort("chip1", bench.Ports());
  ASSERT_EQ(held.status, OpenStatus::Ok) << held.error;
  auto station = Run({"--once", "--json"});
  ASSERT_TRUE(WaitFor([&] { return !EventsOf("port-checked", "chip1").empty(); }, 60)) << Output();
  EXPECT_EQ(EventsOf("port-checked", "chip1")[0]["state"], "busy");
  // Tried again (every two seconds) while it stays held: no unit, no new event.
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_TRUE(EventsOf("unit-done", "chip1").empty()) << Output();
  EXPECT_EQ(EventsOf("port-checked", "chip1").size(), 1u) << Output();
  EXPECT_TRUE(RecordsByPort(bench.Db()).empty());

  held.transport.reset();  // the other program lets go
  ASSERT_EQ(station->Wait(120), 0) << Output() << ReadFile(Err());
  const auto done = EventsOf("unit-done", "chip1");
  ASSERT_EQ(done.size(), 1u) << Output();
  EXPECT_EQ(done[0]["state"], "passed");
  EXPECT_EQ(Events().back()["failed"], 0);
  EXPECT_EQ(RecordsByPort(bench.Db()).count("chip1"), 1u);
}

// The store goes away while a unit runs: the worker's record waits in the
// spool, the tile says so, and the station stores it as soon as the store
// answers again, without a new unit to wait for.
TEST_F(StationCli, ARecordThatWaitsInTheSpoolIsStoredOnceTheStoreAnswersAgain) {
  const std::string base = prod::test::PostgresBase();
  if (base.empty()) {
    if (prod::test::PostgresRequired()) FAIL() << "QT70_TEST_PG names no PostgreSQL server";
    GTEST_SKIP() << "no PostgreSQL server: set QT70_TEST_PG (scripts/pg-cluster start)";
  }
  prod::test::PrivateCluster cluster;
  ASSERT_TRUE(cluster.Ok()) << "scripts/pg-cluster start failed";
  qt70::test::ScopedEnv retry("QT70OTP_STORE_RETRY_SECONDS", "1");
  qt70::test::ScopedEnv state("XDG_STATE_HOME", (bench.Dir() / "state").string());
  prod::Store::Open(cluster.Uri());  // the store exists before the station starts
  bench.Plug("chip1", {"latency=1500"});  // about 3 s a unit
  Command command = Program("qt70otp", {"station", kConfig, "--ports-dir", bench.Ports(), "--db",
                                        cluster.Uri(), "--ports", "chip*", "--json"});
  command.out = Stream::File(Out());
  command.err = Stream::File(Err());
  Process station(std::move(command));
  ASSERT_TRUE(WaitFor([&] { return !EventsOf("unit-started", "chip1").empty(); }, 60)) << Output();
  ASSERT_TRUE(cluster.Pause());

  ASSERT_TRUE(WaitFor([&] { return !EventsOf("unit-done", "chip1").empty(); }, 90)) << Output();
  const nlohmann::json done = EventsOf("unit-done", "chip1")[0];
  EXPECT_EQ(done["state"], "passed") << done;
  EXPECT_EQ(done.value("record_pending", false), true) << done;
  EXPECT_EQ(prod::SpoolEntries(cluster.Uri()).size(), 1u);

  ASSERT_TRUE(cluster.Resume());
  const auto stored = [&] {
    for (const nlohmann::json& m : EventsOf("message"))
      if (Has(m.value("text", ""), "the pending records are stored")) return true;
    return false;
  };
  ASSERT_TRUE(WaitFor(stored, 60)) << Output();
  // The tile no longer says that the record is pending.
  const auto again = EventsOf("unit-done", "chip1");
  ASSERT_EQ(again.size(), 2u) << Output();
  EXPECT_FALSE(again[1].value("record_pending", false)) << again[1];
  EXPECT_TRUE(prod::SpoolEntries(cluster.Uri()).empty());
  const std::vector<prod::BurnRecord> records = prod::Store::Open(cluster.Uri())->Records({});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "chip1");
  EXPECT_EQ(records[0].result, RunOutcome::Success);

  station.Signal(SIGTERM);
  EXPECT_EQ(station.Wait(60), 0) << ReadFile(Err());
}

TEST_F(StationCli, JsonGivesOneObjectPerEventAndTheTotalsLast) {
  bench.Plug("chip1");
  auto station = Run({"--once", "--json"});
  ASSERT_EQ(station->Wait(120), 0) << Output() << ReadFile(Err());
  const std::vector<nlohmann::json> events = Events();
  ASSERT_FALSE(events.empty());
  std::vector<std::string> kinds;
  for (const nlohmann::json& e : events) kinds.push_back(e.value("event", "?"));
  EXPECT_EQ(kinds.front(), "port-added");
  EXPECT_EQ(kinds[1], "unit-started");
  EXPECT_EQ(kinds.back(), "totals");
  EXPECT_EQ(events.back()["passed"], 1);
  EXPECT_EQ(events.back()["failed"], 0);

  // Progress through the write list, entry by entry, up to its end.
  const auto progress = EventsOf("progress", "chip1");
  ASSERT_FALSE(progress.empty()) << Output();
  unsigned last = 0;
  for (const nlohmann::json& p : progress) {
    EXPECT_GE(p["entry"].get<unsigned>(), last);
    last = p["entry"].get<unsigned>();
    EXPECT_LE(last, p["total"].get<unsigned>() + 1);  // total + 1: the list is done
  }
  const auto done = EventsOf("unit-done", "chip1");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["state"], "passed");
  EXPECT_EQ(done[0]["result"], "success");
  EXPECT_EQ(done[0]["exit_status"], 0);
}

TEST_F(StationCli, AChipThatAppearsIsProgrammedOnceAndAgainOnlyAfterItWasRemoved) {
  auto station = Run({"--json"});
  // Let the station watch the folder before the chip comes.
  ASSERT_TRUE(WaitFor([&] { return station->Catches({SIGINT, SIGTERM}); }, 10));
  bench.Plug("chip1");
  ASSERT_TRUE(WaitFor([&] { return !EventsOf("unit-done", "chip1").empty(); }, 60)) << Output();
  EXPECT_EQ(EventsOf("unit-done", "chip1")[0]["state"], "passed");

  // While the chip stays, the port is not taken again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(EventsOf("unit-started", "chip1").size(), 1u);

  // Taken out and put back: a new unit, which finds the chip programmed.
  bench.Unplug("chip1");
  ASSERT_TRUE(WaitFor([&] { return !EventsOf("port-removed", "chip1").empty(); }, 10)) << Output();
  bench.Plug("chip1");
  ASSERT_TRUE(WaitFor([&] { return EventsOf("unit-done", "chip1").size() == 2; }, 60)) << Output();
  const nlohmann::json again = EventsOf("unit-done", "chip1")[1];
  EXPECT_EQ(again["state"], "skipped");
  EXPECT_EQ(again["reason"], "already programmed");

  station->Signal(SIGTERM);
  EXPECT_EQ(station->Wait(60), 0) << Output();
  EXPECT_EQ(Events().back().value("event", ""), "totals");
  EXPECT_EQ(Events().back()["passed"], 1);
  EXPECT_EQ(Events().back()["skipped"], 1);
}

TEST_F(StationCli, AHungWorkerIsStoppedAfterTheTimeLimitAndTheUnitRecordedAsFailed) {
  // Its controller hangs at once, and every request takes a second: the
  // worker's own waits (2 s each) cannot end the unit before the time limit.
  bench.Plug("chip1", {"hang-after=3", "latency=1000000"});
  auto station = Run({"--once", "--json", "--time-limit", "2"});
  ASSERT_EQ(station->Wait(120), 5) << Output() << ReadFile(Err());
  const auto done = EventsOf("unit-done", "chip1");
  ASSERT_EQ(done.size(), 1u) << Output();
  EXPECT_EQ(done[0]["state"], "failed");
  EXPECT_EQ(done[0]["reason"], "worker stopped after the time limit");
  // Recorded: by the worker on its way out, or by the station when it had to be killed.
  const auto records = RecordsByPort(bench.Db());
  ASSERT_EQ(records.count("chip1"), 1u);
  const std::string result = prod::OutcomeName(records.find("chip1")->second.result);
  EXPECT_TRUE(result == "device-error" || result == "interrupted") << result;
}

TEST_F(StationCli, AFirstSignalLetsTheRunningUnitFinishAndPrintsTheTotals) {
  // 5 ms a request: the unit runs for a few seconds.
  bench.Plug("chip1", {"latency=5000"});
  auto station = Run({"--json"});
  ASSERT_TRUE(WaitFor([&] { return !EventsOf("progress", "chip1").empty(); }, 60)) << Output();
  station->Signal(SIGINT);
  EXPECT_EQ(station->Wait(120), 0) << Output() << ReadFile(Err());
  const auto done = EventsOf("unit-done", "chip1");
  ASSERT_EQ(done.size(), 1u) << Output();
  EXPECT_EQ(done[0]["state"], "passed");
  EXPECT_EQ(Events().back()["passed"], 1);
}

TEST_F(StationCli, ASecondSignalInterruptsTheRunningUnitsBetweenEntries) {
  bench.Plug("chip1", {"latency=5000"});
  bench.Plug("chip2", {"latency=5000"});
  auto station = Run({"--json"});
  ASSERT_TRUE(WaitFor([&] { return !EventsOf("progress", "chip1").empty() &&
                                   !EventsOf("progress", "chip2").empty(); }, 60))
      << Output();
  station->Signal(SIGTERM);
  ASSERT_TRUE(WaitFor([&] { return Has(Output(), "stopping"); }, 10)) << Output();
  station->Signal(SIGTERM);
  EXPECT_EQ(station->Wait(120), 5) << Output() << ReadFile(Err());
  for (const char* port : {"chip1", "chip2"}) {
    const auto done = EventsOf("unit-done", port);
    ASSERT_EQ(done.size(), 1u) << Output();
    EXPECT_EQ(done[0]["state"], "failed");
    EXPECT_EQ(done[0]["result"], "interrupted") << done[0].dump();
  }
  // The station stayed up to print the totals.
  EXPECT_EQ(Events().back()["failed"], 2);
}

TEST_F(StationCli, BadInputIsRefusedWithAClearMessage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::string missing = (bench.Dir() / "missing.xml").string();
  const Case cases[] = {
      {{"station"}, 2, "station needs exactly one CONFIG.xml"},
      {{"station", missing, "--ports-dir", bench.Ports()}, 2, "cannot read " + missing},
      {{"station", kConfig, "--time-limit", "0"}, 2, "--time-limit needs a number of seconds"},
      {{"station", kConfig, "--time-limit", "soon"}, 2, "--time-limit needs a number of seconds"},
      {{"station", kConfig, "--ports"}, 2, "--ports needs a pattern"},
      {{"station", kConfig, "--ports", ""}, 2, "--ports needs a pattern"},
      {{"station", kConfig, "--db", bench.Db(), "--serial-pool", "nosuch"}, 2, "nosuch"},
  };
  for (const Case& c : cases) {
    const qt70::test::Result r = qt70::test::RunToEnd(Program("qt70otp", c.args), 30);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_TRUE(Has(r.err, c.message)) << c.args.back() << ": " << r.err;
  }
}

}  // namespace
}  // namespace qt70::station::test

namespace qt70::station::test {
namespace {

// What a terminal shows after `bytes`: a line feed goes down a line, ESC [ n F
// up n lines to their start, ESC [ J erases from there to the end.
std::vector<std::string> Screen(const std::string& bytes) {
  std::vector<std::string> lines(1);
  size_t row = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned n = 0;
    int used = 0;
    if (bytes.compare(i, 3, "\x1b[J") == 0) {
      lines.resize(row + 1);
      lines[row].clear();
      i += 2;
    } else if (std::sscanf(bytes.c_str() + i, "\x1b[%uF%n", &n, &used) == 1 && used > 0) {
      row = row >= n ? row - n : 0;
      i += static_cast<size_t>(used) - 1;
    } else if (bytes[i] == '\n') {
      if (++row >= lines.size()) lines.emplace_back();
    } else {
      lines[row] += bytes[i];
    }
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

TEST(StationTerminal, ALiveTableRedrawnInPlaceEndsWithEveryPortAndTheTotals) {
  Bench bench;
  const std::vector<uint8_t> programmed = bench.ReferenceImage();
  bench.Plug("chip1");
  bench.Plug("chip2", {}, &programmed);
  qt70::test::Terminal terminal;
  ASSERT_TRUE(terminal.Ok());
  Command command = Program("qt70otp", {"station", kConfig, "--ports-dir", bench.Ports(), "--db",
                                        bench.Db(), "--ports", "chip*", "--once"});
  command.out = Stream::Fd(terminal.Fd());
  Process station(std::move(command));
  ASSERT_EQ(station.Wait(120), 0) << station.Err();
  terminal.Stop();
  const std::string bytes = terminal.Bytes();
  EXPECT_TRUE(Has(bytes, "\x1b[")) << "never redrawn";
  EXPECT_FALSE(Has(bytes, "chip1: passed")) << "plain lines on a terminal";
  const std::vector<std::string> screen = Screen(bytes);
  ASSERT_EQ(screen.size(), 4u) << bytes;  // heading, two ports, totals: one table, not a scroll
  EXPECT_TRUE(Has(screen[0], "PORT")) << screen[0];
  EXPECT_TRUE(Has(screen[1], "chip1") && Has(screen[1], "passed") && Has(screen[1], "success"))
      << screen[1];
  EXPECT_TRUE(Has(screen[2], "chip2") && Has(screen[2], "skipped") &&
              Has(screen[2], "already programmed"))
      << screen[2];
  EXPECT_TRUE(Has(screen[3], "passed 1, failed 0, skipped 1, yield 100.0%")) << screen[3];
}

}  // namespace
}  // namespace qt70::station::test

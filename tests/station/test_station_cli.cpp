// qt70otp station as an operator runs it: real workers on chips served by
// qt70chip, the plain and JSON outputs, the stop signals, bad input.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>

#include "../cli/terminal.h"
#include "station_rig.h"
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

TEST_F(StationCli, OnceProgramsBlankChipsSkipsLockedOnesAndFailsStuckOnesWithTheirReason) {
  const std::vector<uint8_t> reference = bench.ReferenceImage();
  const std::vector<uint8_t> locked = LockedImage();
  bench.Plug("chip1");
  bench.Plug("chip2");
  bench.Plug("chip3", {}, &locked);
  bench.Plug("chip4", kStuckBoth);

  auto station = Run({"--once"});
  ASSERT_EQ(station->Wait(120), 5) << Output() << ReadFile(Err());
  const std::string out = Output();

  // One line per event, the outcome of each unit with its reason.
  for (const char* line : {"chip1: chip present", "chip1: programming", "chip1: passed",
                           "chip3: skipped (already programmed)", "chip4: failed ("})
    EXPECT_TRUE(Has(out, line)) << line << "\n" << out;
  EXPECT_TRUE(Has(out, "totals: passed 2, failed 1, skipped 1, yield 66.7%")) << out;

  // The blank chips hold what a lone program run burns; the locked one is untouched.
  EXPECT_EQ(bench.ChipImage("chip1"), reference);
  EXPECT_EQ(bench.ChipImage("chip2"), reference);
  EXPECT_EQ(bench.ChipImage("chip3"), locked);

  // Each unit left its record, under the station's name.
  const auto records = RecordsByPort(bench.Db());
  std::map<std::string, std::string> results;
  for (const auto& [port, record] : records) {
    EXPECT_EQ(record.station, "line-1");
    results[port] = prod::OutcomeName(record.result);
  }
  EXPECT_EQ(records.size(), 4u);
  EXPECT_EQ(results, (std::map<std::string, std::string>{{"chip1", "success"},
                                                         {"chip2", "success"},
                                                         {"chip3", "locked"},
                                                         {"chip4", "bits-failed"}}));
  EXPECT_EQ(records.find("chip1")->second.verification, prod::Verification::Match);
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
  const std::vector<uint8_t> locked = LockedImage();
  bench.Plug("chip1");
  bench.Plug("chip2", {}, &locked);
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

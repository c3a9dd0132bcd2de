// The station as the window and the benchmarks use it: in this process,
// stepped by the caller, with real workers on chips served by qt70chip.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "station/event_format.h"
#include "station/station.h"
#include "station/terminal_view.h"
#include "station_rig.h"
#include "support/text.h"

namespace qt70::station::test {
namespace {

// The pids of this process's children whose command line holds `part`.
std::vector<pid_t> ChildrenWith(const std::string& part) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != getpid())
      continue;
    std::string cmdline = qt70::test::ReadFile(entry.path() / "cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(part) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

class StationCore : public ::testing::Test {
 protected:
  StationOptions Options() {
    StationOptions o;
    o.config = kConfig;
    o.db = bench.Db();
    o.station = "bench";
    o.ports_dir = bench.Ports();
    o.port_globs = {"chip*"};
    o.worker_program = kQt70otp;
    return o;
  }
  std::unique_ptr<Station> Make(StationOptions o) {
    return std::make_unique<Station>(std::move(o), [this](const StationEvent& e,
                                                          const StationSnapshot&) {
      events.push_back(e);
    });
  }
  bool StepUntil(Station& station, const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      station.Step(50);
    }
    return true;
  }
  // The station's worker on `port`, once it runs (none after 30 s).
  pid_t WorkerOn(Station& station, const std::string& port) {
    std::vector<pid_t> workers;
    StepUntil(station, [&] {
      workers = ChildrenWith("--port " + port + " --yes");
      return !workers.empty();
    }, 30);
    return workers.empty() ? -1 : workers[0];
  }
  std::vector<StationEvent> Done(const std::string& port) const {
    std::vector<StationEvent> found;
    for (const StationEvent& e : events)
      if (e.kind == StationEvent::Kind::UnitDone && e.port.port == port) found.push_back(e);
    return found;
  }

  Bench bench;
  std::vector<StationEvent> events;
};

TEST_F(StationCore, AWorkerThatCrashesIsRecordedAsFailedByTheStationWhichGoesOn) {
  bench.Plug("chip1", {"latency=5000"});
  auto station = Make(Options());
  station->Start();
  const pid_t worker = WorkerOn(*station, "chip1");
  ASSERT_GT(worker, 0);
  // Let it reserve and report its serial... then crash it.
  ASSERT_TRUE(StepUntil(*station, [&] { return station->Snapshot().ports[0].total > 0; }, 60));
  kill(worker, SIGKILL);
  ASSERT_TRUE(StepUntil(*station, [&] { return !Done("chip1").empty(); }, 30));
  const PortStatus done = Done("chip1")[0].port;
  EXPECT_EQ(done.state, PortState::Failed);
  EXPECT_EQ(done.reason, "worker crashed (signal 9)");
  EXPECT_EQ(done.result, "device-error");
  EXPECT_EQ(station->Snapshot().totals.failed, 1u);
  EXPECT_EQ(station->ExitStatus(), 5);
  EXPECT_FALSE(station->Finished());  // still watching

  const auto records = RecordsByPort(bench.Db());
  ASSERT_EQ(records.count("chip1"), 1u);
  const prod::BurnRecord& r = records.find("chip1")->second;
  EXPECT_EQ(r.result, prod::RunOutcome::DeviceError);
  EXPECT_EQ(r.station, "bench");
  EXPECT_EQ(r.exit_status, 128 + SIGKILL);
  EXPECT_EQ(r.reason, "worker crashed (signal 9)") << "the station's own account";
  EXPECT_EQ(r.config_sha256, prod::Sha256Hex(qt70::test::ReadFile(kConfig)));

  // The chip is still there, half burnt: not taken again until it is replugged.
  for (int i = 0; i < 20; ++i) station->Step(50);
  EXPECT_TRUE(ChildrenWith("--port chip1 --yes").empty());
  EXPECT_EQ(Done("chip1").size(), 1u);

  // A second request stops the station; nothing runs.
  station->RequestStop();
  EXPECT_TRUE(station->Finished());
  EXPECT_TRUE(station->Snapshot().stopping);
}

TEST_F(StationCore, OnceWithNoChipFinishesAtOnceAndAWorkerThatCannotRunIsRefused) {
  auto station = Make(Options());
  station->Start();
  EXPECT_FALSE(station->Finished());  // watching, until stopped
  StationOptions once = Options();
  once.once = true;
  auto quick = Make(once);
  quick->Start();
  EXPECT_TRUE(quick->Finished());
  EXPECT_EQ(quick->ExitStatus(), 0);

  StationOptions bad = Options();
  bad.worker_program = (bench.Dir() / "no-such-program").string();
  EXPECT_THROW(Make(bad), std::runtime_error);
}

// What a process's /proc file holds, its NUL separators as spaces.
std::string ProcFile(pid_t pid, const char* name) {
  std::string text = qt70::test::ReadFile(fs::path("/proc") / std::to_string(pid) / name);
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

// The store may name a password: every user can read a process's command
// line, only its owner its environment. The workers get the store there,
// over whatever $QT70OTP_DB the station itself was started with.
TEST_F(StationCore, TheStoreReachesTheWorkersThroughTheirEnvironmentNotTheirCommandLine) {
  const std::string decoy = (bench.Dir() / "decoy.sqlite3").string();
  const char* before = std::getenv("QT70OTP_DB");
  const std::string saved = before ? before : "";
  setenv("QT70OTP_DB", decoy.c_str(), 1);
  bench.Plug("chip1", {"latency=1000"});
  auto station = Make(Options());
  station->Start();
  const pid_t worker = WorkerOn(*station, "chip1");
  ASSERT_GT(worker, 0);
  const std::string cmdline = ProcFile(worker, "cmdline");
  const std::string environ = " " + ProcFile(worker, "environ");
  EXPECT_EQ(cmdline.find(bench.Db()), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("--db"), std::string::npos) << cmdline;
  EXPECT_NE(environ.find(" QT70OTP_DB=" + bench.Db() + " "), std::string::npos) << environ;
  EXPECT_EQ(environ.find(decoy), std::string::npos) << environ;
  ASSERT_TRUE(StepUntil(*station, [&] { return !Done("chip1").empty(); }, 90));
  if (before) setenv("QT70OTP_DB", saved.c_str(), 1);
  else unsetenv("QT70OTP_DB");
  EXPECT_EQ(Done("chip1")[0].port.state, PortState::Passed) << Done("chip1")[0].port.reason;
  // The worker stored its record where the station was told to.
  EXPECT_EQ(RecordsByPort(bench.Db()).count("chip1"), 1u);
  EXPECT_FALSE(fs::exists(decoy));
}

// Once a worker has printed its document, that document decides its unit:
// the time limit stops only workers that have not. One that lingers on
// after its document (here a wrapper that waits before it exits) is left to
// end, or killed a whole time limit later, and its unit stands as it said.
TEST_F(StationCore, AWorkersDocumentDecidesItsUnitWhenTheTimeLimitFallsAfterIt) {
  const fs::path wrapper = bench.Dir() / "lingering-worker";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\n\"" << kQt70otp << "\" \"$@\"\nstatus=$?\n"
           << "case \"$*\" in *chip2*) sleep 60 ;; *) sleep 6 ;; esac\nexit $status\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  struct Case {
    std::string port;
    double at_most_s;  // when the unit is over
  };
  const Case cases[] = {
      {"chip1", 15},  // ends by itself after the time limit
      {"chip2", 20},  // still there a time limit later: killed
  };
  for (const Case& c : cases) bench.Plug(c.port);
  StationOptions o = Options();
  o.worker_program = wrapper.string();
  o.unit_time_limit_ms = 4000;
  auto station = Make(o);
  station->Start();
  ASSERT_TRUE(StepUntil(*station, [&] { return Done("chip1").size() + Done("chip2").size() == 2; },
                        30))
      << "a lingering worker was never ended";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    const PortStatus done = Done(c.port)[0].port;
    EXPECT_EQ(done.state, PortState::Passed) << done.reason;
    EXPECT_EQ(done.result, "success");
    EXPECT_EQ(done.exit_status, 0);
    EXPECT_LE(done.ended_ms - done.started_ms, c.at_most_s * 1000);
  }
  // Only the workers' own records: the station added none.
  const auto records = RecordsByPort(bench.Db());
  EXPECT_EQ(records.size(), 2u);
  for (const auto& [port, record] : records)
    EXPECT_EQ(record.result, prod::RunOutcome::Success) << port;
  EXPECT_EQ(station->ExitStatus(), 0);
}

// A chip pulled after its unit ended and one pulled in the middle of its
// run leave their ports alike: the outcome stays, the chip is marked gone.
TEST_F(StationCore, AUnitsOutcomeStaysOnItsPortWhicheverMomentTheChipWasPulled) {
  bench.Plug("chip1", kStuckBoth);
  bench.Plug("chip2", {"latency=3000"});
  auto station = Make(Options());
  station->Start();
  auto port = [&](const std::string& name) {
    for (const PortStatus& p : station->Snapshot().ports)
      if (p.port == name) return p;
    return PortStatus{};
  };
  ASSERT_TRUE(StepUntil(
      *station, [&] { return !Done("chip1").empty() && port("chip2").entry > 3; }, 60));
  bench.Unplug("chip1");  // after its result
  bench.Unplug("chip2");  // during its run
  ASSERT_TRUE(StepUntil(
      *station, [&] { return !Done("chip2").empty() && !port("chip1").present; }, 60));
  for (const char* name : {"chip1", "chip2"}) {
    SCOPED_TRACE(name);
    const PortStatus p = port(name);
    EXPECT_FALSE(p.present);
    EXPECT_EQ(p.state, PortState::Failed);
    EXPECT_FALSE(p.reason.empty());
  }
}

TEST(StationViews, TextsFromOutsideAreEscapedAndCutToTheirColumns) {
  StationSnapshot snapshot;
  PortStatus p;
  p.port = "evil\x1b[2Jport-with-a-very-long-name";
  p.state = PortState::Failed;
  p.present = true;
  p.result = "device-error";
  p.reason = "line one\nline two\r";
  p.serial = "QT000001";
  p.started_ms = 1000;
  p.ended_ms = 3500;
  snapshot.ports.push_back(p);
  snapshot.totals = {3, 1, 2, 0};
  const std::string table = RenderTable(snapshot, 3600000, 80);
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  EXPECT_EQ(table.find('\r'), std::string::npos);
  for (const std::string& line : qt70::test::Lines(table)) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_NE(table.find("evil\\e[2Jport"), std::string::npos) << table;
  EXPECT_EQ(table.find("line two"), std::string::npos) << "a second line of a reason in the table";
  EXPECT_NE(table.find("2.5 s"), std::string::npos) << table;
  EXPECT_NE(table.find("passed 3, failed 1, skipped 2, yield 75.0%, 6 units/h"), std::string::npos)
      << table;

  StationEvent done;
  done.kind = StationEvent::Kind::UnitDone;
  done.port = p;
  EXPECT_EQ(EventToLine(done),
            "evil\\e[2Jport-with-a-very-long-name: failed QT000001 (line one\\nline two\\r) in 2.5 s");
  const nlohmann::json j = EventToJson(done);
  EXPECT_EQ(j["port"], p.port);  // JSON escapes on its own
  EXPECT_EQ(j["reason"], p.reason);

  // Redrawn in place: up over the lines of the last drawing, then cleared.
  LiveTable live;
  const std::string first = live.Redraw(snapshot, 3600000, 80);
  EXPECT_EQ(first.rfind("\x1b[J", 0), 0u);
  EXPECT_EQ(live.Redraw(snapshot, 3600000, 80).rfind("\x1b[3F\x1b[J", 0), 0u);
}

}  // namespace
}  // namespace qt70::station::test

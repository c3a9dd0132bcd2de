// Chips coming and going at random for about a minute, as on a line:
// blank ones, ones programmed before (locked, holding the configuration),
// locked ones holding another, ones with a bit stuck in both banks, one
// pulled in the middle of its run, one whose server is killed. Afterwards
// every healthy chip was programmed exactly once and holds what its record
// says, every other one has a record with its reason, no serial number was
// issued twice, the station still runs and its totals equal the records.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "station/station.h"
#include "station_rig.h"

namespace qt70::station::test {
namespace {

enum class Kind { Blank, Locked, LockedOther, Stuck, Pulled, ServerKilled };

struct Chip {
  std::string port;
  Kind kind = Kind::Blank;
  int64_t arrive_ms = 0;     // after the start
  int64_t linger_ms = 0;     // stays this long after its unit ended
  bool replug = false;       // comes back once after its removal
  // Progress of the script.
  int plugs = 0;
  unsigned units = 0;        // units ended on it while it was plugged this time
  int64_t gone_at = -1;      // when to pull it
  bool finished = false;
};

class FaultSoak : public prod::test::StoreTest {};

TEST_P(FaultSoak, ChipsComingAndGoingAtRandom) {
  const bool sqlite = GetParam() == prod::test::Kind::Sqlite;
  const int n = sqlite ? 30 : 10;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto uniform = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(random);
  };

  Bench bench;
  prod::Store::Open(Location())->CreatePool({"line", "QT{n:06}", 1, 100000});

  std::vector<Chip> chips(n);
  const int64_t spread = n * 1300;  // 30 chips over about 40 s
  for (int i = 0; i < n; ++i) {
    Chip& c = chips[i];
    char name[16];
    std::snprintf(name, sizeof name, "chip%02d", i);
    c.port = name;
    c.kind = i % 10 == 6   ? Kind::Locked
             : i % 10 == 7 ? Kind::LockedOther
             : i % 10 == 8 ? Kind::Stuck
                           : Kind::Blank;
    c.arrive_ms = uniform(0, spread);
    c.linger_ms = uniform(0, 2500);
    c.replug = c.kind == Kind::Blank && i % 4 == 1;
  }
  chips[3].kind = Kind::Pulled;
  chips[4].kind = Kind::ServerKilled;
  chips[4].replug = chips[3].replug = false;

  std::map<std::string, Chip*> byPort;
  for (Chip& c : chips) byPort[c.port] = &c;

  std::vector<StationEvent> events;
  StationOptions options;
  options.config = kConfig;
  options.serial_pool = "line";
  options.db = Location();
  options.station = "soak";
  options.ports_dir = bench.Ports();
  options.port_globs = {"chip*"};
  options.worker_program = kQt70otp;
  Station station(options, [&](const StationEvent& e, const StationSnapshot&) {
    events.push_back(e);
    if (e.kind != StationEvent::Kind::UnitDone) return;
    auto found = byPort.find(e.port.port);
    if (found != byPort.end()) ++found->second->units;
  });
  station.Start();

  const auto start = std::chrono::steady_clock::now();
  auto now = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
        .count();
  };
  const std::vector<uint8_t> locked = bench.ReferenceImage();  // holds the configuration
  const std::vector<uint8_t> other = LockedImage();             // locked, holding another
  auto plug = [&](Chip& c) {
    std::vector<std::string> faults;
    if (c.kind == Kind::Stuck) faults = kStuckBoth;
    if (c.kind == Kind::Pulled) faults = {"unplug-after=150"};
    if (c.kind == Kind::ServerKilled) faults = {"latency=3000"};
    const std::vector<uint8_t>* image = nullptr;
    if (c.plugs == 0 && c.kind == Kind::Locked) image = &locked;
    if (c.plugs == 0 && c.kind == Kind::LockedOther) image = &other;
    bench.Plug(c.port, faults, image);
    ++c.plugs;
    c.units = 0;
    c.gone_at = -1;
  };
  auto pull = [&](Chip& c) {
    bench.Unplug(c.port);
    // A killed server leaves its socket behind: take it away as the plug would go.
    std::error_code ignored;
    fs::remove(fs::path(bench.Ports()) / c.port, ignored);
  };

  const int64_t limit = spread + 120000;
  bool killed = false;
  while (now() < limit) {
    bool all = true;
    for (Chip& c : chips) {
      if (c.finished) continue;
      all = false;
      if (c.plugs == 0 || (c.replug && c.plugs == 1 && !bench.Plugged(c.port) && c.gone_at >= 0)) {
        if (now() >= c.arrive_ms + (c.plugs ? c.linger_ms : 0)) plug(c);
        continue;
      }
      if (!bench.Plugged(c.port)) continue;
      if (c.kind == Kind::ServerKilled && !killed) {
        // Killed once its run is well under way.
        for (const PortStatus& p : station.Snapshot().ports)
          if (p.port == c.port && p.state == PortState::Programming && p.entry >= 3) {
            bench.KillChip(c.port);
            killed = true;
          }
      }
      if (c.units > 0 && c.gone_at < 0) c.gone_at = now() + c.linger_ms;
      if (c.gone_at >= 0 && now() >= c.gone_at) {
        pull(c);
        c.finished = !(c.replug && c.plugs == 1);
      }
    }
    if (all) break;
    station.Step(20);
  }
  // Whatever still runs has ended on its own by now.
  for (int i = 0; i < 40; ++i) station.Step(50);
  for (const Chip& c : chips) EXPECT_TRUE(c.finished) << c.port << " still in the script";

  EXPECT_FALSE(station.Finished()) << "the station stopped";
  EXPECT_TRUE(killed) << "the server of chip04 was never killed in its run";

  // Every unit the station reported has its record, and only those.
  std::map<std::string, std::vector<prod::BurnRecord>> records;
  unsigned total = 0;
  for (prod::BurnRecord& r : prod::Store::Open(Location())->Records({})) {
    EXPECT_EQ(r.station, "soak");
    records[r.target].push_back(r);
    ++total;
  }
  const Totals& totals = station.Snapshot().totals;
  EXPECT_EQ(total, totals.passed + totals.failed + totals.skipped);
  unsigned success = 0, locked_records = 0, locked_other = 0;
  std::set<std::string> serials;
  for (const auto& [port, list] : records) {
    for (const prod::BurnRecord& r : list) {
      if (r.result == prod::RunOutcome::Success) {
        ++success;
        ASSERT_TRUE(r.serial.has_value()) << port;
        EXPECT_TRUE(serials.insert(*r.serial).second) << "serial issued twice: " << *r.serial;
      }
      if (r.result == prod::RunOutcome::Locked) ++locked_records;
    }
  }
  for (const Chip& c : chips) locked_other += c.kind == Kind::LockedOther;
  EXPECT_EQ(success, totals.passed);
  // A locked chip is skipped only when it holds the configuration.
  EXPECT_EQ(locked_records, totals.skipped + locked_other);

  for (const Chip& c : chips) {
    const auto& list = records[c.port];
    SCOPED_TRACE(c.port);
    ASSERT_FALSE(list.empty()) << "no record";
    const prod::BurnRecord& first = list.front();
    switch (c.kind) {
      case Kind::Blank: {
        // Programmed once; a second plug found it locked and left it alone.
        ASSERT_EQ(list.size(), c.replug ? 2u : 1u);
        EXPECT_EQ(first.result, prod::RunOutcome::Success);
        EXPECT_EQ(first.verification, prod::Verification::Match);
        ASSERT_TRUE(first.image_after.has_value());
        const std::vector<uint8_t> image = bench.ChipImage(c.port);
        ASSERT_GE(image.size(), 512u);
        EXPECT_TRUE(std::equal(first.image_after->begin(), first.image_after->end(), image.begin()))
            << "the chip does not hold what its record says";
        EXPECT_TRUE(image[0x003] & 0x40) << "not locked";
        if (c.replug) {
          EXPECT_EQ(list[1].result, prod::RunOutcome::Locked);
        }
        break;
      }
      case Kind::Locked:
        EXPECT_EQ(list.size(), 1u);
        EXPECT_EQ(first.result, prod::RunOutcome::Locked);
        EXPECT_EQ(bench.ChipImage(c.port), locked) << "a locked chip was written";
        break;
      case Kind::LockedOther:
        EXPECT_EQ(list.size(), 1u);
        EXPECT_EQ(first.result, prod::RunOutcome::Locked);
        EXPECT_EQ(bench.ChipImage(c.port), other) << "a locked chip was written";
        break;
      case Kind::Stuck:
        EXPECT_EQ(list.size(), 1u);
        EXPECT_EQ(first.result, prod::RunOutcome::BitsFailed);
        break;
      case Kind::Pulled:
      case Kind::ServerKilled:
        EXPECT_EQ(list.size(), 1u);
        EXPECT_EQ(first.result, prod::RunOutcome::DeviceError);
        break;
    }
  }
  // The reasons the operator saw.
  for (const StationEvent& e : events) {
    if (e.kind != StationEvent::Kind::UnitDone) continue;
    if (e.port.state == PortState::Skipped) {
      EXPECT_EQ(e.port.reason, "already programmed");
    }
    if (byPort.count(e.port.port) && byPort[e.port.port]->kind == Kind::LockedOther) {
      EXPECT_EQ(e.port.state, PortState::Failed);
      EXPECT_EQ(e.port.reason.rfind("locked with another configuration: ", 0), 0u) << e.port.reason;
    }
    if (e.port.state == PortState::Failed) {
      EXPECT_FALSE(e.port.reason.empty()) << e.port.port;
    }
  }
  // The pool agrees: every success burnt one number, none is left reserved.
  const prod::PoolStatus pool = prod::Store::Open(Location())->Status("line");
  EXPECT_EQ(pool.burnt, success);
  EXPECT_EQ(pool.reserved, 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, FaultSoak,
                         ::testing::Values(prod::test::Kind::Sqlite, prod::test::Kind::Postgres),
                         prod::test::KindName);

}  // namespace
}  // namespace qt70::station::test

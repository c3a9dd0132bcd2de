// The Station window over a real station: qt70chip servers on a temporary
// ports folder, qt70otp workers, a SQLite store with a serial pool, under
// the offscreen platform. Also qt70otp-gui --station as a process: its
// option errors and its screenshot of a finished --once station.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QLabel>
#include <QTest>
#include <QTreeWidget>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/images.h"
#include "production/store.h"
#include "station/window/station_runner.h"
#include "station/window/station_window.h"
#include "support/chip_server.h"
#include "support/files.h"
#include "support/process.h"
#include "support/qt_application.h"

namespace qt70::station {
namespace {

namespace fs = std::filesystem;
using test::ChipServer;

const std::string kConfig = QT70_SOURCE_DIR "/examples/QT70L5530_OTP.xml";

std::string Text(const QWidget* parent, const char* child) {
  const auto* label = parent->findChild<QLabel*>(child);
  return label ? label->text().toStdString() : "<none>";
}

// A folder with a ports folder of chips and a store with the pool "line".
class StationRig : public ::testing::Test {
 protected:
  StationRig() {
    test::App();
    char tmpl[] = "/tmp/qt70window.XXXXXX";
    root = mkdtemp(tmpl);
    ports = root / "ports";
    fs::create_directories(ports);
    db = (root / "records.sqlite3").string();
    prod::Store::Open(db)->CreatePool({"line", "QT{n:06}", 1, 100});
  }
  ~StationRig() override {
    chips.clear();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A chip on `port`: blank, or programmed with kConfig already (locked).
  void Plug(const std::string& port, bool programmed, const std::vector<std::string>& faults = {}) {
    const fs::path image = ports / (port + ".bin");
    test::WriteFile(image, test::BlankImage());
    if (programmed) {
      const test::Result program = test::RunToEnd(
          test::Program("qt70otp", {"program", kConfig, "--image", image.string(), "--yes", "--no-record"}));
      ASSERT_EQ(program.status, 0) << program.err;
    }
    chips.push_back(std::make_unique<ChipServer>());
    ASSERT_TRUE(chips.back()->Start(ports.string(), port, image.string(), faults))
        << chips.back()->Output();
  }

  // A station (not --once) in `window` on one chip whose unit takes a few
  // seconds (3 ms a request), once that unit is well under way; nullptr
  // when it never got there.
  std::unique_ptr<CStationRunner> StartSlowUnit(CStationWindow& window) {
    Plug("fixture-slow", false, {"latency=3000"});
    auto options = Options();
    options.once = false;
    auto runner = std::make_unique<CStationRunner>(options, window);
    runner->Start();
    window.show();
    const bool running = QTest::qWaitFor(
        [&] {
          const CPortTile* tile = window.Tile("fixture-slow");
          return tile && Text(tile, "state") == "Programming" &&
                 runner->station().Snapshot().ports[0].entry > 3;
        },
        30000);
    return running ? std::move(runner) : nullptr;
  }

  StationOptions Options() const {
    StationOptions options;
    options.config = kConfig;
    options.serial_pool = "line";
    options.db = db;
    options.station = "window-test";
    options.ports_dir = ports.string();
    options.once = true;
    // Only the test's own chips, not the machine's serial ports.
    options.port_globs = {"fixture-*"};
    options.worker_program = test::ProgramPath("qt70otp");
    return options;
  }

  fs::path root, ports;
  std::string db;
  std::vector<std::unique_ptr<ChipServer>> chips;
};

std::string Header(const CStationWindow& window) { return Text(&window, "header"); }

TEST_F(StationRig, OnceRunShowsPassedWithSerialAndProgrammedAsSkipped) {
  Plug("fixture-a", false);
  Plug("fixture-b", false);
  Plug("fixture-c", true);

  CStationWindow window;
  CStationRunner runner(Options(), window);
  runner.Start();
  window.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return runner.Finished(); }, 90000));

  std::set<std::string> serials;
  for (const char* port : {"fixture-a", "fixture-b"}) {
    SCOPED_TRACE(port);
    const CPortTile* tile = window.Tile(port);
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(Text(tile, "state"), "Passed");
    EXPECT_EQ(tile->palette().color(QPalette::Window), CPortTile::StateColour(PortState::Passed));
    const std::string detail = Text(tile, "detail");
    EXPECT_EQ(detail.rfind("Serial QT0000", 0), 0u) << detail;
    serials.insert(detail);
  }
  EXPECT_EQ(serials.size(), 2u);  // each unit its own number

  const CPortTile* locked = window.Tile("fixture-c");
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(Text(locked, "state"), "Skipped");
  EXPECT_EQ(locked->palette().color(QPalette::Window), CPortTile::StateColour(PortState::Skipped));
  EXPECT_EQ(Text(locked, "detail"), "already programmed");

  EXPECT_EQ(Text(&window, "totals").rfind("Passed 2   Failed 0   Skipped 1   Yield 100.0 %", 0), 0u)
      << Text(&window, "totals");
  const auto* recent = window.findChild<QTreeWidget*>("recent");
  std::string units;
  for (int i = 0; i < recent->topLevelItemCount(); ++i)
    for (int c = 1; c < 5; ++c) units += recent->topLevelItem(i)->text(c).toStdString() + (c < 4 ? " " : "\n");
  EXPECT_EQ(recent->topLevelItemCount(), 3) << units;
  EXPECT_EQ(runner.ExitStatus(), 0) << units;
  // The header: the configuration with its hash, the pool as it stands
  // after the two numbers burnt, the station and the store.
  const std::string sha = QCryptographicHash::hash(QByteArray::fromStdString(test::ReadFile(kConfig)),
                                                   QCryptographicHash::Sha256)
                              .toHex()
                              .left(8)
                              .toStdString();
  const std::string header = Header(window);
  EXPECT_EQ(header.rfind(
                "Configuration QT70L5530_OTP.xml (sha256 " + sha + ")   Pool line: next QT0000", 0),
            0u)
      << header;
  EXPECT_NE(header.find(", 98 free   Station window-test   Store " + db), std::string::npos)
      << header;
}

// The store is named in the header with its password hidden.
TEST_F(StationRig, HeaderHidesTheStoresPassword) {
  StationOptions options = Options();
  options.serial_pool.clear();
  options.db = "postgresql://op:s3cret@127.0.0.1:9/line";
  CStationWindow window;
  CStationRunner runner(options, window);
  runner.Start();
  const std::string header = Header(window);
  EXPECT_EQ(header.find("s3cret"), std::string::npos) << header;
  EXPECT_NE(header.find("Pool none   Station window-test   Store postgresql://op:"), std::string::npos)
      << header;
}

TEST_F(StationRig, ClosingTheWindowLetsTheRunningUnitFinish) {
  CStationWindow window;
  const auto started = StartSlowUnit(window);
  ASSERT_TRUE(started);
  CStationRunner& runner = *started;

  window.close();  // the operator closes the window in the middle of the unit
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(runner.StopRequested());
  EXPECT_EQ(Text(&window, "message").rfind("Stopping", 0), 0u) << Text(&window, "message");

  ASSERT_TRUE(QTest::qWaitFor([&] { return runner.Finished(); }, 90000));
  EXPECT_FALSE(window.isVisible());  // closed once nothing ran any more
  EXPECT_EQ(Text(window.Tile("fixture-slow"), "state"), "Passed");
  EXPECT_EQ(runner.ExitStatus(), 0);
}

// qt70otp-gui as the operator starts it, on the offscreen platform.
test::Result RunGui(const std::vector<std::string>& args, double seconds = 90) {
  test::Command command = test::Program("qt70otp-gui", args);
  command.env = {"QT_QPA_PLATFORM=offscreen"};
  return test::RunToEnd(std::move(command), seconds);
}

// A second close interrupts the running unit between entries; the window
// stays until it has ended, shows the chip amber as one to program again,
// and closes only when it is closed once more.
TEST_F(StationRig, ASecondCloseInterruptsTheUnitAndTheWindowSaysSoBeforeItCloses) {
  CStationWindow window;
  const auto started = StartSlowUnit(window);
  ASSERT_TRUE(started);
  CStationRunner& runner = *started;
  window.close();
  window.close();  // the operator insists
  ASSERT_TRUE(QTest::qWaitFor([&] { return runner.Finished(); }, 60000));
  QTest::qWait(100);
  ASSERT_TRUE(window.isVisible()) << "the window went away without a word";
  const CPortTile* tile = window.Tile("fixture-slow");
  EXPECT_EQ(Text(tile, "state"), "Interrupted");
  EXPECT_EQ(Text(tile, "detail"), "interrupted: not locked, program it again");
  EXPECT_EQ(tile->palette().color(QPalette::Window), CPortTile::StateColour(PortState::Skipped));
  EXPECT_NE(Text(&window, "message").find("1 chip(s) interrupted: not locked, program them again"),
            std::string::npos)
      << Text(&window, "message");
  EXPECT_EQ(runner.ExitStatus(), 5);
  // The chip was left unlocked, as the tile says.
  EXPECT_EQ(test::ReadBytes(ports / "fixture-slow.bin").at(0x003) & 0x40, 0);

  window.close();
  EXPECT_FALSE(window.isVisible());
}

TEST_F(StationRig, GuiRefusesBadStationOptionsWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--once"}, "--once needs --station CONFIG.xml"},
      {{"--serial-pool", "line"}, "--serial-pool needs --station CONFIG.xml"},
      {{"--station"}, "--station needs a value"},
      {{"--station", kConfig, "--bogus"}, "unknown option --bogus"},
      {{"--station", kConfig, "--station", "a", "--station", "b"}, "--station given more than twice"},
      {{"--station", kConfig, "--time-limit", "soon"}, "--time-limit needs a number of seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const test::Result gui = RunGui(c.args, 30);
    EXPECT_EQ(gui.status, 2);
    EXPECT_NE(gui.err.find(c.message), std::string::npos) << gui.err;
  }
  // A configuration file that cannot be read: the station's own message.
  const test::Result gui =
      RunGui({"--station", (root / "missing.xml").string(), "--ports-dir", ports.string(), "--once"},
             30);
  EXPECT_EQ(gui.status, 2);
  EXPECT_NE(gui.err.find("missing.xml"), std::string::npos) << gui.err;
}

TEST_F(StationRig, GuiScreenshotOfAFinishedOnceStation) {
  Plug("fixture-a", false);
  Plug("fixture-b", true);
  const fs::path png = root / "station.png";
  const test::Result gui =
      RunGui({"--station", kConfig, "--serial-pool", "line", "--db", db, "--ports-dir",
              ports.string(), "--ports", "fixture-*", "--once", "--screenshot", png.string()});
  EXPECT_EQ(gui.status, 0) << gui.err;
  const QImage image(QString::fromStdString(png.string()));
  ASSERT_FALSE(image.isNull());
  EXPECT_GT(image.width(), 400);
  // The run was real: the blank chip took a number, the locked one none.
  const auto status = prod::Store::Open(db)->Status("line");
  EXPECT_EQ(status.burnt, 1u);
  EXPECT_EQ(status.reserved, 0u);
}

}  // namespace
}  // namespace qt70::station

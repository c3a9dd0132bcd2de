// The Station window over a real station: qt70chip servers on a temporary
// ports folder, qt70otp workers, a SQLite store with a serial pool, under
// the offscreen platform. Also qt70otp-gui --station as a process: its
// option errors and its screenshot of a finished --once station.

#include <gtest/gtest.h>

#include <QApplication>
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

  // A chip on `port`: blank, or locked already (its lock bit burnt).
  void Plug(const std::string& port, bool locked, const std::vector<std::string>& faults = {}) {
    const fs::path image = ports / (port + ".bin");
    std::vector<uint8_t> bytes = test::BlankImage();
    if (locked) bytes[0x003] |= 0x40;
    test::WriteFile(image, bytes);
    chips.push_back(std::make_unique<ChipServer>());
    ASSERT_TRUE(chips.back()->Start(ports.string(), port, image.string(), faults))
        << chips.back()->Output();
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

TEST_F(StationRig, OnceRunShowsPassedWithSerialAndLockedAsSkipped) {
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
  // The locked chip was never written to.
  EXPECT_EQ(test::ReadBytes(ports / "fixture-c.bin").at(0x003) & 0x40, 0x40);
}

TEST_F(StationRig, ClosingTheWindowLetsTheRunningUnitFinish) {
  // 3 ms a request: the unit takes a few seconds.
  Plug("fixture-slow", false, {"latency=3000"});
  auto options = Options();
  options.once = false;
  CStationWindow window;
  CStationRunner runner(options, window);
  runner.Start();
  window.show();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return window.Tile("fixture-slow") && Text(window.Tile("fixture-slow"), "state") == "Programming"; },
      30000));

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

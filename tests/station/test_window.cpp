// The Station window drawn from snapshots under the offscreen platform: the
// tile of each state (colour, title, serial or reason, progress bar), the
// tiles' layout at a line's sizes, the header, the totals line and the list
// of the last units.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>
#include <QTreeWidget>
#include <cstdlib>
#include <string>
#include <vector>

#include "station/window/station_window.h"
#include "support/qt_application.h"

namespace qt70::station {
namespace {

PortStatus Port(const std::string& name, PortState state) {
  PortStatus p;
  p.port = name;
  p.state = state;
  p.present = state != PortState::Idle;
  return p;
}

std::string LabelText(const CPortTile* tile, const char* child) {
  const auto* label = tile->findChild<QLabel*>(child);
  return label && label->isVisibleTo(tile) ? label->text().toStdString() : "<hidden>";
}

class StationWindowTest : public ::testing::Test, qt70::test::WithApp {
 protected:
  CStationWindow window;
};

TEST_F(StationWindowTest, EachStateHasItsColourTitleAndDetail) {
  struct Case {
    PortStatus status;
    QColor colour;
    std::string title, detail;
    bool bar;
  };
  auto with = [](PortStatus p, auto&& change) {
    change(p);
    return p;
  };
  const QColor grey(0xc8, 0xc8, 0xc8), blue(0x2f, 0x6f, 0xd0), green(0x2e, 0x9d, 0x48),
      red(0xd0, 0x34, 0x2c), amber(0xf0, 0xa8, 0x20);
  const std::vector<Case> cases = {
      {Port("p-idle", PortState::Idle), grey, "Idle", "no chip", false},
      {with(Port("p-present", PortState::Idle), [](PortStatus& p) { p.present = true; }), grey,
       "Idle", "<hidden>", false},
      {with(Port("p-prog", PortState::Programming),
            [](PortStatus& p) { p.entry = 3, p.total = 12, p.serial = "SN-0007"; }),
       blue, "Programming", "Serial SN-0007", true},
      {with(Port("p-pass", PortState::Passed), [](PortStatus& p) { p.serial = "SN-0042"; }), green,
       "Passed", "Serial SN-0042", false},
      {with(Port("p-fail", PortState::Failed),
            [](PortStatus& p) { p.result = "bits-failed", p.reason = "bit 3 at 0x010 did not burn"; }),
       red, "Failed", "bit 3 at 0x010 did not burn", false},
      // A failure without words still says what the outcome was.
      {with(Port("p-fail2", PortState::Failed), [](PortStatus& p) { p.result = "device-error"; }),
       red, "Failed", "device-error", false},
      {with(Port("p-skip", PortState::Skipped),
            [](PortStatus& p) { p.result = "locked", p.reason = "already programmed"; }),
       amber, "Skipped", "already programmed", false},
      {with(Port("p-skip2", PortState::Skipped), [](PortStatus& p) { p.result = "locked"; }), amber,
       "Skipped", "already programmed", false},
      // Stopped between entries by a second close: amber, to be programmed again.
      {with(Port("p-int", PortState::Failed),
            [](PortStatus& p) {
              p.result = "interrupted";
              p.reason =
                  "interrupted: not locked, program it again\nProgramming stopped before entry 3";
            }),
       amber, "Interrupted", "interrupted: not locked, program it again", false},
      // Ports that are no unit.
      {with(Port("p-none", PortState::NotAChip),
            [](PortStatus& p) { p.reason = "not a chip: OTP is not supported"; }),
       grey, "Not a chip", "OTP is not supported", false},
      {with(Port("p-busy", PortState::Busy),
            [](PortStatus& p) { p.reason = "busy: another program holds the port"; }),
       grey, "Busy", "another program holds the port", false},
      // A unit's outcome stays after the chip was taken out, marked so.
      {with(Port("p-gone", PortState::Failed),
            [](PortStatus& p) { p.present = false, p.result = "bits-failed", p.reason = "bits"; }),
       red, "Failed (removed)", "bits", false},
      {with(Port("p-pend", PortState::Passed),
            [](PortStatus& p) { p.serial = "SN-0043", p.record_pending = true; }),
       green, "Passed", "Serial SN-0043, record pending", false},
  };
  StationSnapshot snapshot;
  for (const Case& c : cases) snapshot.ports.push_back(c.status);
  window.Show(snapshot, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.port);
    const CPortTile* tile = window.Tile(c.status.port);
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->palette().color(QPalette::Window), c.colour);
    EXPECT_EQ(LabelText(tile, "name"), c.status.port);
    EXPECT_EQ(LabelText(tile, "state"), c.title);
    EXPECT_EQ(LabelText(tile, "detail"), c.detail);
    EXPECT_EQ(tile->findChild<QProgressBar*>("progress")->isVisibleTo(tile), c.bar);
  }
  // Dark tiles are written in white, light ones in black.
  EXPECT_EQ(window.Tile("p-prog")->palette().color(QPalette::WindowText), QColor(Qt::white));
  EXPECT_EQ(window.Tile("p-skip")->palette().color(QPalette::WindowText), QColor(Qt::black));
}

TEST_F(StationWindowTest, ProgressBarCountsTheEntriesWritten) {
  struct Case {
    unsigned entry, total;
    int value, maximum;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 1, "starting"},          // the worker has not said how many yet
      {1, 12, 0, 12, "entry 1 of 12"},   // the first entry is in hand, none written
      {7, 12, 6, 12, "entry 7 of 12"},
      {12, 12, 11, 12, "entry 12 of 12"},
      {13, 12, 12, 12, "verifying"},     // past the last entry: the chip is read back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StationSnapshot snapshot;
    PortStatus p = Port("usb-1", PortState::Programming);
    p.entry = c.entry;
    p.total = c.total;
    snapshot.ports.push_back(p);
    window.Show(snapshot, 0);
    const auto* bar = window.Tile("usb-1")->findChild<QProgressBar*>("progress");
    EXPECT_EQ(bar->value(), c.value);
    EXPECT_EQ(bar->maximum(), c.maximum);
    EXPECT_EQ(bar->text().toStdString(), c.text);
  }
}

TEST_F(StationWindowTest, TotalsLineShowsCountsYieldAndRate) {
  struct Case {
    Totals totals;
    int64_t now_ms;
    std::string text;
  };
  const int64_t hour = 3600 * 1000;
  const std::vector<Case> cases = {
      {{}, 0, "Passed 0   Failed 0   Skipped 0   Yield -   - units/h"},
      // No rate from a few seconds: a minute first, or ten units.
      {{1, 0, 0, 0}, 2000, "Passed 1   Failed 0   Skipped 0   Yield 100.0 %   - units/h"},
      {{6, 2, 1, 0}, 59999, "Passed 6   Failed 2   Skipped 1   Yield 75.0 %   - units/h"},
      {{1, 0, 0, 0}, 60000, "Passed 1   Failed 0   Skipped 0   Yield 100.0 %   60 units/h"},
      {{8, 1, 1, 0}, 5000, "Passed 8   Failed 1   Skipped 1   Yield 88.9 %   7200 units/h"},
      // Skipped units count for the rate, not for the yield.
      {{3, 1, 2, 1000}, 1000 + hour / 2, "Passed 3   Failed 1   Skipped 2   Yield 75.0 %   12 units/h"},
      {{0, 0, 4, 0}, hour, "Passed 0   Failed 0   Skipped 4   Yield -   4 units/h"},
      {{2, 0, 0, 0}, hour / 10, "Passed 2   Failed 0   Skipped 0   Yield 100.0 %   20 units/h"},
  };
  for (const Case& c : cases) {
    StationSnapshot snapshot;
    snapshot.totals = c.totals;
    window.Show(snapshot, c.now_ms);
    EXPECT_EQ(window.findChild<QLabel*>("totals")->text().toStdString(), c.text);
  }
}

TEST_F(StationWindowTest, RecentListShowsTheLastUnitsNewestFirst) {
  StationSnapshot snapshot;
  PortStatus passed = Port("usb-2", PortState::Passed);
  passed.serial = "SN-0002";
  passed.ended_ms = 2000;
  PortStatus failed = Port("usb-1", PortState::Failed);
  failed.reason = "the chip differs after programming";
  failed.ended_ms = 1000;
  PortStatus skipped = Port("usb-3", PortState::Skipped);
  skipped.ended_ms = 500;
  snapshot.recent = {passed, failed, skipped};
  window.Show(snapshot, 3000);

  const auto* list = window.findChild<QTreeWidget*>("recent");
  ASSERT_EQ(list->topLevelItemCount(), 3);
  auto row = [&](int i) {
    std::vector<std::string> cells;
    for (int c = 1; c < 5; ++c) cells.push_back(list->topLevelItem(i)->text(c).toStdString());
    return cells;
  };
  EXPECT_EQ(row(0), (std::vector<std::string>{"usb-2", "Passed", "SN-0002", ""}));
  EXPECT_EQ(row(1),
            (std::vector<std::string>{"usb-1", "Failed", "", "the chip differs after programming"}));
  EXPECT_EQ(row(2), (std::vector<std::string>{"usb-3", "Skipped", "", "already programmed"}));
  EXPECT_FALSE(list->topLevelItem(0)->text(0).isEmpty());
  // The reason column is cut at the window's edge: its tip has all of it.
  EXPECT_EQ(list->topLevelItem(1)->toolTip(4).toStdString(), "the chip differs after programming");

  // A later snapshot replaces the list rather than adding to it.
  snapshot.recent = {passed};
  window.Show(snapshot, 3000);
  EXPECT_EQ(list->topLevelItemCount(), 1);
}

TEST_F(StationWindowTest, TilesFollowThePortsAsTheyComeAndGo) {
  StationSnapshot snapshot;
  snapshot.ports = {Port("a", PortState::Idle), Port("b", PortState::Passed)};
  window.Show(snapshot, 0);
  ASSERT_NE(window.Tile("a"), nullptr);
  ASSERT_NE(window.Tile("b"), nullptr);

  // The same number of ports under other names: the tiles are renamed.
  snapshot.ports = {Port("b", PortState::Passed), Port("c", PortState::Failed)};
  window.Show(snapshot, 0);
  EXPECT_EQ(window.Tile("a"), nullptr);
  EXPECT_EQ(LabelText(window.Tile("c"), "state"), "Failed");

  // Twelve ports, then none.
  snapshot.ports.clear();
  for (int i = 0; i < 12; ++i) snapshot.ports.push_back(Port("p" + std::to_string(i), PortState::Idle));
  window.Show(snapshot, 0);
  EXPECT_EQ(window.findChildren<CPortTile*>().size(), 12);
  snapshot.ports.clear();
  window.Show(snapshot, 0);
  EXPECT_TRUE(window.findChildren<CPortTile*>().empty());
}

TEST_F(StationWindowTest, OutsideTextIsShownWithControlsEscaped) {
  StationSnapshot snapshot;
  PortStatus p = Port("usb\x1b[2J", PortState::Failed);
  p.reason = "line one\n\nline two\x1b\n";
  snapshot.ports = {p};
  snapshot.recent = {p};
  window.Show(snapshot, 0);
  window.ShowMessage("port gone:\rX");
  const CPortTile* tile = window.Tile(p.port);
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(LabelText(tile, "name"), "usb\\e[2J");
  // A reason of several lines: its first on the tile, all of it in the
  // tile's tip and in the list.
  EXPECT_EQ(LabelText(tile, "detail"), "line one");
  EXPECT_EQ(tile->toolTip().toStdString(), "line one\nline two\\e");
  EXPECT_EQ(window.findChild<QTreeWidget*>("recent")->topLevelItem(0)->text(4).toStdString(),
            "line one line two\\e");
  EXPECT_EQ(window.findChild<QTreeWidget*>("recent")->topLevelItem(0)->toolTip(4).toStdString(),
            "line one\nline two\\e");
  // Bytes that are not UTF-8 are replaced, as in the other views.
  snapshot.ports = {Port("usb\xff\x80", PortState::Idle)};
  window.Show(snapshot, 0);
  EXPECT_EQ(LabelText(window.Tile(snapshot.ports[0].port), "name"), "usb\xEF\xBF\xBD\\x80");
  EXPECT_EQ(window.findChild<QLabel*>("message")->text().toStdString(), "port gone:\\rX");
}

// The tiles at the sizes of a line's screen: 24 and 48 ports all whole at
// 1280x800, and readable (each tile at least its width, its name whole) at
// any size; never a horizontal scroll bar, and narrower windows take fewer
// columns.
TEST_F(StationWindowTest, TilesReflowToTheWidthAndStayWhole) {
  struct Case {
    int ports, width, height;
    bool all_visible;  // every tile whole without scrolling
  };
  const Case cases[] = {
      {24, 1280, 800, true},
      {48, 1280, 800, true},
      {24, 820, 600, false},
      {5, 1280, 800, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ports) + " ports at " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    StationSnapshot snapshot;
    for (int i = 0; i < c.ports; ++i) {
      PortStatus p = Port("ttyUSB" + std::to_string(i), PortState::Programming);
      p.entry = 12, p.total = 68, p.serial = "QT0000" + std::to_string(1000 + i);
      snapshot.ports.push_back(p);
    }
    window.resize(c.width, c.height);
    window.show();
    window.Show(snapshot, 0);
    QTest::qWait(50);
    auto* scroll = window.findChild<QScrollArea*>("tiles");
    ASSERT_NE(scroll, nullptr);
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    const QRect viewport = scroll->viewport()->rect();
    int columns = 0;
    for (const PortStatus& p : snapshot.ports) {
      const CPortTile* tile = window.Tile(p.port);
      ASSERT_NE(tile, nullptr);
      const QRect box(tile->mapTo(scroll->viewport(), QPoint(0, 0)), tile->size());
      EXPECT_GE(box.left(), 0);
      EXPECT_LE(box.right(), viewport.right()) << "a tile reaches past the right edge";
      EXPECT_GE(tile->width(), CPortTile::kMinWidth);
      const auto* name = tile->findChild<QLabel*>("name");
      EXPECT_LE(name->fontMetrics().horizontalAdvance(name->text()), name->width())
          << "the name is cut: " << p.port;
      if (c.all_visible) {
        EXPECT_TRUE(viewport.contains(box)) << p.port << " is not whole";
      }
      if (box.top() == 0) ++columns;
    }
    if (c.all_visible) {
      EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    }
    // As many columns as fit: a narrower window takes fewer.
    EXPECT_EQ(columns, std::min(c.ports, (viewport.width() + 6) / (CPortTile::kMinWidth + 6)));
  }
  // The last units sit below a splitter: the tiles get the height they
  // need (here one row), the list the rest.
  auto* splitter = window.findChild<QSplitter*>("splitter");
  ASSERT_NE(splitter, nullptr);
  EXPECT_LT(splitter->sizes().at(0), 2 * window.Tile("ttyUSB0")->height());
  EXPECT_GT(splitter->sizes().at(1), splitter->sizes().at(0));
}

TEST_F(StationWindowTest, HeaderNamesTheConfigurationPoolStationAndStore) {
  StationSnapshot snapshot;
  snapshot.info.config = "/lines/a/QT70L5530_OTP.xml";
  snapshot.info.config_sha256 = "c3209c4bd46da493b9c3875b332cc3acf8ac7b424d01ca030a21e24a7c0e4407";
  snapshot.info.pool = "LINE1";
  snapshot.info.pool_known = true;
  snapshot.info.pool_next = "QT000005";
  snapshot.info.pool_free = 99995;
  snapshot.info.station = "line-1";
  snapshot.info.store = "postgresql://op:***@db/line";
  window.Show(snapshot, 0);
  const auto header = [&] { return window.findChild<QLabel*>("header")->text().toStdString(); };
  EXPECT_EQ(header(),
            "Configuration QT70L5530_OTP.xml (sha256 c3209c4b)   Pool LINE1: next QT000005, 99995 "
            "free   Station line-1   Store postgresql://op:***@db/line");
  snapshot.info.pool_known = false;
  window.Show(snapshot, 0);
  EXPECT_NE(header().find("   Pool LINE1   Station"), std::string::npos) << header();
  snapshot.info.pool.clear();
  window.Show(snapshot, 0);
  EXPECT_NE(header().find("   Pool none   Station"), std::string::npos) << header();
  // The window carries the application's icon.
  EXPECT_FALSE(window.windowIcon().isNull());
}

TEST_F(StationWindowTest, ScreenshotIsWrittenOrRefusedWithTheReason) {
  StationSnapshot snapshot;
  snapshot.ports = {Port("usb-1", PortState::Passed)};
  window.Show(snapshot, 0);
  const std::string path = ::testing::TempDir() + "station_window_test.png";
  std::string error;
  ASSERT_TRUE(window.SaveScreenshot(path, &error)) << error;
  QImage image(QString::fromStdString(path));
  EXPECT_FALSE(image.isNull());
  std::remove(path.c_str());

  EXPECT_FALSE(window.SaveScreenshot("/nonexistent-dir/x.png", &error));
  EXPECT_EQ(error, "cannot write the screenshot /nonexistent-dir/x.png");
}

}  // namespace
}  // namespace qt70::station

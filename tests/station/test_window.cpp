// The Station window drawn from snapshots under the offscreen platform: the
// tile of each state (colour, title, serial or reason, progress bar), the
// totals line and the list of the last units.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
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
      {{}, 0, "Passed 0   Failed 0   Skipped 0   Yield -   0 units/h"},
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
  skipped.serial = "SN-0003";  // reserved, then given back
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
  EXPECT_EQ(window.findChild<QLabel*>("message")->text().toStdString(), "port gone:\\rX");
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

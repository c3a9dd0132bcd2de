// The Station window: a header line (configuration, pool, station, store),
// the totals, one tile per port (its name, its state by colour, the
// progress of a running unit, the serial number or the reason of the last
// one) that reflow to the window's width, and below a splitter the last
// units that ended. It draws a snapshot and nothing else: every decision is
// the station's.
#pragma once

#include <QLabel>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "station/station.h"

class QGridLayout;
class QProgressBar;
class QScrollArea;
class QSplitter;
class QTreeWidget;

namespace qt70::station {

// A one-line label that elides its text at its width instead of widening
// its tile; text() keeps the whole text.
class CElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit CElidedLabel(QWidget* parent = nullptr) : QLabel(parent) {}
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The tile of one port. Its children are named ("name", "state", "progress",
// "detail") so that a test finds them.
class CPortTile : public QWidget {
  Q_OBJECT

 public:
  explicit CPortTile(QWidget* parent = nullptr);
  void Show(const PortStatus& status);

  // The background colour of a tile in `state`: grey idle, not a chip or
  // busy, blue programming, green passed, red failed, amber skipped.
  static QColor StateColour(PortState state);
  // The tile's colour for `status`: that of its state, but amber for a unit
  // interrupted between entries (not locked, to be programmed again).
  static QColor TileColour(const PortStatus& status);
  // What the tile says for a state: "Idle", "Programming", "Passed",
  // "Failed", "Skipped", "Not a chip", "Busy".
  static const char* StateTitle(PortState state);
  // The title for `status`: its state's, "Interrupted" for an interrupted
  // unit, with " (removed)" once a unit's chip was taken out.
  static QString Title(const PortStatus& status);

  // The narrowest a tile gets: the grid puts as many columns side by side
  // as fit at this width.
  static constexpr int kMinWidth = 150;

 private:
  QLabel* m_name;
  QLabel* m_state;
  QProgressBar* m_progress;
  QLabel* m_detail;
};

class CStationWindow : public QWidget {
  Q_OBJECT

 public:
  explicit CStationWindow(QWidget* parent = nullptr);

  // Redraws everything from `snapshot`; `now_ms` (ms since the epoch) is the
  // moment the units per hour are counted to.
  void Show(const StationSnapshot& snapshot, int64_t now_ms);
  // The line under the title: the station's last message, or what it is
  // doing ("Stopping: ...", "Finished.").
  void ShowMessage(const std::string& text);

  // Saves what the window shows now as a PNG file; false with the reason.
  bool SaveScreenshot(const std::string& path, std::string* error);

  // The tile of `port`, nullptr when the snapshot has no such port.
  CPortTile* Tile(const std::string& port) const;
  // The scroll area of the tiles (for its geometry).
  QScrollArea* TileScroll() const { return m_scroll; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Puts the tiles in as many columns as the tiles' area is wide enough for.
  void Reflow(bool force);
  // Gives the tiles the height they need (as far as the window has it) and
  // the last units the rest, until the operator moves the splitter.
  void FitSplit();

  QLabel* m_message;
  QLabel* m_header;
  QLabel* m_totals;
  QSplitter* m_splitter;
  QScrollArea* m_scroll;
  QWidget* m_tileArea;
  QGridLayout* m_grid;
  std::vector<CPortTile*> m_tiles;
  int m_columns = 1;
  bool m_userSplit = false;
  QTreeWidget* m_recent;
};

// The header line: "Configuration NAME (sha256 1a2b3c4d)   Pool LINE1: next
// QT000005, 99995 free   Station line-1   Store /path" (without a pool:
// "Pool none"; a pool whose figures are unknown: "Pool LINE1").
std::string HeaderText(const StationInfo& info);
// The totals line: "Passed 3   Failed 1   Skipped 1   Yield 75.0 %   412 units/h"
// ("- units/h" while the rate is not known yet).
std::string TotalsText(const Totals& totals, int64_t now_ms);
// A tile's progress text: "starting", "entry 3 of 12", "verifying".
std::string ProgressText(unsigned entry, unsigned total);

}  // namespace qt70::station

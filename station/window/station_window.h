// The Station window: one tile per port (its name, its state by colour, the
// progress of a running unit, the serial number or the reason of the last
// one), the totals, and the last units that ended. It draws a snapshot and
// nothing else: every decision is the station's.
#pragma once

#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "station/station.h"

class QFrame;
class QGridLayout;
class QLabel;
class QProgressBar;
class QTreeWidget;

namespace qt70::station {

// The tile of one port. Its children are named ("name", "state", "progress",
// "detail") so that a test finds them.
class CPortTile : public QWidget {
  Q_OBJECT

 public:
  explicit CPortTile(QWidget* parent = nullptr);
  void Show(const PortStatus& status);

  // The background colour of `state`.
  static QColor StateColour(PortState state);
  // What the tile says for a state: "Idle", "Programming", "Passed",
  // "Failed", "Skipped".
  static const char* StateTitle(PortState state);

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

 private:
  QLabel* m_message;
  QWidget* m_tileArea;
  QGridLayout* m_grid;
  std::vector<CPortTile*> m_tiles;
  QLabel* m_totals;
  QTreeWidget* m_recent;
};

// The totals line: "Passed 3   Failed 1   Skipped 1   Yield 75.0 %   412 units/h".
std::string TotalsText(const Totals& totals, int64_t now_ms);
// A tile's progress text: "starting", "entry 3 of 12", "verifying".
std::string ProgressText(unsigned entry, unsigned total);

}  // namespace qt70::station

// The glue between the station and its window: runs the real Station from
// the window's event loop (a timer steps it every 20 ms) and redraws the
// window from its snapshot. Closing the window asks the station to stop as
// a first signal does on the terminal (no new chip; running units finish);
// closing it again interrupts the running units between entries, as a
// second signal does. The window stays until nothing runs any more, then
// closes; when units were interrupted it stays open, their tiles amber
// ("interrupted: not locked, program it again"), until it is closed once
// more, so that the operator learns which chips to program again.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <string>

#include "station/station.h"

namespace qt70::station {

class CStationWindow;

class CStationRunner : public QObject {
  Q_OBJECT

 public:
  // Throws std::runtime_error with the text for the operator, as Station
  // does for bad options.
  CStationRunner(StationOptions options, CStationWindow& window);
  ~CStationRunner() override;

  // Starts the station and its timer. Throws std::runtime_error when the
  // ports cannot be watched.
  void Start();
  // What closing the window does: the first call takes no new chip, the
  // second interrupts the running units; once the station has finished, a
  // call closes the window.
  void RequestStop();
  bool StopRequested() const { return m_stops > 0; }
  // Whether the window waits for one more close after units were
  // interrupted (true); a screenshot run closes at once.
  void SetHoldAfterInterrupt(bool hold) { m_holdAfterInterrupt = hold; }
  // Units that ended interrupted since the station was asked to stop.
  unsigned Interrupted() const { return m_interrupted; }

  bool Finished() const;
  int ExitStatus() const;
  const Station& station() const { return *m_station; }

 signals:
  // The station has nothing running and will take nothing more.
  void finished();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Tick();
  void Redraw();

  CStationWindow& m_window;
  std::unique_ptr<Station> m_station;
  QTimer m_timer;
  unsigned m_events = 0;  // events reported so far
  unsigned m_stops = 0;
  unsigned m_interrupted = 0;
  bool m_holdAfterInterrupt = true;
  bool m_finished = false;
  int64_t m_finishedAt = 0;
  int64_t m_lastRedraw = 0;
};

// `qt70otp-gui --station`: opens the window over a station with `options`
// and returns the exit status when it closes (that of the station: 0 or 5;
// 2 when the station cannot start). With `screenshot`, saves a picture of
// the window (once a --once station has finished, else once the ports
// present at the start are shown), stops the station and ends; 4 when the
// picture cannot be written.
int RunStationWindow(const StationOptions& options, const std::string& screenshot);

}  // namespace qt70::station

#include "station/window/station_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <iostream>
#include <stdexcept>

#include "base/run_outcome.h"
#include "station/window/station_window.h"

namespace qt70::station {

namespace {

int64_t NowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// How long one timer tick may spend handling what is ready, so that the
// window stays responsive with many busy ports.
constexpr int64_t kTickBudgetMs = 15;
constexpr int kTickMs = 20;

}  // namespace

CStationRunner::CStationRunner(StationOptions options, CStationWindow& window)
    : m_window(window) {
  m_station = std::make_unique<Station>(
      std::move(options), [this](const StationEvent& event, const StationSnapshot&) {
        ++m_events;
        if (event.kind == StationEvent::Kind::Message) m_window.ShowMessage(event.text);
        if (event.kind == StationEvent::Kind::UnitDone && m_stops > 0 &&
            event.port.result == OutcomeName(RunOutcome::Interrupted))
          ++m_interrupted;
      });
  m_timer.setInterval(kTickMs);
  connect(&m_timer, &QTimer::timeout, this, &CStationRunner::Tick);
  m_window.installEventFilter(this);
}

CStationRunner::~CStationRunner() {
  m_timer.stop();
  m_window.removeEventFilter(this);
  // The station stops what still runs; its last events need no window.
  m_station.reset();
}

void CStationRunner::Start() {
  m_station->Start();
  Redraw();
  m_timer.start();
}

void CStationRunner::RequestStop() {
  if (m_finished) {
    m_window.close();
    return;
  }
  ++m_stops;
  m_station->RequestStop();
  m_window.ShowMessage(m_stops == 1
                           ? "Stopping: no new chip is taken; the running units finish."
                           : "Stopping: the running units are interrupted.");
  Redraw();
}

bool CStationRunner::Finished() const { return m_finished; }

int CStationRunner::ExitStatus() const { return m_station->ExitStatus(); }

void CStationRunner::Tick() {
  const unsigned before = m_events;
  const int64_t start = NowMs();
  // Handle what is ready, one thing a step, until nothing more comes or the
  // tick's time is spent.
  for (;;) {
    const unsigned seen = m_events;
    m_station->Step(0);
    if (m_events == seen || m_station->Finished() || NowMs() - start >= kTickBudgetMs) break;
  }
  const int64_t now = NowMs();
  if (m_events != before || now - m_lastRedraw >= 1000) Redraw();
  if (m_station->Finished() && !m_finished) {
    m_finished = true;
    m_finishedAt = now;
    m_timer.stop();
    Redraw();
    if (m_interrupted > 0 && m_holdAfterInterrupt) {
      // Nobody may miss these: the window stays until it is closed again.
      m_window.ShowMessage("Stopped. " + std::to_string(m_interrupted) +
                           " chip(s) interrupted: not locked, program them again. "
                           "Close the window to quit.");
      emit finished();
      return;
    }
    m_window.ShowMessage(m_stops ? "Stopped." : "Finished: every port present at the start was handled.");
    emit finished();
    if (m_stops) m_window.close();
  }
}

void CStationRunner::Redraw() {
  const int64_t now = m_finished ? m_finishedAt : NowMs();
  m_lastRedraw = NowMs();
  m_window.Show(m_station->Snapshot(), now);
}

bool CStationRunner::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &m_window && event->type() == QEvent::Close && !m_finished) {
    // The window stays until the running units have ended.
    event->ignore();
    RequestStop();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

// --- qt70otp-gui --station ------------------------------------------------------------

namespace {

// SIGINT and SIGTERM reach the event loop through a pipe; each one acts as
// a close of the window.
int g_signalPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int) {
  const char byte = 1;
  if (g_signalPipe[1] >= 0) [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &byte, 1);
}

void Complain(const std::string& text, bool quiet) {
  std::cerr << "qt70otp-gui: " << text << '\n';
  if (!quiet) QMessageBox::critical(nullptr, "QT70L5530 OTP Station", QString::fromStdString(text));
}

}  // namespace

int RunStationWindow(const StationOptions& options, const std::string& screenshot) {
  // No box where nobody can answer it: a screenshot run, or no screen.
  const bool quiet = !screenshot.empty() || QGuiApplication::platformName() == "offscreen";
  CStationWindow window;
  std::unique_ptr<CStationRunner> runner;
  try {
    runner = std::make_unique<CStationRunner>(options, window);
    runner->Start();
  } catch (const std::exception& e) {
    Complain(e.what(), quiet);
    return kExitUsage;
  }

  std::unique_ptr<QSocketNotifier> stopSignals;
  if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    stopSignals = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(stopSignals.get(), &QSocketNotifier::activated, [&] {
      char bytes[16];
      while (read(g_signalPipe[0], bytes, sizeof bytes) > 0) runner->RequestStop();
    });
    struct sigaction action{};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  }

  int screenshotStatus = kExitOk;
  bool shot = false;
  auto takeScreenshot = [&] {
    if (shot) return;
    shot = true;
    std::string error;
    if (!window.SaveScreenshot(screenshot, &error)) {
      Complain(error, true);
      screenshotStatus = kExitDevice;
    }
    // The station stops as on a close; the window closes when it has.
    runner->SetHoldAfterInterrupt(false);
    if (!runner->Finished()) runner->RequestStop();
    window.close();
  };
  if (!screenshot.empty()) {
    if (options.once) {
      QObject::connect(runner.get(), &CStationRunner::finished, &window, takeScreenshot,
                       Qt::QueuedConnection);
    } else {
      // The ports present at the start are shown after the first ticks.
      QTimer::singleShot(500, &window, takeScreenshot);
    }
  }

  window.show();
  QApplication::exec();
  const int status = screenshotStatus ? screenshotStatus : runner->ExitStatus();
  if (runner->Interrupted() > 0) {
    std::cerr << "qt70otp-gui: " << runner->Interrupted()
              << " chip(s) interrupted: not locked, program them again\n";
  }
  runner.reset();
  stopSignals.reset();
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  for (int& fd : g_signalPipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  return status;
}

}  // namespace qt70::station

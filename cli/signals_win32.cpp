// The stop signals on Windows: the console's events, taken as the signals
// they stand for (Ctrl-C as SIGINT; Ctrl-Break, closing the console,
// logging off and shutting down as SIGTERM). Windows runs the handler on a
// thread of its own; a second event ends the process from there, but only
// once a request to a chip of this process (and its image file's save) is
// through.
#include <windows.h>

#include <csignal>
#include <mutex>

#include "signals.h"

namespace qt70::cli {

namespace {

// Held while a request to a chip of this process runs.
std::mutex g_hold;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  int sig = 0;
  switch (event) {
    case CTRL_C_EVENT: sig = SIGINT; break;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: sig = SIGTERM; break;
    default: return FALSE;
  }
  if (const int status = TakeStop(sig); status != 0) {
    std::lock_guard<std::mutex> hold(g_hold);
    ExitProcess(static_cast<UINT>(status));
  }
  // Windows ends the process as soon as the handler of these returns (and
  // in any case a few seconds after the event): the handler waits, so that
  // the main thread reaches its safe point and ends the process itself.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void InstallStopHandlers() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

void HoldStops() { g_hold.lock(); }

void ReleaseStops() { g_hold.unlock(); }

}  // namespace qt70::cli

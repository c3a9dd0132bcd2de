// Stopping qt70otp with SIGINT or SIGTERM.
//
// The first signal only asks for a stop; the work ends at its next safe
// point. During the burning of the write list that point is the next entry
// boundary, which the engine reaches by itself (IOperator::StopRequested);
// at any other time it is the next request to the chip, which StopPoint cuts
// by throwing Interrupted, so that the verb can return the controller to
// reading and say what was done. A second signal ends the process at once.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "device/driver.h"

namespace qt70::cli {

// Installs the handlers of SIGINT and SIGTERM, and ignores SIGPIPE so that a
// closed output pipe is a write error the verb reports, not a sudden death.
// On Windows the console's events stand for the signals: Ctrl-C for SIGINT;
// Ctrl-Break, closing the console window, logging off and shutting down for
// SIGTERM (signals_posix.cpp, signals_win32.cpp).
void InstallStopHandlers();

// The first stop signal received (SIGINT or SIGTERM), or 0.
int StopSignal();
// "SIGINT" or "SIGTERM".
const char* StopSignalName();
// The exit status of a verb stopped by the signal: 128 + its number.
int StopExitStatus();

// From now on the engine is burning the write list and stops by itself
// between entries: requests are no longer cut, and a second signal says
// that the entry being burnt may be left unverified.
void EnterBurnPhase();

// Says whether stderr ends in a line still open (the progress line), so that
// the note of a stop signal starts on a line of its own.
void SetLineOpen(bool open);

// For the system's handlers: takes the stop signal `sig` (SIGINT or
// SIGTERM) and writes its note to stderr. Returns 0 when it only asked for a
// stop, else the status to end the process with at once (a second signal).
// Safe in a signal handler, and from another thread.
int TakeStop(int sig);
// The system's own part of StopPoint: while held, the stop signals are held
// back, and a second one ends the process only once they are released.
void HoldStops();
void ReleaseStops();

// Thrown by StopPoint at a request boundary once a stop was asked for.
struct Interrupted : std::exception {
  const char* what() const noexcept override { return "interrupted"; }
};

// A port whose requests a stop signal cuts before they are sent (outside the
// burn phase). It cuts once; the requests that return the controller to
// reading afterwards go through. The stop signals are held back while a
// request to a chip of this process runs, so that a second signal cannot
// end the process between a burn and the save of the chip's image file.
class StopPoint : public ITransport {
 public:
  StopPoint(std::unique_ptr<ITransport> inner, bool inProcess)
      : m_inner(std::move(inner)), m_inProcess(inProcess) {}
  bool DeviceIoControl(uint32_t code, const QTUSB_CUSTOM_RW_GENERIC& in, uint8_t* out) override;

 private:
  std::unique_ptr<ITransport> m_inner;
  bool m_inProcess;
  bool m_cut = false;
};

// Runs a verb's `work` on the chip. When a stop signal cuts it at a request,
// `close` returns the controller to reading, the cut is reported on stderr
// (nothing was programmed: the burn phase is never cut), and the result is
// the signal's exit status.
int RunCuttable(const std::function<int()>& work, const std::function<void()>& close);

}  // namespace qt70::cli

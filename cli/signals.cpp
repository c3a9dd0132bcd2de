/*
 * Keeps the stop state that the system's handlers and the main thread share in three lock-free
 * atomics: the first stop signal, whether the burn phase has begun, and whether stderr's last line
 * is still open. TakeStop records only the first signal, and a later one returns an exit status
 * instead. StopPoint checks that state before each chip request and throws Interrupted once.
 * RunCuttable catches that throw, lets the caller return the controller to reading, and turns it
 * into the signal's exit status.
 */
#include "signals.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "base/run_outcome.h"
#include "terminal.h"

namespace qt70::cli {

namespace {

// Lock-free atomics: read and written by a signal handler (POSIX) or by the
// console's handler thread (Windows).
std::atomic<int> g_signal{0};
std::atomic<int> g_burning{0};
std::atomic<int> g_lineOpen{0};

// Only what is safe in a signal handler, up to TakeStop's end.
template <size_t N>
void Say(const char (&text)[N]) {
  WriteStderr(text, N - 1);
}

}  // namespace

int TakeStop(int sig) {
  // The exchange also clears the flag, so that only one note is preceded by the extra newline.
  if (g_lineOpen.exchange(0) != 0) Say("\n");
  int none = 0;
  // The signal is stored only while the slot is still 0, so only the first signal lands here; a
  // later signal fails the exchange and is handled as the second.
  if (g_signal.compare_exchange_strong(none, sig)) {
    if (sig == SIGINT)
      Say("qt70otp: SIGINT: stopping at the next safe point (a second signal ends at once)\n");
    else
      Say("qt70otp: SIGTERM: stopping at the next safe point (a second signal ends at once)\n");
    return 0;
  }
  if (g_burning)
    Say("qt70otp: ended at once by a second signal, inside a write-list entry that may not be "
        "verified; the chip is not locked unless that entry was the lock bit. Running the same "
        "command again finishes the chip.\n");
  else
    Say("qt70otp: ended at once by a second signal; nothing was programmed.\n");
  return SignalExitStatus(sig);
}

int StopSignal() { return g_signal; }

const char* StopSignalName() { return g_signal == SIGTERM ? "SIGTERM" : "SIGINT"; }

int StopExitStatus() {
  const int sig = g_signal;
  // Before any signal has come, this falls back to SIGINT's status.
  return SignalExitStatus(sig ? sig : SIGINT);
}

void EnterBurnPhase() { g_burning = 1; }

void SetLineOpen(bool open) { g_lineOpen = open ? 1 : 0; }

bool StopPoint::DeviceIoControl(uint32_t code, const QTUSB_CUSTOM_RW_GENERIC& in, uint8_t* out) {
  // m_cut makes the cut happen once: g_signal stays set afterwards, yet the requests that return
  // the controller to reading pass through.
  if (g_signal != 0 && !g_burning && !m_cut) {
    m_cut = true;
    throw Interrupted();
  }
  if (!m_inProcess) return m_inner->DeviceIoControl(code, in, out);

  // Stops are released in the destructor, so they are released even when the inner request throws.
  struct Hold {
    Hold() { HoldStops(); }
    ~Hold() { ReleaseStops(); }
  } hold;
  return m_inner->DeviceIoControl(code, in, out);
}

int RunCuttable(const std::function<int()>& work, const std::function<void()>& close) {
  try {
    return work();
  } catch (const Interrupted&) {
    close();
    std::fflush(stdout);
    std::cerr << "qt70otp: stopped by " << StopSignalName() << "; nothing was programmed.\n";
    return StopExitStatus();
  }
}

}  // namespace qt70::cli

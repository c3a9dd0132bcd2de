#include "signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "base/run_outcome.h"

namespace qt70::cli {

namespace {

volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_burning = 0;
volatile sig_atomic_t g_lineOpen = 0;

// Only async-signal-safe calls from here on, up to the handler's end.
template <size_t N>
void Say(const char (&text)[N]) {
  const ssize_t written = write(STDERR_FILENO, text, N - 1);
  (void)written;  // nothing to do about a failed message on the way out
}

void OnStopSignal(int sig) {
  const int saved = errno;
  if (g_lineOpen) {
    Say("\n");
    g_lineOpen = 0;
  }
  if (g_signal == 0) {
    g_signal = sig;
    if (sig == SIGINT)
      Say("qt70otp: SIGINT: stopping at the next safe point (a second signal ends at once)\n");
    else
      Say("qt70otp: SIGTERM: stopping at the next safe point (a second signal ends at once)\n");
    errno = saved;
    return;
  }
  if (g_burning)
    Say("qt70otp: ended at once by a second signal, inside a write-list entry that may not be "
        "verified; the chip is not locked unless that entry was the lock bit. Running the same "
        "command again finishes the chip.\n");
  else
    Say("qt70otp: ended at once by a second signal; nothing was programmed.\n");
  _exit(SignalExitStatus(sig));
}

void SetStopMask(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
}

}  // namespace

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  // One handler at a time: a second signal waits until the first returns.
  SetStopMask(&action.sa_mask);
  // Requests and waits carry on after the handler; the stop is taken at
  // the next safe point, not by an interrupted system call.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    // A signal ignored by whoever started us (a background job) stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);
  // A file-size limit makes the write that passes it fail (EFBIG), which
  // every save reports, instead of killing the process mid-save.
  signal(SIGXFSZ, SIG_IGN);
}

int StopSignal() { return g_signal; }

const char* StopSignalName() { return g_signal == SIGTERM ? "SIGTERM" : "SIGINT"; }

int StopExitStatus() { return SignalExitStatus(g_signal ? g_signal : SIGINT); }

void EnterBurnPhase() { g_burning = 1; }

void SetLineOpen(bool open) { g_lineOpen = open ? 1 : 0; }

bool StopPoint::DeviceIoControl(uint32_t code, const QTUSB_CUSTOM_RW_GENERIC& in, uint8_t* out) {
  if (g_signal != 0 && !g_burning && !m_cut) {
    m_cut = true;
    throw Interrupted();
  }
  if (!m_inProcess) return m_inner->DeviceIoControl(code, in, out);

  struct Hold {
    sigset_t old;
    Hold() {
      sigset_t stops;
      SetStopMask(&stops);
      pthread_sigmask(SIG_BLOCK, &stops, &old);
    }
    ~Hold() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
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

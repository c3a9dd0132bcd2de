// The stop signals on POSIX: SIGINT and SIGTERM handlers, and the signal
// mask that holds them back during a request to a chip of this process.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "signals.h"

namespace qt70::cli {

namespace {

void OnStopSignal(int sig) {
  const int saved = errno;
  if (const int status = TakeStop(sig); status != 0) _exit(status);
  errno = saved;
}

void SetStopMask(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
}

sigset_t g_heldMask;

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

void HoldStops() {
  sigset_t stops;
  SetStopMask(&stops);
  pthread_sigmask(SIG_BLOCK, &stops, &g_heldMask);
}

void ReleaseStops() { pthread_sigmask(SIG_SETMASK, &g_heldMask, nullptr); }

}  // namespace qt70::cli

#include "shell/stop_signals.h"

#include <csignal>
#include <initializer_list>

namespace {

// The mask before HoldStopSignals: the run's own, since every hold is released
// before the next. Only the main thread holds and releases.
sigset_t gBefore;

}  // namespace

void HoldStopSignals() {
  sigset_t stop;
  ::sigemptyset(&stop);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaddset(&stop, sig);
  ::pthread_sigmask(SIG_BLOCK, &stop, &gBefore);
}

void ReleaseHeldSignals() { ::pthread_sigmask(SIG_SETMASK, &gBefore, nullptr); }

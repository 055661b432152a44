#include "stop_signals.h"

#include <array>
#include <csignal>
#include <cstdlib>

namespace {

constexpr std::array kStopSignals = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

volatile std::sig_atomic_t gCame = 0;  // the first stop signal that came, or 0
std::array<bool, kStopSignals.size()> gCaught{};

void Note(int sig) {
  if (gCame == 0) gCame = sig;
}

bool ByDefault(int sig) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  return ::sigaction(sig, &byDefault, nullptr) == 0;
}

}  // namespace

void CatchStopSignals() {
  struct sigaction note {};
  note.sa_handler = Note;
  note.sa_flags = SA_RESTART;
  ::sigemptyset(&note.sa_mask);
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    struct sigaction before {};
    // One that cannot even be asked about is left as it is.
    if (::sigaction(kStopSignals[i], nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    gCaught[i] = ::sigaction(kStopSignals[i], &note, nullptr) == 0;
  }
}

void StopIfAsked() {
  const int sig = gCame;
  if (sig == 0) return;
  // Ended as the signal would have ended it; the exit status is the same where
  // its action cannot be restored or raising it fails.
  if (ByDefault(sig)) ::raise(sig);
  std::_Exit(128 + sig);
}

void ReleaseStopSignals() {
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    if (gCaught[i] && !ByDefault(kStopSignals[i])) continue;  // still caught, and still checked below
    gCaught[i] = false;
  }
  StopIfAsked();
}

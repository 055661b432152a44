#include "report.h"

#include <cstdio>
#include <cstdlib>

#include "stop_signals.h"

void PrepareReports() {
  // Each report line is flushed as it is printed, so stdio need not look at
  // where the output goes.
  static char outbuf[BUFSIZ];
  std::setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
}

void Report(const char* format, const char* path) {
  const bool printed = std::printf(format, path) >= 0;
  if (!printed || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // _Exit, not exit: exit would flush the lost line once more.
    std::_Exit(1);
  }
  StopIfAsked();
}

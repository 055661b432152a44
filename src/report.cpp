#include "report.h"

#include <cstdio>
#include <cstdlib>

void Report(const char* format, const char* path) {
  const bool printed = std::printf(format, path) >= 0;
  if (!printed || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // _Exit, not exit: exit would flush the lost line once more.
    std::_Exit(1);
  }
}

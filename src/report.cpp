#include "report.h"

#include <cstdio>

void Report(const char* format, const char* path) {
  std::printf(format, path);
  std::fflush(stdout);
}

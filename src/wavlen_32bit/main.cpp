#include <csignal>

#include "wavlen_32bit/frontend.h"
#include "wavlen_32bit/report.h"

int main(int argc, char** argv) {
  // Where no line could be written, no file is touched.
  if (!StandardOutputTakesLines()) return 1;
  // Past a file size limit a write then fails with EFBIG, and that file is
  // reported as not written, instead of the signal killing the whole batch.
  std::signal(SIGXFSZ, SIG_IGN);
  PrepareReports();
  return RunCommandLine(argc, argv);
}

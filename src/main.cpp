#include <csignal>
#include <cstdio>

#include "file_access.h"
#include "frontend.h"

int main(int argc, char** argv) {
  // Past a file size limit a write then fails with EFBIG, and that file is
  // reported as not written, instead of the signal killing the whole batch.
  std::signal(SIGXFSZ, SIG_IGN);
  // What holds for the whole run is set up before the first file, so that each
  // file costs only its own system calls: the file size limit, and a buffer for
  // standard output (each report line is flushed as it is printed, so stdio need
  // not look at where the output goes).
  FileSizeLimit();
  static char outbuf[BUFSIZ];
  std::setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
  return RunCommandLine(argc, argv);
}

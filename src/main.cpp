#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "frontend.h"
#include "report.h"

int main(int argc, char** argv) {
  // Standard output first, before anything is opened: where it is closed (the
  // next open would take its number), or open only for reading or as a path, no
  // line could be written, so no file is touched.
  const int out = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (out < 0 || (out & O_PATH) != 0 || (out & O_ACCMODE) == O_RDONLY) return 1;
  // Past a file size limit a write then fails with EFBIG, and that file is
  // reported as not written, instead of the signal killing the whole batch.
  std::signal(SIGXFSZ, SIG_IGN);
  PrepareReports();
  return RunCommandLine(argc, argv);
}

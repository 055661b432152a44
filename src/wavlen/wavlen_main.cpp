#include <csignal>

#include "wavlen/wavlen_cli.h"

int main(int argc, char** argv) {
  // Past a file size limit a write then fails with EFBIG, and that file is
  // reported as not written, instead of the signal killing the whole run. A
  // reader of standard output that has gone makes a write fail with EPIPE: the
  // run ends with status 2, not by the signal.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  return wavlen::Run(argc, argv);
}

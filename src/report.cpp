#include "report.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "stop_signals.h"
#include "terminal_text.h"

namespace {

bool gTerminal = false;  // standard output is a terminal

}  // namespace

bool WriteWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Left non-blocking by another program that shares it: a pipe or a
      // terminal that is full for now, which is waited on, not given up.
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
    } else {
      return false;
    }
  }
  return true;
}

void PrepareReports() { gTerminal = ::isatty(STDOUT_FILENO) == 1; }

void Report(const char* format, const char* path) {
  // The line is made here and leaves in one write (more only where the kernel
  // takes part of it), so that it is never torn among other programs' lines.
  std::string line = format;
  if (const std::size_t at = line.find("%s"); at != std::string::npos) {
    line.replace(at, 2, gTerminal ? Shown(path) : std::string(path));
  }
  if (!WriteWhole(STDOUT_FILENO, line)) std::_Exit(1);
  StopIfAsked();
}

void ReportNamesLeftOver(const char* listPath, int taken) {
  const std::string name = ::isatty(STDERR_FILENO) == 1 ? Shown(listPath) : std::string(listPath);
  // A standard error that fails changes nothing else.
  WriteWhole(STDERR_FILENO, "wavlen_32bit: " + name + ": only the first " + std::to_string(taken) + " names were read\n");
}

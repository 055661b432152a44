#include "report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "stop_signals.h"

namespace {

bool gTerminal = false;  // standard output is a terminal

// `name` with each control character as one `?`.
std::string Shown(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) {
      shown += '?';
    } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      shown += '?';
      ++i;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

}  // namespace

void PrepareReports() {
  // Each report line is flushed as it is printed, so stdio need not look at
  // where the output goes: the one question is asked here, once.
  static char outbuf[BUFSIZ];
  std::setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
  gTerminal = ::isatty(STDOUT_FILENO) == 1;
}

void Report(const char* format, const char* path) {
  const std::string shown = gTerminal ? Shown(path) : std::string();
  const bool printed = std::printf(format, gTerminal ? shown.c_str() : path) >= 0;
  if (!printed || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // _Exit, not exit: exit would flush the lost line once more.
    std::_Exit(1);
  }
  StopIfAsked();
}

void ReportNamesLeftOver(const char* listPath, int taken) {
  const std::string name = ::isatty(STDERR_FILENO) == 1 ? Shown(listPath) : std::string(listPath);
  const std::string line =
      "wavlen_32bit: " + name + ": only the first " + std::to_string(taken) + " names were read\n";
  // One write where the kernel takes it whole, so that the line is not torn
  // among other programs' lines; a standard error that fails changes nothing else.
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

#include "wavlen_32bit/report.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "common/terminal_text.h"

namespace {

bool gTerminal = false;  // standard output is a terminal

// One line on standard error about `name`; a standard error that fails changes nothing else.
void Note(const char* name, std::string_view what) {
  const std::string shown = ::isatty(STDERR_FILENO) == 1 ? Shown(name) : std::string(name);
  const std::string line = "wavlen_32bit: " + shown + ": " + std::string(what) + "\n";
  // A standard error that fails changes nothing else: a pipe whose reader has
  // gone raises SIGPIPE, which is held back for the write and then taken away
  // unseen (where the run blocked it itself, it stays as it came).
  sigset_t pipe, before;
  ::sigemptyset(&pipe);
  ::sigaddset(&pipe, SIGPIPE);
  ::sigprocmask(SIG_BLOCK, &pipe, &before);
  if (!WriteWhole(STDERR_FILENO, line) && errno == EPIPE && !::sigismember(&before, SIGPIPE)) {
    const timespec now{};
    ::sigtimedwait(&pipe, nullptr, &now);
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

void PrepareReports() { gTerminal = ::isatty(STDOUT_FILENO) == 1; }

void Report(const char* format, const char* path) {
  // The line is made here and leaves in one write (more only where the kernel
  // takes part of it), so that it is never torn among other programs' lines.
  std::string line = format;
  if (const std::size_t at = line.find("%s"); at != std::string::npos) {
    line.replace(at, 2, gTerminal ? Shown(path) : std::string(path));
  }
  if (!WriteWhole(STDOUT_FILENO, line)) std::_Exit(1);
}

void ReportNamesLeftOver(const char* listPath, int taken) {
  Note(listPath, "only the first " + std::to_string(taken) + " names were read");
}

void ReportUtf16List(const char* listPath) { Note(listPath, "a UTF-16 text; save the list as UTF-8"); }

void ReportNoTrailingSlash(const char* dir) { Note(dir, "no trailing slash; names are joined to it as they are"); }

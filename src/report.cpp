#include "report.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>


namespace {

bool gTerminal = false;  // standard output is a terminal

// The length of the well-formed UTF-8 sequence (as the Unicode Standard's
// Table 3-7 bounds each byte) that starts `text`, or 0 where none starts there.
std::size_t WellFormedLength(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return length;
}

// `name` with each control character as one `?`: C0 and DEL, a C1 control
// written in UTF-8 (C2 80 to C2 9F), and a raw byte 0x80 to 0x9F, which a
// terminal may take as a C1 control (0x9B as CSI), unless it continues a
// well-formed UTF-8 sequence of a character from U+00A0 on.
std::string Shown(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    const std::size_t sequence = WellFormedLength(name.substr(i));
    if (sequence > 0) {
      const bool c1 = c == 0xC2 && static_cast<unsigned char>(name[i + 1]) <= 0x9F;
      if (c1) {
        shown += '?';
      } else {
        shown.append(name.substr(i, sequence));
      }
      i += sequence;
      continue;
    }
    shown += c < 0x20 || (c >= 0x7F && c <= 0x9F) ? '?' : static_cast<char>(c);
    ++i;
  }
  return shown;
}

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
}

void ReportNamesLeftOver(const char* listPath, int taken) {
  Note(listPath, "only the first " + std::to_string(taken) + " names were read");
}

void ReportUtf16List(const char* listPath) { Note(listPath, "a UTF-16 text; save the list as UTF-8"); }

void ReportNoTrailingSlash(const char* dir) { Note(dir, "no trailing slash; names are joined to it as they are"); }

#include "wavlen_32bit/frontend.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/batch_folders.h"
#include "core/riff_layout.h"
#include "shell/file_access.h"
#include "shell/header_repair.h"
#include "wavlen_32bit/report.h"
#include "wavlen_32bit/report_texts.h"

#ifndef WAVLEN_VERSION
#error "WAVLEN_VERSION must be defined by the build"
#endif

namespace {

constexpr std::string_view kUsage =
    "\n"
    "Wavlen " WAVLEN_VERSION " by Orvatek\n"
    "\n"
    "This program will fix a wavefile header that indicates an incorrect file length.\n"
    "\n"
    "If you enter a single wavefile as the command line argument, one file will be checked/fixed.\n"
    "\n"
    "Example:\n"
    "wavlen_32bit guitar.wav\n"
    "\n"
    "If you enter 2 command line arguments:\n"
    "\n"
    "Argument 1 is a text file containing a list of wavefiles (512 max), each on a new line.\n"
    "Argument 2 is the directory of the wavefiles.  Include the slash.\n"
    "\n"
    "Example:\n"
    "wavlen_32bit mylist.txt WaveFiles/\n"
    "\n";

void PrintUsage() { WriteWhole(STDOUT_FILENO, kUsage); }

// Says why a list was not taken.
void SayListProblem(ListProblem problem, const char* listPath) {
  switch (problem) {
    case ListProblem::None:
      return;
    case ListProblem::Unreadable:
      Report(texts::kListMissing, listPath);
      return;
    case ListProblem::Audio:
      PrintUsage();
      return;
    case ListProblem::Utf16:
      ReportUtf16List(listPath);
      return;
  }
}

// wavlen_32bit's report line for what came of a file.
const char* ReportLine(Result result) {
  switch (result) {
    case Result::NotFound:
      return texts::kNotFound;
    case Result::NoData:
    case Result::Unreadable:  // nothing is decided from a failed read, and nothing written
      return texts::kNoData;
    case Result::Incomplete:
      return texts::kIncomplete;
    case Result::TooLarge:
      return texts::kTooLarge;
    case Result::Correct:
      return texts::kCorrect;
    case Result::Fixed:
      return texts::kFixed;
    case Result::Unwritten:
    case Result::Withheld:
      return texts::kUnwritten;
  }
  return texts::kNoData;
}

// Checks one file and prints its line. Where the look finds nothing there and
// `second` is given, that name is looked at instead, and its path reported.
void CheckFile(FileShell& shell, const WaveTarget& target, const WaveTarget* second, Writing writing) {
  Outcome out = FIX_SIZE(shell, target, writing);
  const char* path = target.path;
  if (out.result == Result::NotFound && out.error == ENOENT && second) {
    out = FIX_SIZE(shell, *second, writing);
    path = second->path;
  }
  Report(ReportLine(out.result), path);
  if (out.held) shell.AfterLine();
}

// Checks the entries of a list in order, each joined to `dir`, and prints their lines.
void CheckEntries(const std::vector<std::string>& listnames, const char* dir, bool rootRules, Writing writing) {
  Folders folders(dir);
  const auto where = [&](const std::string& path) {
    return rootRules ? folders.Beneath(path) : WaveTarget{path.c_str()};
  };
  DiskShell shell;
  // The directory text and the entry are joined as they stand: the directory
  // brings its own slash, and nothing is trimmed, but for the second look at an
  // entry from Windows.
  std::string fullpath, secondpath;
  for (std::size_t i = 0; i < listnames.size(); ++i) {
    const std::string& entry = listnames[i];
    fullpath.assign(dir).append(entry);
    if (entry.size() >= NAMELEN) {  // cut short, or too long to open anyway
      Report(texts::kNotFound, fullpath.c_str());
      continue;
    }
    WaveTarget target = where(fullpath);
    if (target.folder < 0 && rootRules) {
      Report(texts::kNotFound, fullpath.c_str());
      continue;
    }
    // A file whose name really ends in a carriage return is found first.
    WaveTarget second{nullptr};
    const WaveTarget* ifMissing = nullptr;
    if (const std::string_view trimmed = WithoutWindowsMarks(entry, i == 0); !trimmed.empty()) {
      secondpath.assign(dir).append(trimmed);
      second = where(secondpath);
      if (second.folder >= 0 || !rootRules) ifMissing = &second;
    }
    CheckFile(shell, target, ifMissing, writing);
  }
}

// Returns the exit status.
int RunBatch(const char* listPath, const char* dir) {
  std::vector<std::string> listnames;
  ListRest rest;
  ListProblem problem = ListProblem::None;
  const int count = ReadList(listnames, listPath, MAXFILES, rest, problem);
  if (problem != ListProblem::None) {
    SayListProblem(problem, listPath);
    return 1;
  }
  // Said once the list is taken, so not beside the usage text for two audio
  // files, and before the count line.
  if (*dir != '\0' && !std::string_view(dir).ends_with('/')) ReportNoTrailingSlash(dir);
  Report(texts::kListCount, std::to_string(count).c_str());
  if (count < 1) return 1;

  // What holds for the whole run is found out before the first file. A run that
  // may write files it does not own keeps to the root rules; where the kernel
  // lets users hard-link files they may not write into the folder, such a run
  // writes nothing, since no look can tell a planted link from the file itself.
  PrepareFileAccess();
  const bool rootRules = OverridesPermissions();
  const bool mayWrite = !rootRules || HardLinksProtected();

  CheckEntries(listnames, dir, rootRules, mayWrite ? Writing::Allowed : Writing::Withheld);

  if (count == MAXFILES && FurtherEntry(rest)) {
    rest.fd.close();
    ReportNamesLeftOver(listPath, MAXFILES);
  }
  return 0;
}

}  // namespace

bool TakeListText(std::vector<std::string>& table, std::string& partial, std::string_view text,
                  std::size_t maxEntries, std::size_t maxBytes, std::string_view* left) {
  constexpr std::string_view kEnds("\n\0", 2);
  while (table.size() < maxEntries) {
    const std::size_t cut = text.find_first_of(kEnds);
    // Past maxBytes the entry is only skipped: memory stays bounded however long it runs.
    const std::size_t room = maxBytes - std::min(partial.size(), maxBytes);
    partial.append(text.substr(0, std::min(cut, room)));
    if (cut == std::string_view::npos) return false;
    if (!partial.empty() && partial != "\r") table.push_back(std::move(partial));
    partial.clear();
    if (text[cut] == '\0') {
      text.remove_prefix(cut);
      break;
    }
    text.remove_prefix(cut + 1);
  }
  if (left) *left = text;
  return true;
}

void EndListText(std::vector<std::string>& table, std::string& partial, std::size_t maxEntries) {
  if (!partial.empty() && partial != "\r" && table.size() < maxEntries) table.push_back(std::move(partial));
  partial.clear();
}

Further FurtherEntryIn(std::string_view text, bool& pendingCr) {
  for (const char c : text) {
    if (pendingCr) {  // a carriage return alone on its line is blank
      pendingCr = false;
      if (c == '\0') return Further::No;
      if (c == '\n') continue;
      return Further::Yes;
    }
    if (c == '\0') return Further::No;
    if (c == '\r') {
      pendingCr = true;
    } else if (c != '\n') {
      return Further::Yes;
    }
  }
  return Further::Unknown;
}

bool LooksLikeAudio(std::string_view first) {
  if (first.size() < 12) return false;
  const bool wave = FormOf({reinterpret_cast<const unsigned char*>(first.data()), 12}).chunked;
  const std::string_view type = first.substr(8, 4);
  const bool aiff = first.starts_with("FORM") && (type == "AIFF" || type == "AIFC");
  return wave || aiff;
}

bool LooksLikeUtf16(std::string_view first) { return first.starts_with("\xFF\xFE") || first.starts_with("\xFE\xFF"); }

int ReadList(std::vector<std::string>& table, const char* listPath, int maxEntries, ListRest& rest,
             ListProblem& problem) {
  table.clear();
  problem = ListProblem::None;
  Fd fd{::open(listPath, O_RDONLY | O_NOCTTY | O_CLOEXEC)};
  if (!fd) {
    problem = ListProblem::Unreadable;
    return 0;
  }
  const auto limit = static_cast<std::size_t>(std::max(maxEntries, 0));

  // Plain reads, which return what a pipe holds so far: reading stops as soon as
  // the list is complete, without waiting for a buffer to fill; only its first
  // twelve bytes are waited for, to tell a list from an audio file.
  std::array<char, 65536> buf;
  std::size_t have = 0;
  bool ended = false;
  // A directory or a read error: the list cannot be read to its end.
  const auto readInto = [&](char* at, std::size_t room) {
    for (;;) {
      const ssize_t n = ::read(fd.get(), at, room);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = ListProblem::Unreadable;
      ended = n <= 0;
      return static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    }
  };
  const auto failed = [&](ListProblem why) {
    problem = why;
    table.clear();
    return 0;
  };
  while (have < 12 && !ended) have += readInto(buf.data() + have, buf.size() - have);
  if (problem != ListProblem::None) return failed(problem);
  const std::string_view first{buf.data(), std::min<std::size_t>(have, 12)};
  if (LooksLikeAudio(first)) return failed(ListProblem::Audio);
  if (LooksLikeUtf16(first)) return failed(ListProblem::Utf16);

  std::string partial;
  std::string_view left;
  bool complete = TakeListText(table, partial, {buf.data(), have}, limit, NAMELEN, &left);
  while (!complete && !ended) {
    const std::size_t n = readInto(buf.data(), buf.size());
    if (problem != ListProblem::None) return failed(problem);
    complete = TakeListText(table, partial, {buf.data(), n}, limit, NAMELEN, &left);
  }
  if (!complete) EndListText(table, partial, limit);
  if (complete && table.size() == limit) {
    rest.text.assign(left);
    if (!ended) rest.fd = std::move(fd);
  }
  return static_cast<int>(table.size());
}

bool FurtherEntry(ListRest& rest) {
  bool pendingCr = false;
  Further further = FurtherEntryIn(rest.text, pendingCr);
  std::array<char, 4096> buf;
  while (further == Further::Unknown && rest.fd) {
    const ssize_t n = ::read(rest.fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end of the list, or one that cannot be read on: nothing more to say
    further = FurtherEntryIn({buf.data(), static_cast<std::size_t>(n)}, pendingCr);
  }
  return further == Further::Yes;
}

int RunCommandLine(int argc, const char* const* argv) {
  switch (argc) {
    case 0:  // no program name at all
      return 0;
    case 1:
      PrintUsage();
      return 1;
    case 2:
      PrepareFileAccess();
      {
        DiskShell shell;
        CheckFile(shell, WaveTarget{argv[1]}, nullptr, Writing::Allowed);
      }
      return 0;
    case 3:
      return RunBatch(argv[1], argv[2]);
    default:  // more than two arguments: `wavlen_32bit *.wav` in a folder of three takes or more
      PrintUsage();
      return 1;
  }
}

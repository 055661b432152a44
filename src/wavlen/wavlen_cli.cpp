#include "wavlen/wavlen_cli.h"

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/batch_folders.h"
#include "common/output.h"
#include "common/terminal_text.h"
#include "shell/file_access.h"
#include "shell/stop_signals.h"
#include "wavlen/change_log.h"
#include "wavlen/folder_walk.h"
#include "wavlen/progress.h"
#include "wavlen/root_rules.h"
#include "wavlen/test_hooks.h"
#include "wavlen/undo.h"
#include "wavlen/wavlen_pool.h"
#include "wavlen/written_lines.h"

#ifndef WAVLEN_VERSION
#error "WAVLEN_VERSION must be defined by the build"
#endif

namespace wavlen {

namespace {

constexpr std::string_view kHelp =
    "Usage: wavlen [OPTION]... FILE...\n"
    "  or:  wavlen [OPTION]... --from=LIST\n"
    "  or:  wavlen -r [OPTION]... FOLDER...\n"
    "  or:  wavlen [OPTION]... --undo=LOG [NAME]...\n"
    "Check the sizes in the headers of WAVE files, and repair those that disagree\n"
    "with the bytes that follow.\n"
    "\n"
    "  -n, --check     change nothing: say what a repair would write\n"
    "  -r, --recursive walk each folder named: every .wav, .wave, .bwf, .rf64 and\n"
    "                  .bw64 file beneath it, in any case, in the order of the names\n"
    "      --from=LIST read the names from LIST, one a line (LIST '-': standard input)\n"
    "  -z, --null      names in LIST end with a NUL byte, and so do those of -l\n"
    "  -l, --files-with-changes  print only the name of each file that needs a\n"
    "                  repair (with --check) or was fixed, one a line\n"
    "      --json      one JSON object a line in place of each text line\n"
    "  -q, --quiet     say nothing of correct files\n"
    "      --progress  a status line on standard error where it is a terminal,\n"
    "                  and a summary line at the end\n"
    "  -j, --jobs=N    keep N files in flight (1 to 256; default 8): faster on\n"
    "                  network shares and cold disks, the output still in order\n"
    "      --log=LOG   append to LOG what is written to each file, on the disk\n"
    "                  before the file is written\n"
    "      --undo=LOG [NAME]...  put back the bytes that the repairs in LOG\n"
    "                  wrote (of the files NAME alone, where given), newest first\n"
    "      --help      show this help and exit\n"
    "      --version   show the name and version and exit\n"
    "\n"
    "Each file checked gets one line on standard output: 'NAME: correct',\n"
    "'NAME: fixed: CHANGES' or, with --check, 'NAME: needs repair: CHANGES'.\n"
    "A file in trouble gets 'wavlen: NAME: MESSAGE' on standard error instead.\n"
    "\n"
    "Exit status: 0 if every file is correct or was fixed, 1 if with --check a file\n"
    "needs a repair, 2 if there was trouble.\n";

constexpr std::string_view kAgent = "wavlen " WAVLEN_VERSION;

constexpr int kJson = 1000;
constexpr int kHelpOption = 1001;
constexpr int kVersion = 1002;
constexpr int kFrom = 1003;
// The long forms of the short options have values of their own, so that an
// error names the form that was given.
constexpr int kCheck = 1004;
constexpr int kNull = 1005;
constexpr int kQuiet = 1006;
constexpr int kJobs = 1007;
constexpr int kLog = 1008;
constexpr int kUndo = 1009;
constexpr int kRecursive = 1010;
constexpr int kFilesOnly = 1011;
constexpr int kProgress = 1012;

constexpr unsigned kJobsDefault = 8;
constexpr unsigned kJobsMost = 256;

// The most bytes kept of a name from a list: no path this long can be opened.
constexpr std::size_t kNameMost = PATH_MAX;

struct Options {
  bool check = false;
  bool nul = false;
  bool json = false;
  bool quiet = false;
  bool recursive = false;
  bool filesOnly = false;  // -l
  bool progress = false;
  unsigned jobs = kJobsDefault;
  std::optional<std::string> from;
  std::optional<std::string> log;
  std::optional<std::string> undo;
  int firstName = 0;  // in argv, after the options
};

// Standard error lines never end the run nor change its status: a failure there is let be.
void SayOnStderr(std::string_view line) {
  ProgressBeforeStderr();
  WriteWhole(STDERR_FILENO, line);
}

int UsageError(const std::string& what) {
  SayOnStderr("wavlen: " + what + "\nTry 'wavlen --help' for more information.\n");
  return 2;
}

// The answer to --help or --version, on standard output: status 0, or 2 where
// it could not be written, which is said (but to a reader that has gone).
int SayAnswer(std::string_view text) {
  if (WriteWhole(STDOUT_FILENO, text)) return 0;
  if (errno != EPIPE) SayOnStderr("wavlen: write error: " + SystemMessage(errno) + "\n");
  return 2;
}

// The number of jobs: 1 to 256, in decimal digits alone.
std::optional<unsigned> JobsOf(std::string_view text) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned n = 0;
  for (const char c : text) n = n * 10 + static_cast<unsigned>(c - '0');
  if (n < 1 || n > kJobsMost) return std::nullopt;
  return n;
}

// The usage error of an option that getopt_long refused: `c` is ':' for a
// missing argument, '?' otherwise.
int OptionError(int c, char** argv) {
  if (c == ':') {
    if (optopt == 'j') return UsageError("option requires an argument -- 'j'");
    const char* const name = optopt == kJobs ? "jobs" : optopt == kLog ? "log" : optopt == kUndo ? "undo" : "from";
    return UsageError(std::string("option '--") + name + "' requires an argument");
  }
  if (optopt > 0 && optopt < 256) {
    return UsageError(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
  }
  if (optopt != 0) {  // a long option without an argument, given one
    const std::string_view given = argv[optind - 1];
    return UsageError("option '" + std::string(given.substr(0, given.find('='))) + "' doesn't allow an argument");
  }
  return UsageError(std::string("unrecognized option '") + argv[optind - 1] + "'");
}

// Takes one option; returns a status where the run ends here.
std::optional<int> TakeOption(int c, char** argv, Options& o) {
  switch (c) {
    case 'n':
    case kCheck:
      o.check = true;
      break;
    case 'z':
    case kNull:
      o.nul = true;
      break;
    case 'q':
    case kQuiet:
      o.quiet = true;
      break;
    case kJson:
      o.json = true;
      break;
    case 'r':
    case kRecursive:
      o.recursive = true;
      break;
    case 'l':
    case kFilesOnly:
      o.filesOnly = true;
      break;
    case kProgress:
      o.progress = true;
      break;
    case 'j':
    case kJobs:
      if (const std::optional<unsigned> jobs = JobsOf(optarg)) {
        o.jobs = *jobs;
        break;
      }
      return UsageError(std::string("invalid number of jobs: '") + optarg + "' (1 to 256)");
    case kFrom:
      if (o.from) return UsageError("--from given twice");
      o.from = optarg;
      break;
    case kLog:
      if (o.log) return UsageError("--log given twice");
      o.log = optarg;
      break;
    case kUndo:
      if (o.undo) return UsageError("--undo given twice");
      o.undo = optarg;
      break;
    case kHelpOption:
      return SayAnswer(kHelp);
    case kVersion:
      return SayAnswer(std::string(kAgent) + "\n");
    default:
      return OptionError(c, argv);
  }
  return std::nullopt;
}

// Parses the options, permuting as GNU does. Returns a status where the run ends here.
std::optional<int> Parse(int argc, char** argv, Options& o) {
  static const option kLong[] = {
      {"check", no_argument, nullptr, kCheck},     {"from", required_argument, nullptr, kFrom},
      {"null", no_argument, nullptr, kNull},       {"json", no_argument, nullptr, kJson},
      {"quiet", no_argument, nullptr, kQuiet},     {"jobs", required_argument, nullptr, kJobs},
      {"help", no_argument, nullptr, kHelpOption}, {"version", no_argument, nullptr, kVersion},
      {"log", required_argument, nullptr, kLog},   {"undo", required_argument, nullptr, kUndo},
      {"recursive", no_argument, nullptr, kRecursive}, {"files-with-changes", no_argument, nullptr, kFilesOnly},
      {"progress", no_argument, nullptr, kProgress},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // the messages are the program's own, named "wavlen" whatever argv[0] is
  optind = 0;
  for (int c; (c = ::getopt_long(argc, argv, ":nzqrlj:", kLong, nullptr)) != -1;) {
    if (const std::optional<int> status = TakeOption(c, argv, o)) return status;
  }
  o.firstName = optind;
  const bool names = optind < argc;
  if (o.undo) {
    if (o.from) return UsageError("--undo cannot be given with --from");
    if (o.nul) return UsageError("-z needs --from=LIST");
    return std::nullopt;
  }
  if (o.from && names) return UsageError("FILE names cannot be given with --from");
  if (!o.from && !names) return UsageError("no FILE given, and no --from=LIST");
  if (o.filesOnly && o.json) return UsageError("-l cannot be given with --json");
  if (o.progress && o.json) return UsageError("--progress cannot be given with --json");
  if (o.nul && !o.from && !o.filesOnly) return UsageError("-z needs --from=LIST or -l");
  return std::nullopt;
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Whether the target is a folder, for the hint that -r walks it.
bool IsFolder(const WaveTarget& target) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  const Fd fd{target.folder >= 0 ? OpenBeneath(target.folder, target.rest, kFlags) : ::open(target.path, kFlags)};
  return static_cast<bool>(fd);
}

// Whether what was looked at is no regular file but a folder.
bool FolderLooked(const Outcome& out, const WaveTarget& target) {
  return out.result == Result::NotFound && out.error == 0 && IsFolder(target);
}

// Looks at, reads and decides a file, then makes the writes planned where
// `writing` allows them: the lines the file may get are built first (by
// `beforeWrites`), so that nothing is allocated from its first write to its line.
Outcome Repair(FileShell& shell, const WaveTarget& target, Writing writing, const RunRules& rules,
               const BeforeWrites& beforeWrites) {
  Outcome out = PlanRepair(shell, target);
  if (out.result == Result::Withheld && writing == Writing::Allowed && beforeWrites) {
    Outcome fixed = out;
    fixed.result = Result::Fixed;
    try {
      beforeWrites(Judge(target.path, fixed, rules.check));
    } catch (...) {
      shell.Close();
      throw;
    }
  }
  if (out.result == Result::Withheld) MakePlannedWrites(shell, out, target, writing);
  return out;
}

// The report of a file looked at: a folder named without -r gets the hint.
FileReport Finish(std::string path, const Outcome& out, const RunRules& rules, bool folder, Writing runWriting) {
  // A file whose log entry could not be appended was not written: its line is judged as usual.
  const bool prepared = out.held && !out.unlogged;
  FileReport report = prepared ? Written(std::move(path), out) : Judge(std::move(path), out, rules.check);
  if (folder) report.message += " (use -r to walk it)";
  report.held = out.held;
  report.prepared = prepared;
  report.toWrite = out.result == Result::Withheld && runWriting == Writing::Allowed;
  return report;
}

// A file met in the walk of a folder, or a folder of it that could not be read.
FileReport CheckWalked(FileShell& shell, const RunRules& rules, const NameStream::Name& name,
                       const BeforeWrites& beforeWrites) {
  if (name.walkError != 0 || !name.folder) {
    FileReport r;
    r.path = name.text;
    r.verdict = Verdict::Error;
    r.message = SystemMessage(name.walkError);
    return r;
  }
  const Writing runWriting = rules.check ? Writing::Withheld : rules.walkWriting;
  const WaveTarget target{name.text.c_str(), name.folder->get(), name.text.c_str() + name.restAt};
  const Outcome out = Repair(shell, target, rules.lookOnly ? Writing::Withheld : runWriting, rules, beforeWrites);
  return Finish(name.text, out, rules, FolderLooked(out, target), runWriting);
}

}  // namespace

FileReport CheckName(FileShell& shell, const RunRules& rules, const NameStream::Name& name, bool fromList,
                     const BeforeWrites& beforeWrites) {
  if (name.folder || name.walkError != 0) return CheckWalked(shell, rules, name, beforeWrites);
  if (fromList && name.hasNul) return Refused(name.text, Refusal::InvalidName);
  if (fromList && name.tooLong) return Refused(name.text, Refusal::TooLong);
  const bool beneath = fromList && rules.rootRules;
  const Writing runWriting = rules.check ? Writing::Withheld : fromList ? rules.listWriting : Writing::Allowed;
  const Writing writing = rules.lookOnly ? Writing::Withheld : runWriting;
  Refusal refused = Refusal::None;
  Beneath place;
  WaveTarget target{nullptr};
  const auto check = [&](const std::string& path) {
    target = WaveTarget{path.c_str()};
    if (beneath) {
      place = UnderRootRules(path, rules.workingPath);
      refused = place.refusal;
      if (refused != Refusal::None) return Outcome{};
      target = WaveTarget{path.c_str(), rules.workingFolder, place.rest.c_str()};
    }
    Outcome out = Repair(shell, target, writing, rules, beforeWrites);
    if (beneath && out.result == Result::NotFound && ThroughLink(out.error, rules.workingFolder, place.rest)) {
      refused = Refusal::RootLink;
    }
    return out;
  };
  std::string path = name.text;
  Outcome out = check(path);
  // A name from Windows: not there with its carriage return and byte order
  // mark, it is looked at without them, and reported as looked at.
  if (fromList && rules.secondLook && refused == Refusal::None && out.result == Result::NotFound &&
      out.error == ENOENT) {
    if (const std::string_view trimmed = WithoutWindowsMarks(name.text, name.first); !trimmed.empty()) {
      path.assign(trimmed);
      out = check(path);
    }
  }
  if (refused != Refusal::None) return Refused(std::move(path), refused);
  const bool folder = FolderLooked(out, target);
  return Finish(std::move(path), out, rules, folder, runWriting);
}

namespace {

// Where the lines go, and what they said so far.
struct Say {
  bool json = false;
  bool quiet = false;
  bool filesOnly = false;  // -l: the names of the files changed, or to be changed, alone
  bool nul = false;        // with -l: each name ends with a NUL byte
  bool stdoutTerminal = false;
  bool stderrTerminal = false;
  Progress* progress = nullptr;  // --progress
  bool trouble = false;
  bool needsRepair = false;
  WrittenLines written;  // the lines of the file being written, built before its first write
  LogHook* log = nullptr;  // --log
  std::string logName;
  int Status() const { return trouble ? 2 : needsRepair ? 1 : 0; }
  LineStyle Style() const { return {json, stdoutTerminal, stderrTerminal, filesOnly, nul}; }
};

// The line of a file written since its first write, from the lines built
// before it: nothing is allocated. False where the line could not be written.
bool SayWritten(Say& say, const FileReport& report) {
  const bool fixed = report.verdict == Verdict::Fixed;
  const std::string_view line = fixed ? say.written.Fixed() : say.written.Failed(report.error);
  if (!fixed && !say.json) {
    SayOnStderr(line);
    return true;
  }
  if (WriteWhole(STDOUT_FILENO, line)) return true;
  if (errno != EPIPE) SayOnStderr(say.written.Lost(errno, fixed));
  return false;
}

// Where the outcome line of the file just said could not be appended to
// the log: a trouble line after the file's own. Always true.
bool SayLogTrouble(Say& say) {
  if (!say.log || !say.log->TakeOutcomeFailure()) return true;
  say.trouble = true;
  SayOnStderr("wavlen: " + say.logName + ": " + SystemMessage(say.log->lastError()) + "\n");
  return true;
}

// Says what came of a file: its line on standard output, or on standard error
// for a file in trouble (in text mode). False where the line could not be
// written: the run then ends at once, with status 2, so that no file is
// changed without its line.
bool SayReportLine(Say& say, const FileReport& report) {
  say.trouble |= IsTrouble(report.verdict);
  say.needsRepair |= report.verdict == Verdict::NeedsRepair;
  if (report.prepared) {
    if (say.progress) say.progress->BeforeStdout();
    return SayWritten(say, report);
  }
  if (say.quiet && report.verdict == Verdict::Correct) return true;
  if (!say.json && IsTrouble(report.verdict)) {
    SayOnStderr(TextLine(report, say.stderrTerminal ? Shown(report.path) : report.path));
    return SayLogTrouble(say);
  }
  if (say.filesOnly && report.verdict == Verdict::Correct) return true;
  const std::string shown = say.stdoutTerminal && !say.nul ? Shown(report.path) : report.path;
  const std::string line = say.json ? JsonLine(report) : say.filesOnly ? NameLine(shown, say.nul) : TextLine(report, shown);
  if (say.progress) say.progress->BeforeStdout();
  if (WriteWhole(STDOUT_FILENO, line)) return SayLogTrouble(say);
  if (errno != EPIPE) SayOnStderr("wavlen: write error: " + SystemMessage(errno) + "\n");
  return false;
}

// SayReportLine, counted for --progress, whose status line is then brought up to date.
bool SayReport(Say& say, const FileReport& report) {
  if (!say.progress) return SayReportLine(say, report);
  say.progress->Count(report.verdict);
  const bool said = SayReportLine(say, report);
  // A file written shows it once its line is out and its stop signals let go.
  if (said && !report.held) say.progress->Show();
  return said;
}

// The main thread's shell: the span from a file's first write to its line is
// where a test build fails every allocation.
class MainShell final : public DiskShell {
 public:
  void BeforeFirstWrite() override {
    DiskShell::BeforeFirstWrite();
    hooks::WriteWindow(true);
  }
  void AfterLine() override {
    hooks::WriteWindow(false);
    DiskShell::AfterLine();
  }
};

// Checks a name on the main thread and says what came of it, the lines of a
// file to be written built before its first write. Where memory runs out
// before that write, the file has not been touched: its trouble line says so,
// and the run goes on. False where a line could not be written.
bool CheckAndSay(MainShell& shell, const RunRules& rules, const NameStream::Name& name, bool fromList, Say& say,
                 std::int64_t earlierReadWait = -1) {
  try {
    shell.CountEarlierReadWait(earlierReadWait);
    const FileReport report = CheckName(shell, rules, name, fromList, [&say](const FileReport& fixed) {
      hooks::PreparingLines();
      say.written.Prepare(say.Style(), fixed);
    });
    shell.CountEarlierReadWait(-1);
    if (!SayReport(say, report)) return false;
    if (!report.held) return SayLogTrouble(say);
    shell.AfterLine();
    if (say.progress) say.progress->Show();
    return SayLogTrouble(say);
  } catch (const std::bad_alloc&) {
    shell.CountEarlierReadWait(-1);
    say.trouble = true;
    return SayOutOfMemory(say.Style(), name.text);
  }
}

// Says a worker's report; where memory runs out for its line, the file (which
// no worker writes) gets the line of a file whose check ran out of memory.
bool SayOrOutOfMemory(Say& say, const FileReport& report) {
  try {
    return SayReport(say, report);
  } catch (const std::bad_alloc&) {
    say.trouble = true;
    return SayOutOfMemory(say.Style(), report.path);
  }
}

// What holds for the whole run is found out before the first file (and before
// any thread starts, as workers only read it). A run that may write files it
// does not own keeps to the root rules for names from a list; where the kernel
// lets users hard-link files they may not write, such a run writes none of
// them, since no look can tell a planted link from the file itself.
struct Setup {
  RunRules rules;
  Fd list;
  Fd folder;
};

std::optional<int> Prepare(const Options& o, bool stderrTerminal, Setup& setup) {
  PrepareFileAccess();
  RunRules& rules = setup.rules;
  rules.check = o.check;
  if (!o.from && !o.recursive) return std::nullopt;
  // A walk, like a list, meets names that others may have had a hand in.
  const bool overrides = OverridesPermissions();
  if (overrides && !o.check && !HardLinksProtected()) rules.listWriting = rules.walkWriting = Writing::Withheld;
  if (o.recursive && o.jobs > 1) DecideOpenat2(AT_FDCWD);
  if (!o.from) return std::nullopt;
  rules.secondLook = !o.nul;
  rules.rootRules = overrides;
  if (rules.rootRules) {
    rules.workingPath = WorkingPath();
    setup.folder = Fd{::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (!setup.folder) {
      SayOnStderr("wavlen: .: " + SystemMessage(errno) + "\n");
      return 2;
    }
    rules.workingFolder = setup.folder.get();
    if (o.jobs > 1) DecideOpenat2(rules.workingFolder);
  }
  if (*o.from != "-") {
    setup.list = Fd{::open(o.from->c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC)};
    if (!setup.list) {
      const std::string name = stderrTerminal ? Shown(*o.from) : *o.from;
      SayOnStderr("wavlen: " + name + ": " + SystemMessage(errno) + "\n");
      return 2;
    }
  }
  return std::nullopt;
}

// Whether standard output and standard error are one terminal.
bool SameTerminal() {
  struct stat out {}, err {};
  return ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1 && ::fstat(STDOUT_FILENO, &out) == 0 &&
         ::fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

// Whether a read of `fd` would return at once (names, their end, or an error).
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// With -r: where `name` is a folder, its walk begins (true). Otherwise the name
// is checked as a file; where it could be neither looked at as a file nor
// walked (a folder that cannot be read), it carries the error.
// Opens `name` as a folder to walk, as the rules for its source say.
Fd OpenFolder(const RunRules& rules, const std::string& name, bool fromList) {
  if (!fromList || !rules.rootRules) return Fd{::open(name.c_str(), kFolderFlags)};
  Beneath place = UnderRootRules(name, rules.workingPath);
  if (place.refusal != Refusal::None) {
    errno = ELOOP;  // refused: the file's own check says why
    return Fd{};
  }
  // A folder's name may end in a slash, or be the working folder itself.
  while (place.rest.size() > 1 && place.rest.back() == '/') place.rest.pop_back();
  return Fd{place.rest == "." ? ::openat(rules.workingFolder, ".", kFolderFlags)
                              : OpenBeneath(rules.workingFolder, place.rest.c_str(), kFolderFlags)};
}

bool StartWalk(const RunRules& rules, NameStream::Name& name, bool fromList, std::optional<FolderWalk>& walk,
               FolderReaders* readers) {
  if (fromList && (name.hasNul || name.tooLong)) return false;
  Fd fd = OpenFolder(rules, name.text, fromList);
  // A folder's name from Windows: looked at again without its marks.
  if (!fd && errno == ENOENT && fromList && rules.secondLook) {
    if (const std::string_view trimmed = WithoutWindowsMarks(name.text, name.first); !trimmed.empty()) {
      std::string folder(trimmed);
      if ((fd = OpenFolder(rules, folder, fromList))) {
        name.text = std::move(folder);
      } else {
        errno = ENOENT;  // the file's own check looks again
      }
    }
  }
  if (!fd) {
    // A file, a name not there, a link refused: the file's own check says so.
    if (errno != ENOTDIR && errno != ENOENT && errno != ELOOP && errno != EXDEV) name.walkError = errno;
    return false;
  }
  walk.emplace(std::make_shared<const Fd>(std::move(fd)), name.text, readers);
  return true;
}

// The names of the run, from the command line or from a list, and with -r the
// files met in the walks of the folders among them. Before a read of the list
// that would wait, `beforeWait` is called, where it is set: a run with workers
// says what it has before it waits for more names.
class Names {
 public:
  Names(const Options& o, const RunRules& rules, int argc, char** argv, int listFd)
      : fromList_(o.from.has_value()), recursive_(o.recursive), jobs_(o.jobs), rules_(rules), argc_(argc), argv_(argv),
        next_(o.firstName), listFd_(listFd),
        stream_([this](char* buf, std::size_t count) { return ReadList(buf, count); }, o.nul, kNameMost) {}
  bool fromList() const { return fromList_; }
  int listFd() const { return listFd_; }
  std::function<void()> beforeWait;

  NameStream::Got Next(NameStream::Name& name) {
    for (;;) {
      name.folder.reset();
      name.restAt = 0;
      name.walkError = 0;
      if (walk_ && NextWalked(name)) return NameStream::Got::Name;
      walk_.reset();
      const NameStream::Got got = NextGiven(name);
      if (got != NameStream::Got::Name || !recursive_) return got;
      // With workers, as many threads read the folders ahead of the walk, up to 16.
      if (jobs_ > 1 && !readers_) readers_.emplace(std::min(jobs_, 16u));
      if (!StartWalk(rules_, name, fromList_, walk_, readers_ ? &*readers_ : nullptr)) return got;
    }
  }

 private:
  NameStream::Got NextGiven(NameStream::Name& name) {
    if (fromList_) return stream_.Next(name);
    if (next_ >= argc_) return NameStream::Got::End;
    name.text.assign(argv_[next_++]);
    return NameStream::Got::Name;
  }

  bool NextWalked(NameStream::Name& name) {
    if (!walk_->Next(item_)) return false;
    std::swap(name.text, item_.path);
    name.hasNul = name.tooLong = false;
    name.restAt = item_.restAt;
    name.walkError = item_.error;
    if (item_.error == 0) name.folder = walk_->top();
    return true;
  }

  long long ReadList(char* buf, std::size_t count) {
    if (beforeWait && !Readable(listFd_)) beforeWait();
    ssize_t n;
    do {
      n = ::read(listFd_, buf, count);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  bool fromList_;
  bool recursive_;
  unsigned jobs_;
  const RunRules& rules_;
  std::optional<FolderReaders> readers_;  // before walk_: it outlives the walk
  std::optional<FolderWalk> walk_;
  WalkItem item_;
  int argc_;
  char** argv_;
  int next_;
  int listFd_;
  NameStream stream_;
};

// Where reading the list failed: its line, after those of every name before.
void SayListFailed(const Options& o, const Say& say) {
  const std::string listName = say.stderrTerminal ? Shown(*o.from) : *o.from;
  SayOnStderr("wavlen: " + listName + ": " + SystemMessage(errno) + "\n");
}

// One file at a time, on the main thread alone.
int RunSerially(const Options& o, const RunRules& rules, Names& names, Say& say, MainShell& shell) {
  NameStream::Name name;
  for (NameStream::Got got; (got = names.Next(name)) != NameStream::Got::End;) {
    if (got == NameStream::Got::Failed) {
      SayListFailed(o, say);
      say.trouble = true;
      break;
    }
    if (!CheckAndSay(shell, rules, name, names.fromList(), say)) return 2;
  }
  return say.Status();
}

// The main thread's side of a run with workers.
class Pooled {
 public:
  Pooled(const RunRules& rules, Say& say, WorkerPool& pool, MainShell& shell)
      : rules_(rules), say_(say), pool_(pool), shell_(shell) {}

  // Hands the batch being filled to the workers, once the oldest is said where
  // as many batches wait as may.
  void Submit() {
    if (pool_.Filling().count == 0) return;
    if (pool_.AtLimit()) SayOldest();
    pool_.Submit();
  }
  // Says every batch handed over.
  void SayAll() {
    Submit();
    while (pool_.Outstanding() > 0) SayOldest();
  }
  // Before a read of the list that would wait: the names so far go to the
  // workers, and their lines are said as they come until more names are there
  // (names that trickle in keep the workers busy) or every line is out (a
  // list that stays open never holds back a line).
  void SayUntilReadable(int listFd) {
    Submit();
    for (;;) {
      while (pool_.Outstanding() > 0 && pool_.OldestDone()) SayOldest();
      if (pool_.Outstanding() == 0 || pool_.WaitOldestOrReadable(listFd)) return;
    }
  }

 private:
  // Says the oldest batch's files in order. A file that a repair would write,
  // or that a worker handed back (it ran short of descriptors or memory), is
  // checked again from the start here, as one file at a time would be: the
  // look, the read, the decision, the writes and the line, the stop signals
  // held from the first write to the line. Its report stands, and the wait of
  // the worker's open counts as this open's own. A lost line ends the run at
  // once: no worker takes a further name, and nothing more is written.
  void SayOldest() {
    Batch& batch = pool_.WaitOldest();
    for (std::size_t i = 0; i < batch.count; ++i) {
      Job& job = batch.jobs[i];
      const bool said = job.report.toWrite || job.handBack
                            ? CheckAndSay(shell_, rules_, job.name, job.fromList, say_, job.readWaitNanos)
                            : SayOrOutOfMemory(say_, job.report);
      if (!said) ::_exit(2);
    }
    pool_.RetireOldest();
  }

  const RunRules& rules_;
  Say& say_;
  WorkerPool& pool_;
  MainShell& shell_;
};

// The workers' side: what a worker meets for want of descriptors or memory is
// no verdict, and the main thread does that file from the start.
void LookAt(const RunRules& lookOnly, FileShell& shell, Job& job) {
  job.report = CheckName(shell, lookOnly, job.name, job.fromList);
  job.readWaitNanos = shell.ReadWaitNanos();
  const int error = job.report.error;
  job.handBack = IsTrouble(job.report.verdict) && (error == EMFILE || error == ENFILE || error == ENOMEM);
}

// Up to `jobs` files in flight, the lines in input order. Returns nothing where
// no worker could be started, or there was no memory to start them: the run
// then takes one file at a time. Where memory runs out for one more name in
// flight, the names so far are said and the rest are taken one at a time.
std::optional<int> RunPooled(const Options& o, const RunRules& rules, Names& names, Say& say, MainShell& shell) {
  RunRules lookOnly = rules;
  lookOnly.lookOnly = true;
  std::optional<WorkerPool> pool;
  std::optional<Pooled> run;
  try {
    pool.emplace(o.jobs, [&lookOnly](FileShell& worker, Job& job) { LookAt(lookOnly, worker, job); });
    if (pool->Workers() == 0) return std::nullopt;
    run.emplace(rules, say, *pool, shell);
    names.beforeWait = [&run, &names] { run->SayUntilReadable(names.listFd()); };
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  NameStream::Name name;
  NameStream::Got got;
  while ((got = names.Next(name)) == NameStream::Got::Name) {
    try {
      pool->Add(name, names.fromList());
    } catch (const std::bad_alloc&) {
      names.beforeWait = nullptr;
      run->SayAll();
      if (!CheckAndSay(shell, rules, name, names.fromList(), say)) return 2;
      return RunSerially(o, rules, names, say, shell);
    }
    if (pool->Full()) run->Submit();
  }
  const int error = errno;
  names.beforeWait = nullptr;
  run->SayAll();
  if (got == NameStream::Got::Failed) {
    errno = error;
    SayListFailed(o, say);
    say.trouble = true;
  }
  return say.Status();
}

// --undo: one entry at a time, on the main thread alone, whatever -j says.
int RunUndo(const Options& o, std::span<char* const> names, Say& say, int writtenLog) {
  DiskShell shell;
  shell.SetWriteHook(say.log);
  const UndoRules rules{o.undo->c_str(), names, o.check, OverridesPermissions(), say.log, writtenLog};
  const bool said = Undo(shell, rules, [&](const UndoReport& r) {
    say.trouble |= IsTrouble(r.verdict);
    say.needsRepair |= r.verdict == UndoVerdict::WouldRestore;
    bool written = true;
    const bool terminal = IsTrouble(r.verdict) ? say.stderrTerminal : say.stdoutTerminal;
    const std::string name = terminal ? Shown(r.path) : r.path;
    if (!say.json && IsTrouble(r.verdict)) {
      SayOnStderr(UndoTextLine(r, name));
    } else if (!say.quiet || r.verdict != UndoVerdict::Already) {
      written = WriteWhole(STDOUT_FILENO, say.json ? UndoJsonLine(r) : UndoTextLine(r, name));
      if (!written && errno != EPIPE) {
        // A file put back is named, as a file fixed is.
        const std::string shown = say.stderrTerminal ? Shown(r.path) : r.path;
        const std::string lost = r.verdict == UndoVerdict::Restored
                                     ? shown + ": restored, but its line could not be written: "
                                     : std::string("write error: ");
        SayOnStderr("wavlen: " + lost + SystemMessage(errno) + "\n");
      }
    }
    if (!written) return false;
    SayLogTrouble(say);
    if (r.held) shell.AfterLine();
    return true;
  });
  return said ? say.Status() : 2;
}

}  // namespace

namespace {

int RunOrThrow(int argc, char** argv) {
  Options o;
  if (const std::optional<int> status = Parse(argc, argv, o)) return *status;
  if (!StandardOutputTakesLines()) {
    SayOnStderr("wavlen: write error: " + SystemMessage(EBADF) + "\n");
    return 2;
  }
  Say say;
  say.json = o.json;
  say.quiet = o.quiet;
  say.filesOnly = o.filesOnly;
  say.nul = o.nul;
  say.stdoutTerminal = !o.json && ::isatty(STDOUT_FILENO) == 1;
  say.stderrTerminal = !o.json && ::isatty(STDERR_FILENO) == 1;
  Setup setup;
  if (const std::optional<int> status = Prepare(o, say.stderrTerminal, setup)) return *status;
  // --check writes nothing, so it logs nothing.
  ChangeLog log;
  LogHook hook(log, kAgent);
  if (o.log && !o.check) {
    say.logName = say.stderrTerminal ? Shown(*o.log) : *o.log;
    if (const std::string trouble = log.Open(o.log->c_str()); !trouble.empty()) {
      return UsageError(say.logName + ": " + trouble);
    }
    say.log = &hook;
    setup.rules.writeHook = &hook;
  }
  if (o.undo) return RunUndo(o, std::span<char* const>(argv + o.firstName, argv + argc), say, log.fd());
  // Stop signals act at once (see stop_signals.h), but from just before a
  // file's first write until its line is out, where the shell holds them.
  Names names(o, setup.rules, argc, argv, setup.list ? setup.list.get() : STDIN_FILENO);
  MainShell shell;
  shell.SetWriteHook(setup.rules.writeHook);
  std::optional<Progress> progress;
  if (o.progress) say.progress = &progress.emplace(::isatty(STDERR_FILENO) == 1, SameTerminal());
  std::optional<int> status;
  if (o.jobs > 1) status = RunPooled(o, setup.rules, names, say, shell);
  if (!status) status = RunSerially(o, setup.rules, names, say, shell);
  if (progress) progress->Finish();
  return *status;
}

}  // namespace

// No exception ends the process: what gets here (memory ran out outside any
// file, say for the names) ends the run with status 2 and a line that says why.
int Run(int argc, char** argv) {
  try {
    return RunOrThrow(argc, argv);
  } catch (const std::bad_alloc&) {
    SayOnStderr("wavlen: Cannot allocate memory\n");
  } catch (const std::exception& e) {
    SayOnStderr("wavlen: ");
    SayOnStderr(e.what());
    SayOnStderr("\n");
  } catch (...) {
    SayOnStderr("wavlen: unexpected error\n");
  }
  return 2;
}

}  // namespace wavlen

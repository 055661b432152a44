#include "wavlen_cli.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "batch_folders.h"
#include "file_access.h"
#include "report.h"
#include "stop_signals.h"
#include "terminal_text.h"

#ifndef WAVLEN_VERSION
#error "WAVLEN_VERSION must be defined by the build"
#endif

namespace wavlen {

namespace {

constexpr std::string_view kHelp =
    "Usage: wavlen [OPTION]... FILE...\n"
    "  or:  wavlen [OPTION]... --from=LIST\n"
    "Check the sizes in the headers of WAVE files, and repair those that disagree\n"
    "with the bytes that follow.\n"
    "\n"
    "  -n, --check     change nothing: say what a repair would write\n"
    "      --from=LIST read the names from LIST, one a line (LIST '-': standard input)\n"
    "  -z, --null      names in LIST end with a NUL byte\n"
    "      --json      one JSON object a line in place of each text line\n"
    "  -q, --quiet     say nothing of correct files\n"
    "      --help      show this help and exit\n"
    "      --version   show the name and version and exit\n"
    "\n"
    "Each file checked gets one line on standard output: 'NAME: correct',\n"
    "'NAME: fixed: CHANGES' or, with --check, 'NAME: needs repair: CHANGES'.\n"
    "A file in trouble gets 'wavlen: NAME: MESSAGE' on standard error instead.\n"
    "\n"
    "Exit status: 0 if every file is correct or was fixed, 1 if with --check a file\n"
    "needs a repair, 2 if there was trouble.\n";

constexpr int kJson = 1000;
constexpr int kHelpOption = 1001;
constexpr int kVersion = 1002;
constexpr int kFrom = 1003;
// The long forms of the short options have values of their own, so that an
// error names the form that was given.
constexpr int kCheck = 1004;
constexpr int kNull = 1005;
constexpr int kQuiet = 1006;

// The most bytes kept of a name from a list: no path this long can be opened.
constexpr std::size_t kNameMost = PATH_MAX;

struct Options {
  bool check = false;
  bool nul = false;
  bool json = false;
  bool quiet = false;
  std::optional<std::string> from;
  int firstName = 0;  // in argv, after the options
};

// Standard error lines never end the run nor change its status: a failure there is let be.
void SayOnStderr(std::string_view line) { WriteWhole(STDERR_FILENO, line); }

int UsageError(const std::string& what) {
  SayOnStderr("wavlen: " + what + "\nTry 'wavlen --help' for more information.\n");
  return 2;
}

// Parses the options, permuting as GNU does. Returns a status where the run ends here.
std::optional<int> Parse(int argc, char** argv, Options& o) {
  static const option kLong[] = {
      {"check", no_argument, nullptr, kCheck}, {"from", required_argument, nullptr, kFrom},
      {"null", no_argument, nullptr, kNull},   {"json", no_argument, nullptr, kJson},
      {"quiet", no_argument, nullptr, kQuiet}, {"help", no_argument, nullptr, kHelpOption},
      {"version", no_argument, nullptr, kVersion}, {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // the messages are the program's own, named "wavlen" whatever argv[0] is
  optind = 0;
  for (;;) {
    const int c = ::getopt_long(argc, argv, ":nzq", kLong, nullptr);
    if (c == -1) break;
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
      case kFrom:
        if (o.from) return UsageError("--from given twice");
        o.from = optarg;
        break;
      case kHelpOption:
        return WriteWhole(STDOUT_FILENO, kHelp) ? 0 : 2;
      case kVersion:
        return WriteWhole(STDOUT_FILENO, "wavlen " WAVLEN_VERSION "\n") ? 0 : 2;
      case ':':  // only --from takes an argument
        return UsageError("option '--from' requires an argument");
      default:  // '?': a short option is named by its letter, a long one as it was given
        if (optopt > 0 && optopt < 256) {
          return UsageError(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
        }
        if (optopt != 0) {  // a long option without an argument, given one
          const std::string_view given = argv[optind - 1];
          return UsageError("option '" + std::string(given.substr(0, given.find('='))) + "' doesn't allow an argument");
        }
        return UsageError(std::string("unrecognized option '") + argv[optind - 1] + "'");
    }
  }
  o.firstName = optind;
  const bool names = optind < argc;
  if (o.from && names) return UsageError("FILE names cannot be given with --from");
  if (!o.from && !names) return UsageError("no FILE given, and no --from=LIST");
  if (o.nul && !o.from) return UsageError("-z needs --from=LIST");
  return std::nullopt;
}

// Where standard output is closed, open only for reading, or O_PATH, no line
// could be written: nothing is opened.
bool StdoutWritable() {
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0 || (flags & O_PATH) != 0) return false;
  return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR;
}

// Whether a relative name from a list would leave the working folder: absolute,
// or with a `..` component.
bool LeavesFolder(std::string_view name) {
  if (name.starts_with('/')) return true;
  while (!name.empty()) {
    const std::size_t slash = std::min(name.find('/'), name.size());
    if (name.substr(0, slash) == "..") return true;
    name.remove_prefix(std::min(slash + 1, name.size()));
  }
  return false;
}

// Whether a look beneath the working folder failed because the name passes
// through a link: openat2 says so (ELOOP, or EXDEV for a way out); where the path
// was walked instead, a link is no regular file (error 0) or no folder (ENOTDIR).
bool ThroughLink(int error, int folder, const std::string& name) {
  if (error == ELOOP || error == EXDEV) return true;
  if (error != 0 && error != ENOTDIR) return false;
  for (std::size_t at = name.find('/'); ; at = name.find('/', at + 1)) {
    const std::string part = name.substr(0, at);
    struct stat st {};
    if (!part.empty() && ::fstatat(folder, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return true;
    }
    if (at == std::string::npos) return false;
  }
}

}  // namespace

FileReport CheckName(FileShell& shell, const RunRules& rules, const NameStream::Name& name, bool fromList) {
  if (fromList && name.hasNul) return Refused(name.text, Refusal::InvalidName);
  if (fromList && name.tooLong) return Refused(name.text, Refusal::TooLong);
  const bool beneath = fromList && rules.rootRules;
  const Writing writing = rules.check ? Writing::Withheld : fromList ? rules.listWriting : Writing::Allowed;
  bool refused = false;
  const auto check = [&](const std::string& path) {
    refused = beneath && LeavesFolder(path);
    if (refused) return Outcome{};
    const WaveTarget target = beneath ? WaveTarget{path.c_str(), rules.workingFolder, path.c_str()}
                                      : WaveTarget{path.c_str()};
    Outcome out = FIX_SIZE(shell, target, writing);
    refused = beneath && out.result == Result::NotFound && ThroughLink(out.error, rules.workingFolder, path);
    return out;
  };
  Outcome out = check(name.text);
  std::string path = name.text;
  // A name from Windows: not there with its carriage return and byte order
  // mark, it is looked at without them, and reported as looked at.
  if (fromList && rules.secondLook && !refused && out.result == Result::NotFound && out.error == ENOENT) {
    if (const std::string_view trimmed = WithoutWindowsMarks(name.text, name.first); !trimmed.empty()) {
      path.assign(trimmed);
      out = check(path);
    }
  }
  if (refused) return Refused(std::move(path), Refusal::RootRules);
  FileReport report = Judge(std::move(path), out, rules.check);
  report.held = out.held;
  return report;
}

int Run(int argc, char** argv) {
  Options o;
  if (const std::optional<int> status = Parse(argc, argv, o)) return *status;
  if (!StdoutWritable()) {
    SayOnStderr("wavlen: write error: " + std::string(::strerrordesc_np(EBADF)) + "\n");
    return 2;
  }
  const bool stdoutTerminal = !o.json && ::isatty(STDOUT_FILENO) == 1;
  const bool stderrTerminal = !o.json && ::isatty(STDERR_FILENO) == 1;

  // What holds for the whole run is found out before the first file. A run
  // that may write files it does not own keeps to the root rules for names
  // from a list; where the kernel lets users hard-link files they may not
  // write, such a run writes none of them, since no look can tell a planted
  // link from the file itself.
  PrepareFileAccess();
  RunRules rules;
  rules.check = o.check;
  Fd list, folder;
  if (o.from) {
    rules.secondLook = !o.nul;
    rules.rootRules = OverridesPermissions();
    if (rules.rootRules && !o.check && !HardLinksProtected()) rules.listWriting = Writing::Withheld;
    if (rules.rootRules) {
      folder = Fd{::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)};
      if (!folder) {
        SayOnStderr("wavlen: .: " + std::string(::strerrordesc_np(errno)) + "\n");
        return 2;
      }
      rules.workingFolder = folder.get();
    }
    if (*o.from != "-") {
      list = Fd{::open(o.from->c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC)};
      if (!list) {
        const std::string name = stderrTerminal ? Shown(*o.from) : *o.from;
        SayOnStderr("wavlen: " + name + ": " + ::strerrordesc_np(errno) + "\n");
        return 2;
      }
    }
  }
  const int listFd = list ? list.get() : STDIN_FILENO;

  // Stop signals act at once (see stop_signals.h), but from just before a
  // file's first write until its line is out, where the shell holds them.
  NameStream names(
      [&](char* buf, std::size_t count) -> long long {
        ssize_t n;
        do {
          n = ::read(listFd, buf, count);
        } while (n < 0 && errno == EINTR);
        return n;
      },
      o.nul, kNameMost);

  DiskShell shell;
  bool trouble = false, needsRepair = false;
  NameStream::Name name;
  int next = o.firstName;
  for (;;) {
    const bool fromList = o.from.has_value();
    if (fromList) {
      const NameStream::Got got = names.Next(name);
      if (got == NameStream::Got::End) break;
      if (got == NameStream::Got::Failed) {
        const std::string listName = stderrTerminal ? Shown(*o.from) : *o.from;
        SayOnStderr("wavlen: " + listName + ": " + ::strerrordesc_np(errno) + "\n");
        trouble = true;
        break;
      }
    } else {
      if (next >= argc) break;
      name.text.assign(argv[next++]);
    }

    const FileReport report = CheckName(shell, rules, name, fromList);
    trouble |= IsTrouble(report.verdict);
    needsRepair |= report.verdict == Verdict::NeedsRepair;
    if (o.quiet && report.verdict == Verdict::Correct) continue;
    if (!o.json && IsTrouble(report.verdict)) {
      SayOnStderr(TextLine(report, stderrTerminal ? Shown(report.path) : report.path));
    } else {
      const std::string line =
          o.json ? JsonLine(report) : TextLine(report, stdoutTerminal ? Shown(report.path) : report.path);
      // A line that cannot be written ends the run at once: no file is changed without its line.
      if (!WriteWhole(STDOUT_FILENO, line)) {
        if (errno != EPIPE) SayOnStderr("wavlen: write error: " + std::string(::strerrordesc_np(errno)) + "\n");
        return 2;
      }
    }
    if (report.held) shell.AfterLine();
  }
  return trouble ? 2 : needsRepair ? 1 : 0;
}

}  // namespace wavlen

// wavlen, run as built on real files in scratch folders: its lines, its JSON
// objects, its exit statuses and the bytes it leaves, for names from the command
// line and from lists; the same writes and the same cost per file as wavlen_32bit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace {

using support::B;
using support::Canonical;
using support::Le32;
using support::ReadFile;
using support::RunOptions;
using support::TempDir;
using support::WriteFile;

const std::string kOk = Canonical(Le32(4), "abcd", 40);
const std::string kBroken = Canonical(Le32(0), "abcd");
const std::string kFixed = Canonical(Le32(4), "abcd", 40);
const std::string kNotWave = "not a wave file at all\n";
const std::string kFixLine = "RIFF size 36 -> 40, data size 0 -> 4";
const std::string kFixJson = R"([{"field":"RIFF size","offset":4,"old":36,"new":40},)"
                             R"({"field":"data size","offset":40,"old":0,"new":4}])";

constexpr uid_t kNobody = 65534;
const std::string kRefusedAbsolute =
    "refused under the root rules: an absolute name outside the working folder (run from the folder, with names "
    "relative to it)";
const std::string kRefusedDotDot = "refused under the root rules: a '..' in a name from a list";
const std::string kRefusedLink = "refused under the root rules: a symbolic link on the way";
constexpr std::string_view kTry = "Try 'wavlen --help' for more information.\n";

support::Result Wavlen(const std::vector<std::string>& args, const RunOptions& opt = {}) { return support::Tool(args, opt); }

// The modification time of `path` in nanoseconds.
long long Mtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

// Sets the file's times a day back, so that any write moves its mtime.
void Age(const std::string& path) {
  const timeval old[2] = {{::time(nullptr) - 86400, 0}, {::time(nullptr) - 86400, 0}};
  ::lutimes(path.c_str(), old);
}

// One kind of file, and what wavlen says of it.
struct Kind {
  const char* name;
  std::string bytes;        // empty: no such file
  bool nobodyCannotWrite;   // owned by root, 0644: a run as nobody reads it but cannot write it
  std::string checkLine;    // on standard output with --check ("" for none), or on standard error with "wavlen: "
  std::string fixLine;      // the same without --check
  std::string checkJson;
  std::string fixJson;
  std::string after;        // the bytes after a run without --check
};

std::vector<Kind> Kinds(bool asNobody) {
  std::vector<Kind> kinds = {
      {"ok.wav", kOk, false, "ok.wav: correct", "ok.wav: correct",
       R"({"path":"ok.wav","verdict":"correct","writes":[]})", R"({"path":"ok.wav","verdict":"correct","writes":[]})",
       kOk},
      {"fix.wav", kBroken, false, "fix.wav: needs repair: " + kFixLine, "fix.wav: fixed: " + kFixLine,
       R"({"path":"fix.wav","verdict":"needs repair","writes":)" + kFixJson + "}",
       R"({"path":"fix.wav","verdict":"fixed","writes":)" + kFixJson + "}", kFixed},
      {"missing.wav", "", false, "wavlen: missing.wav: No such file or directory",
       "wavlen: missing.wav: No such file or directory",
       R"({"path":"missing.wav","verdict":"error","writes":[],"message":"No such file or directory"})",
       R"({"path":"missing.wav","verdict":"error","writes":[],"message":"No such file or directory"})", ""},
      {"text.wav", kNotWave, false, "wavlen: text.wav: not a WAVE file", "wavlen: text.wav: not a WAVE file",
       R"({"path":"text.wav","verdict":"not wave","writes":[],"message":"not a WAVE file"})",
       R"({"path":"text.wav","verdict":"not wave","writes":[],"message":"not a WAVE file"})", kNotWave},
  };
  if (asNobody) {
    kinds.push_back({"-ro.wav", kBroken, true, "-ro.wav: needs repair: " + kFixLine,
                     "wavlen: -ro.wav: needs repair, but cannot be opened for writing: Permission denied",
                     R"({"path":"-ro.wav","verdict":"needs repair","writes":)" + kFixJson + "}",
                     R"({"path":"-ro.wav","verdict":"error","writes":)" + kFixJson +
                         R"(,"message":"needs repair, but cannot be opened for writing: Permission denied"})",
                     kBroken});
  }
  return kinds;
}

// Every kind of file, with --check and without, in text and JSON, with -q and
// without, with the names from the command line (after --, one of them begins
// with a dash), from standard input, and from a list file with -z; one file at
// a time (-j 1) and with workers (-j 8), which say the same in the same order.
// Run as nobody where the tests run as root, so that a file can be unwritable;
// a run as nobody keeps no root rules. --check moves no mtime, and writes nothing.
TEST(Wavlen, EveryKindOfFileInEveryModeFromEverySource) {
  const bool asNobody = support::CanRunAsNobody();
  if (!asNobody) std::cerr << "not run as nobody (needs root and setpriv): the unwritable file is left out\n";
  const auto kinds = Kinds(asNobody);
  enum class Source { Args, Stdin, ListZ };
  for (const Source source : {Source::Args, Source::Stdin, Source::ListZ}) {
    for (const bool check : {true, false}) {
      for (const bool json : {false, true}) {
        for (const bool quiet : {false, true}) {
          for (const char* jobs : {"1", "8"}) {
            TempDir dir;
            std::vector<std::string> args = {std::string("-j") + jobs};
            if (check) args.push_back(quiet ? "-qn" : "--check");
            if (json) args.push_back("--json");
            if (quiet && !check) args.push_back("--quiet");
            std::string names, out, err;
            bool needsRepair = false, trouble = false;
            for (const Kind& k : kinds) {
              if (!k.bytes.empty()) {
                WriteFile(dir / k.name, k.bytes);
                Age(dir / k.name);
                if (asNobody && !k.nobodyCannotWrite) {
                  EXPECT_EQ(::chown((dir / k.name).c_str(), kNobody, kNobody), 0);
                }
              }
              names += std::string(k.name) + (source == Source::ListZ ? '\0' : '\n');
              const std::string& line = check ? k.checkLine : k.fixLine;
              const bool bad = line.starts_with("wavlen: ");
              trouble |= bad;
              needsRepair |= line.find("needs repair") != std::string::npos;
              if (quiet && line.ends_with(": correct")) continue;
              if (json) {
                out += (check ? k.checkJson : k.fixJson) + "\n";
              } else {
                (bad ? err : out) += line + "\n";
              }
            }
            RunOptions opt = RunOptions::InDir(dir.path());
            opt.asNobody = asNobody;
            if (source == Source::Args) {
              args.push_back("--");
              for (const Kind& k : kinds) args.push_back(k.name);
            } else if (source == Source::Stdin) {
              args.push_back("--from=-");
              opt.stdinText = names;
            } else {
              WriteFile(dir / "list", names);
              args.insert(args.end(), {"-z", "--from", "list"});
            }
            const std::string why = std::string(source == Source::Args ? "args" : source == Source::Stdin ? "stdin" : "-z list") +
                                    (check ? ", check" : ", repair") + (json ? ", json" : ", text") + (quiet ? ", quiet" : "") +
                                    ", -j " + jobs;
            const auto r = Wavlen(args, opt);
            EXPECT_EQ(r.out, out) << why;
            EXPECT_EQ(r.err, err) << why;
            EXPECT_EQ(r.status, trouble ? 2 : needsRepair ? 1 : 0) << why;
            for (const Kind& k : kinds) {
              if (k.bytes.empty()) continue;
              EXPECT_EQ(ReadFile(dir / k.name), check ? k.bytes : k.after) << why << ", " << k.name;
              const bool written = !check && k.after != k.bytes;
              EXPECT_EQ(Mtime(dir / k.name) > (::time(nullptr) - 3600) * 1'000'000'000LL, written) << why << ", " << k.name;
            }
          }
        }
      }
    }
  }
}

// The status as cmp and diff give it: 0 where every file is correct or was
// fixed, 1 where with --check one needs a repair, 2 on trouble, which wins.
TEST(Wavlen, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"ok.wav"}, 0},
      {{"fix.wav", "ok.wav"}, 0},
      {{"-n", "ok.wav"}, 0},
      {{"-n", "ok.wav", "fix.wav"}, 1},
      {{"-n", "fix.wav", "text.wav"}, 2},
      {{"-n", "missing.wav", "fix.wav"}, 2},
      {{"ok.wav", "missing.wav"}, 2},
      {{"-q", "ok.wav", "text.wav"}, 2},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "ok.wav", kOk);
    WriteFile(dir / "fix.wav", kBroken);
    WriteFile(dir / "text.wav", kNotWave);
    EXPECT_EQ(Wavlen(c.args, RunOptions::InDir(dir.path())).status, c.status) << testing::PrintToString(c.args);
  }
}

// A usage error is one line and the hint on standard error, status 2, and no
// file touched; --help and --version answer on standard output with status 0.
TEST(Wavlen, UsageErrorsHelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the first line, for a usage error
  };
  const Case cases[] = {
      {{}, "wavlen: no FILE given, and no --from=LIST\n"},
      {{"-n", "-q"}, "wavlen: no FILE given, and no --from=LIST\n"},
      {{"fix.wav", "--bogus"}, "wavlen: unrecognized option '--bogus'\n"},
      {{"-nx", "fix.wav"}, "wavlen: invalid option -- 'x'\n"},
      {{"--check=yes", "fix.wav"}, "wavlen: option '--check' doesn't allow an argument\n"},
      {{"fix.wav", "--from"}, "wavlen: option '--from' requires an argument\n"},
      {{"--from=list", "fix.wav"}, "wavlen: FILE names cannot be given with --from\n"},
      {{"--from=list", "--from=list"}, "wavlen: --from given twice\n"},
      {{"-z", "fix.wav"}, "wavlen: -z needs --from=LIST or -l\n"},
      {{"-l", "--json", "fix.wav"}, "wavlen: -l cannot be given with --json\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "fix.wav", kBroken);
    WriteFile(dir / "list", "fix.wav\n");
    const auto r = Wavlen(c.args, RunOptions::InDir(dir.path()));
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err + std::string(kTry)) << c.err;
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(ReadFile(dir / "fix.wav"), kBroken) << c.err;
  }
  auto r = Wavlen({"fix.wav", "--help"});
  EXPECT_TRUE(r.out.starts_with("Usage: wavlen [OPTION]... FILE...\n")) << r.out;
  EXPECT_EQ(r.status, 0);
  r = Wavlen({"--version"});
  EXPECT_EQ(r.out, "wavlen " WAVLEN_VERSION "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Options are taken after names too; `--` ends them, so that a name may begin
// with a dash; a name `-` is a file, never standard input.
TEST(Wavlen, OptionsAfterNamesAndNamesThatLookLikeOptions) {
  TempDir dir;
  WriteFile(dir / "-n", kBroken);
  WriteFile(dir / "-", kBroken);
  WriteFile(dir / "fix.wav", kBroken);
  const auto r = Wavlen({"fix.wav", "--check", "--", "-n", "-"}, RunOptions::InDir(dir.path()));
  EXPECT_EQ(r.out, "fix.wav: needs repair: " + kFixLine + "\n-n: needs repair: " + kFixLine + "\n-: needs repair: " +
                       kFixLine + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(dir / "-"), kBroken);
}

// Names stream: 2,000 of them from a pipe, every line in order.
TEST(Wavlen, TwoThousandNamesStreamed) {
  TempDir dir;
  std::string names, out;
  for (int i = 0; i < 2000; ++i) {
    const std::string name = support::NumberedName(i);
    WriteFile(dir / name, i % 3 ? kOk : kBroken);
    names += name + "\n";
    out += name + (i % 3 ? ": correct\n" : ": fixed: " + kFixLine + "\n");
  }
  const auto r = Wavlen({"--from=-"}, [&] {
    auto o = RunOptions::InDir(dir.path());
    o.stdinText = names;
    return o;
  }());
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "f1998.wav"), kFixed);
}

// A list in line mode: blank lines skipped; CR LF ends and a byte order mark
// before the first name get a second look after the first finds nothing, and
// the line names the path as looked; a NUL byte makes a name invalid. An empty
// list has nothing to do. A list that cannot be read is trouble.
TEST(Wavlen, NamesFromALineList) {
  struct Case {
    std::string list;
    std::string out, err;
    int status;
  };
  const Case cases[] = {
      {"", "", "", 0},
      {"\n\n", "", "", 0},
      {"\xEF\xBB\xBF" "fix.wav\r\n\r\nok.wav\r\n", "fix.wav: needs repair: " + kFixLine + "\nok.wav: correct\n", "", 1},
      {"both.wav\r\n", "both.wav\r: correct\n", "", 0},
      {B("ok.wav\nfix\0.wav\nok.wav"), "ok.wav: correct\nok.wav: correct\n", B("wavlen: fix\0.wav: invalid name\n"), 2},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "ok.wav", kOk);
    WriteFile(dir / "fix.wav", kBroken);
    WriteFile(dir / "both.wav\r", kOk);
    WriteFile(dir / "both.wav", kBroken);
    WriteFile(dir / "list", c.list);
    const auto r = Wavlen({"-n", "--from=list"}, RunOptions::InDir(dir.path()));
    EXPECT_EQ(r.out, c.out) << c.list;
    EXPECT_EQ(r.err, c.err) << c.list;
    EXPECT_EQ(r.status, c.status) << c.list;
  }
  TempDir dir;
  ::mkdir((dir / "folder").c_str(), 0755);
  for (const std::string list : {"none", "folder"}) {
    const auto r = Wavlen({"--from=" + list}, RunOptions::InDir(dir.path()));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "wavlen: " + list + (list == "none" ? ": No such file or directory\n" : ": Is a directory\n"));
    EXPECT_EQ(r.status, 2);
  }
}

// Standard output is checked first: closed, open only for reading, or O_PATH,
// nothing is opened and the status is 2. A line that cannot be written ends the
// run at once with status 2, and no further file is opened: a reader that has
// gone (as after `| head`) without a word, any other error with one.
TEST(Wavlen, AStandardOutputThatCannotTakeTheLines) {
  const std::string python = "/usr/bin/python3";
  struct Case {
    const char* why;
    std::vector<std::string> prefix;  // the program is started through these words
    bool readerGone = false;
    std::string stdoutPath;
    std::string err;
    bool okOpened;  // the first file is checked before its line is lost
  };
  std::vector<Case> cases = {
      {"closed", {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-"}, false, "",
       "wavlen: write error: Bad file descriptor\n", false},
      {"open for reading", {"/bin/sh", "-c", "exec \"$0\" \"$@\" 1</dev/null"}, false, "",
       "wavlen: write error: Bad file descriptor\n", false},
      {"a reader that has gone", {}, true, "", "", true},
      {"a full disk", {}, false, "/dev/full", "wavlen: write error: No space left on device\n", true},
  };
  if (::access(python.c_str(), X_OK) == 0) {
    cases.push_back({"O_PATH",
                     {python, "-c", "import os,sys; os.dup2(os.open('.', os.O_PATH), 1); os.execv(sys.argv[1], sys.argv[1:])"},
                     false, "", "wavlen: write error: Bad file descriptor\n", false});
  } else {
    std::cerr << "the O_PATH row is left out: no /usr/bin/python3\n";
  }
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "ok.wav", kOk);
    WriteFile(dir / "fix.wav", kBroken);
    auto opt = RunOptions::InDir(dir.path());
    opt.prefix = c.prefix;
    opt.stdoutReaderGone = c.readerGone;
    opt.stdoutPath = c.stdoutPath;
    // Under a wrapper (valgrind) one file at a time: a lost line ends the run
    // with _exit while the workers still hold their stacks, which a leak
    // checker would report on standard error.
    std::vector<std::string> args = {"ok.wav", "fix.wav"};
    if (!support::Wrapper().empty()) args.insert(args.begin(), "-j1");
    const auto r = Wavlen(args, opt);
    EXPECT_EQ(r.err, c.err) << c.why;
    EXPECT_EQ(r.status, 2) << c.why;
    EXPECT_EQ(ReadFile(dir / "fix.wav"), kBroken) << c.why;
  }
}

// A line on standard error never ends the run nor changes its status.
TEST(Wavlen, AStandardErrorThatFailsChangesNothing) {
  if (!support::Wrapper().empty()) GTEST_SKIP() << "the wrapper cannot start with standard error on /dev/full";
  TempDir dir;
  WriteFile(dir / "fix.wav", kBroken);
  auto opt = RunOptions::InDir(dir.path());
  opt.prefix = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/full"};
  const auto r = Wavlen({"missing.wav", "fix.wav"}, opt);
  EXPECT_EQ(r.out, "fix.wav: fixed: " + kFixLine + "\n");
  EXPECT_EQ(r.status, 2);
  opt.prefix = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&-"};
  EXPECT_EQ(Wavlen({"-n", "missing.wav", "fix.wav"}, opt).status, 2);
}

// Every byte of a name that is not valid UTF-8 is written as \udcXX, which
// Python's json and surrogateescape decode back to the byte: tested on every
// byte value, and on sequences that are nearly UTF-8.
TEST(Wavlen, JsonNamesDecodeBackToTheirBytes) {
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3 to judge the JSON";
  TempDir dir;
  std::string list;
  for (int b = 1; b < 256; ++b) {  // appended, as g++ 12 at -O3 warns falsely (-Wrestrict) of "x" + ...
    list += 'x';
    list += static_cast<char>(b);
    list += "y.wav";
    list += '\0';
  }
  for (const char* tricky : {"caf\xC3\xA9", "\xE2\x82\xAC\xF0\x9F\x8E\xB5", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                             "\xE2\x82", "\xC2\x85\xC2\xA0", "\xF0\x9F\x8E", "\x80\xBF\xFF\xFE", "\"\\\x7f"}) {
    list += "z" + std::string(tricky) + '\0';
  }
  WriteFile(dir / "list", list);
  const auto r = Wavlen({"--json", "-z", "--from=list", "-n"}, RunOptions::InDir(dir.path()));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  WriteFile(dir / "out.json", r.out);
  const auto judged = support::RunProgram(
      python,
      {"-c",
       "import json, sys\n"
       "names = open(sys.argv[1], 'rb').read().split(b'\\0')[:-1]\n"
       "lines = open(sys.argv[2], 'rb').read().decode('ascii' if False else 'utf-8').splitlines()\n"
       "assert len(lines) == len(names), (len(lines), len(names))\n"
       "for name, line in zip(names, lines):\n"
       "    o = json.loads(line)\n"
       "    back = o['path'].encode('utf-8', 'surrogateescape')\n"
       "    assert back == name, (name, line)\n"
       "    assert o['verdict'] == 'error' and o['writes'] == [] and o['message'] == 'No such file or directory', line\n"
       "print('ok', len(names))\n",
       dir / "list", dir / "out.json"});
  EXPECT_EQ(judged.out, "ok 265\n") << judged.err;
}

// On a terminal, control characters in names show as `?`, on standard output
// and on standard error; to a pipe every byte goes out as it is.
TEST(Wavlen, ControlCharactersInNamesOnATerminal) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script (bsdutils) is not installed";
  TempDir dir;
  const std::string name = "a\x1b[2K\rb\xc2\x9b" "c\xc2\xa0\x7f.wav";
  const std::string shown = "a?[2K?b?c\xc2\xa0?.wav";
  WriteFile(dir / name, kOk);
  auto opt = RunOptions::InDir(dir.path());
  opt.env = {{"NAME", name}};
  std::string command = "exec '" + std::string(WAVLEN_BINARY) + "' \"$NAME\" \"$NAME.x\"";
  // The terminal ends each line with CR LF; standard error goes to it too.
  auto r = support::RunProgram("/usr/bin/script", {"-q", "-e", "-c", command, "/dev/null"}, opt);
  EXPECT_EQ(r.out, shown + ": correct\r\nwavlen: " + shown + ".x: No such file or directory\r\n");
  r = Wavlen({name, name + ".x"}, opt);
  EXPECT_EQ(r.out, name + ": correct\n");
  EXPECT_EQ(r.err, "wavlen: " + name + ".x: No such file or directory\n");
}

// Run as root (or with CAP_DAC_OVERRIDE), names from a list keep to the root
// rules: an absolute name, one with a `..` component and one through a link are
// refused; the others are opened beneath the working folder. The same holds
// where openat2 is refused and the path is walked, and in the workers of a run
// with -j 8 as on the main thread. Names on the command line are taken as typed.
TEST(Wavlen, RootRulesForNamesFromAList) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a run as root keeps to the root rules";
  TempDir dir;
  ::mkdir((dir / "W").c_str(), 0777);
  ::mkdir((dir / "W/sub").c_str(), 0777);
  const std::string outside = dir / "outside.wav";
  const std::string list = "fix.wav\nsub/fix2.wav\n" + outside + "\n../outside.wav\nsub/../fix.wav\nlink.wav\n"
                           "L/fix2.wav\n./ok.wav\n";
  const std::string out = "fix.wav: needs repair: " + kFixLine + "\nsub/fix2.wav: needs repair: " + kFixLine +
                          "\n./ok.wav: correct\n";
  const std::string err = "wavlen: " + outside + ": " + kRefusedAbsolute + "\n"
                          "wavlen: ../outside.wav: " + kRefusedDotDot + "\n"
                          "wavlen: sub/../fix.wav: " + kRefusedDotDot + "\n"
                          "wavlen: link.wav: " + kRefusedLink + "\n"
                          "wavlen: L/fix2.wav: " + kRefusedLink + "\n";
  const auto reset = [&] {
    for (const char* name : {"W/fix.wav", "W/sub/fix2.wav", "outside.wav"}) WriteFile(dir / name, kBroken);
    WriteFile(dir / "W/ok.wav", kOk);
  };
  reset();
  ASSERT_EQ(::symlink("fix.wav", (dir / "W/link.wav").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (dir / "W/L").c_str()), 0);
  WriteFile(dir / "W/list", list);
  auto opt = RunOptions::InDir(dir / "W");
  opt.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};  // the leak checker cannot run under ptrace
  for (const bool walked : {false, true}) {
    if (walked && ::access("/usr/bin/strace", X_OK) != 0) {
      std::cerr << "the walk without openat2 is not tried: strace is not installed\n";
      continue;
    }
    for (const bool check : {true, false}) {
      for (const char* jobs : {"1", "8"}) {
        reset();
        std::vector<std::string> args = {"--from=list", "-j", jobs};
        if (check) args.push_back("-n");
        const auto r = walked ? support::RunProgram("/usr/bin/strace", [&] {
          std::vector<std::string> a = {"-qq", "-o", "/dev/null", "-e", "inject=openat2:error=ENOSYS", WAVLEN_BINARY};
          a.insert(a.end(), args.begin(), args.end());
          return a;
        }(), opt) : Wavlen(args, opt);
        std::string expected = out;
        if (!check) {
          for (std::size_t at; (at = expected.find("needs repair")) != std::string::npos;) expected.replace(at, 12, "fixed");
        }
        const std::string why =
            std::string(walked ? "walked" : "openat2") + (check ? ", check" : ", repair") + ", -j " + jobs;
        EXPECT_EQ(r.out, expected) << why;
        EXPECT_EQ(r.err, err) << why;
        EXPECT_EQ(r.status, 2) << why;
        EXPECT_EQ(ReadFile(outside), kBroken) << why;
        EXPECT_EQ(ReadFile(dir / "W/fix.wav"), check ? kBroken : kFixed) << why;
      }
    }
  }
  reset();
  const auto r = Wavlen({"-n", "link.wav", "../outside.wav"}, opt);
  EXPECT_EQ(r.out, "link.wav: needs repair: " + kFixLine + "\n../outside.wav: needs repair: " + kFixLine + "\n");
  EXPECT_EQ(r.status, 1);
}

// Where the kernel lets users hard-link files they may not write
// (fs.protected_hardlinks is not 1), a run under the root rules writes none of
// the files named in a list; with --check nothing is written anyway, and such a
// file needs a repair as usual. Names on the command line are taken as typed.
TEST(Wavlen, RootRulesWriteNothingWhereHardLinksAreNotProtected) {
  TempDir dir;
  WriteFile(dir / "zero", "0\n");
  WriteFile(dir / "list", "fix.wav\nok.wav\n");
  auto opt = RunOptions::InDir(dir.path());
  opt.prefix = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                "mount --bind zero /proc/sys/fs/protected_hardlinks && exec \"$@\"", "sh"};
  if (::geteuid() != 0 || support::RunProgram(opt.prefix.front(), {opt.prefix.begin() + 1, opt.prefix.end()}, opt).status != 0) {
    GTEST_SKIP() << "no mount namespace with bind mounts here (needs root and unshare)";
  }
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
    std::string after;
  };
  const Case cases[] = {
      {{"--from=list"}, "ok.wav: correct\n", "wavlen: fix.wav: not written: hard links are not protected\n", 2, kBroken},
      {{"--from=list", "--json"},
       R"({"path":"fix.wav","verdict":"error","writes":[],"message":"not written: hard links are not protected"})" "\n"
       R"({"path":"ok.wav","verdict":"correct","writes":[]})" "\n", "", 2, kBroken},
      {{"--from=list", "-n"}, "fix.wav: needs repair: " + kFixLine + "\nok.wav: correct\n", "", 1, kBroken},
      {{"fix.wav", "ok.wav"}, "fix.wav: fixed: " + kFixLine + "\nok.wav: correct\n", "", 0, kFixed},
      // A walk's files, like a list's names, are others' to have planted.
      {{"-r", "."}, "./ok.wav: correct\n", "wavlen: ./fix.wav: not written: hard links are not protected\n", 2, kBroken},
      {{"-r", "-n", "."}, "./fix.wav: needs repair: " + kFixLine + "\n./ok.wav: correct\n", "", 1, kBroken},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "fix.wav", kBroken);
    WriteFile(dir / "ok.wav", kOk);
    const auto r = Wavlen(c.args, opt);
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(ReadFile(dir / "fix.wav"), c.after) << c.args[0];
  }
}

// A varied set of files: every form, files from a pipe, files cut short, files
// with chunks after the audio, files that are no WAVE file, the fuzz corpus,
// and a sparse take of 5 GiB that becomes RF64.
std::map<std::string, std::string> VariedFiles() {
  using support::Chunk;
  using support::Wave;
  const std::string hundred(100, '\x11');
  std::map<std::string, std::string> files = {
      {"ok.wav", kOk},
      {"piped.wav", kBroken},
      {"all_ones.wav", Canonical(Le32(0xFFFFFFFF), hundred, 0xFFFFFFFF)},
      {"too_long.wav", Canonical(Le32(1000), hundred)},
      {"odd.wav", Wave(support::kFmt8 + "data" + Le32(0) + std::string(101, '\x22') + std::string(1, '\0') +
                       Chunk("LIST", "INFOabcd"))},
      {"list_after.wav", Canonical(Le32(0), hundred + Chunk("LIST", "INFOabcd"))},
      {"rifx.wav", "RIFX" + support::Be32(0) + "WAVE" + "fmt " + support::Be32(16) +
                       B("\x00\x01\x00\x02\x00\x00\xac\x44\x00\x02\xb1\x10\x00\x04\x00\x10") + "data" +
                       support::Be32(0) + hundred},
      {"rf64.wav", support::Rf64(0, hundred)},
      {"rf64_size32.wav", support::Rf64(0, hundred, "RF64", 0)},
      {"bw64.wav", support::Rf64(100, hundred, "BW64")},
      {"no_data.wav", Wave(support::kFmt + Chunk("LIST", "ab"))},
      {"cut.wav", Wave(support::kFmt + "data" + B("\x01\x00"))},
      {"text.wav", kNotWave},
      {"empty.wav", ""},
  };
  const std::filesystem::path corpus = std::filesystem::path(WAVLEN_SOURCE_DIR) / "fuzz/corpus/decide_fuzz";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(corpus, ec)) {
    files["corpus_" + entry.path().filename().string() + ".wav"] = ReadFile(entry.path().string());
  }
  return files;
}

// After wavlen and after wavlen_32bit on the same files, the bytes are the same
// and the mtimes have moved on the same files; after wavlen --check, none has.
TEST(Wavlen, TheSameWritesAsWavlen32bit) {
  TempDir dir;
  const auto files = VariedFiles();
  std::string list;
  for (const std::string sub : {"A", "B", "C"}) {
    ::mkdir((dir / sub).c_str(), 0777);
    for (const auto& [name, bytes] : files) {
      WriteFile(dir / (sub + "/" + name), bytes);
      Age(dir / (sub + "/" + name));
    }
    WriteFile(dir / (sub + "/long.wav"), support::Wave(support::Chunk("JUNK", std::string(28, '\0')) + support::kFmt +
                                                       "data" + Le32(0)));
    ASSERT_EQ(::truncate((dir / (sub + "/long.wav")).c_str(), 5LL << 30), 0);
    Age(dir / (sub + "/long.wav"));
  }
  for (const auto& [name, bytes] : files) list += name + "\n";
  list += "long.wav\n";
  WriteFile(dir / "list", list);
  const auto old = support::RunProgram(WAVLEN_32BIT_BINARY, {"list", "A/"}, RunOptions::InDir(dir.path()));
  ASSERT_EQ(old.status, 0) << old.out;
  const auto now = Wavlen({"--from=../list"}, RunOptions::InDir(dir / "B"));
  const auto checked = Wavlen({"--from=../list", "--check"}, RunOptions::InDir(dir / "C"));
  EXPECT_NE(now.out.find("long.wav: fixed: RF64 upgrade, "), std::string::npos) << now.out;
  const long long hourAgo = (::time(nullptr) - 3600) * 1'000'000'000LL;
  int moved = 0;
  for (const auto& [name, bytes] : files) {
    const std::string a = dir / ("A/" + name), b = dir / ("B/" + name), c = dir / ("C/" + name);
    EXPECT_EQ(ReadFile(a), ReadFile(b)) << name;
    EXPECT_EQ(Mtime(a) > hourAgo, Mtime(b) > hourAgo) << name;
    EXPECT_EQ(ReadFile(c), bytes) << name;
    EXPECT_LT(Mtime(c), hourAgo) << name;
    moved += Mtime(b) > hourAgo;
  }
  EXPECT_EQ(support::ReadAt(dir / "A/long.wav", 0, 80), support::ReadAt(dir / "B/long.wav", 0, 80));
  EXPECT_EQ(support::ReadAt(dir / "C/long.wav", 0, 4), "RIFF");
  EXPECT_LT(Mtime(dir / "C/long.wav"), hourAgo);
  EXPECT_GE(moved, 8);  // the set holds files to fix, not only correct ones
}

// The system calls of a run, counted from strace's file: all of them, and the
// opens for writing.
struct Calls {
  int all = 0;
  int writeOpens = 0;
};

Calls Count(const std::string& path) {
  std::ifstream trace(path);
  Calls c;
  for (std::string line; std::getline(trace, line);) {
    // Under -f each line begins with the thread's id.
    line.erase(0, std::min(line.find_first_not_of("0123456789 "), line.size()));
    if (line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0) continue;
    ++c.all;
    const bool open = line.rfind("open", 0) == 0;
    c.writeOpens += open && (line.find("O_WRONLY") != std::string::npos || line.find("O_RDWR") != std::string::npos);
  }
  return c;
}

// Per file, wavlen makes no more system calls than wavlen_32bit: counted as
// (calls for 512 files - calls for 1) / 511, on correct files and on files that
// need a fix, as root (beneath the folder) and as nobody. With --check no file
// is opened for writing.
TEST(Wavlen, NoMoreSystemCallsPerFileThanWavlen32bit) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  if (support::kSanitized) GTEST_SKIP() << "the sanitizers' runtime makes system calls of its own";
  for (const bool asNobody : {false, true}) {
    if (asNobody && !support::CanRunAsNobody()) {
      std::cerr << "not counted as nobody: needs root and setpriv\n";
      continue;
    }
    for (const bool broken : {false, true}) {
      TempDir dir;
      ::mkdir((dir / "W").c_str(), 0777);
      constexpr int kFiles = 512;
      std::string all;
      for (int i = 0; i < kFiles; ++i) all += support::NumberedName(i) + "\n";
      WriteFile(dir / "one.txt", "f0.wav\n");
      WriteFile(dir / "all.txt", all);
      const auto reset = [&] {
        for (int i = 0; i < kFiles; ++i) {
          const std::string path = dir / ("W/f" + std::to_string(i) + ".wav");
          WriteFile(path, broken ? kBroken : kOk);
          if (asNobody) {
            EXPECT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
          }
        }
      };
      auto opt = RunOptions::InDir(dir.path());
      opt.asNobody = asNobody;
      opt.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
      // Every thread traced: the workers of a run with -j above 1 too.
      const auto traced = [&](const std::string& program, std::vector<std::string> args, const std::string& cwd) {
        reset();
        auto o = opt;
        o.cwd = cwd;
        std::vector<std::string> words = {"-qq", "-f", "-o", dir / "trace.txt", program};
        words.insert(words.end(), args.begin(), args.end());
        const auto r = support::RunProgram("/usr/bin/strace", words, o);
        EXPECT_LE(r.status, 1) << program << r.err;
        return Count(dir / "trace.txt");
      };
      // The copy that nobody can run.
      const std::string wavlen = support::BinaryFor(opt);
      std::string old = WAVLEN_32BIT_BINARY;
      if (asNobody) {
        old = dir / "wavlen_32bit";
        std::filesystem::copy_file(WAVLEN_32BIT_BINARY, old);
        ::chmod(old.c_str(), 0755);
      }
      const std::string why = std::string(asNobody ? "as nobody" : "as root") + (broken ? ", to fix" : ", correct");
      const double oldPerFile =
          (traced(old, {"all.txt", "W/"}, dir.path()).all - traced(old, {"one.txt", "W/"}, dir.path()).all) / (kFiles - 1.0);
      // The counts are those of one file at a time.
      const double newPerFile = (traced(wavlen, {"-j", "1", "--from=../all.txt"}, dir / "W").all -
                                 traced(wavlen, {"-j", "1", "--from=../one.txt"}, dir / "W").all) / (kFiles - 1.0);
      EXPECT_LE(newPerFile, oldPerFile) << why;
      std::cerr << why << ": wavlen_32bit " << oldPerFile << " calls a file, wavlen " << newPerFile << "\n";
      for (const char* jobs : {"1", "8"}) {
        const Calls checked = traced(wavlen, {"--check", "-j", jobs, "--from=../all.txt"}, dir / "W");
        EXPECT_EQ(checked.writeOpens, 0) << why << ", -j " << jobs;
      }
      EXPECT_EQ(ReadFile(dir / "W/f7.wav"), broken ? kBroken : kOk) << why;
    }
  }
}

// A stop signal during a repair: the run ends by it once the line of the file
// being changed is out, so every file changed has its line, and a second run
// finishes the rest. Sent while the run waits to write a line to a full pipe,
// for each of the four signals; and while the run waits for names from a pipe,
// after its first line, it acts at once.
TEST(Wavlen, StopSignalsEndTheRunOnlyBetweenFiles) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    TempDir dir;
    constexpr int kFiles = 300;
    std::string names;
    for (int i = 0; i < kFiles; ++i) {
      WriteFile(dir / support::NumberedName(i), kBroken);
      names += support::NumberedName(i) + "\n";
    }
    auto opt = RunOptions::InDir(dir.path());
    opt.stdinText = names;
    opt.signal = sig;
    opt.signalWhenOutputFull = true;  // sent while the run waits to write a line, the file already changed
    const auto r = Wavlen({"--from=-"}, opt);
    const std::string why = "signal " + std::to_string(sig);
    ASSERT_TRUE(r.signalSent) << why;
    EXPECT_EQ(r.status, 128 + sig) << why;
    int lines = 0;
    for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1, ++lines) {
      EXPECT_EQ(r.out.substr(at, end - at), "f" + std::to_string(lines) + ".wav: fixed: " + kFixLine) << why;
    }
    EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << why;
    EXPECT_GE(lines, 1) << why;
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_EQ(ReadFile(dir / support::NumberedName(i)), i < lines ? kFixed : kBroken) << why << ", f" << i;
    }
    auto again = RunOptions::InDir(dir.path());
    again.stdinText = names;
    const auto second = Wavlen({"-q", "--from=-"}, again);
    EXPECT_EQ(second.status, 0) << why;
    EXPECT_EQ(static_cast<int>(std::count(second.out.begin(), second.out.end(), '\n')), kFiles - lines) << why;
    EXPECT_EQ(ReadFile(dir / ("f" + std::to_string(kFiles - 1) + ".wav")), kFixed) << why;
  }
  // Waiting for names from a pipe that stays open, the run ends by the signal.
  TempDir dir;
  WriteFile(dir / "fix.wav", kBroken);
  auto opt = RunOptions::InDir(dir.path());
  opt.stdinText = "fix.wav\n";
  opt.keepInputOpen = true;
  opt.signal = SIGTERM;
  opt.signalAfterLines = 1;
  const auto r = Wavlen({"--from=-"}, opt);
  EXPECT_EQ(r.out, "fix.wav: fixed: " + kFixLine + "\n");
  EXPECT_EQ(r.status, 128 + SIGTERM);
}

// With workers (-j 8), a stop signal sent once the Nth line is out: the files
// changed are exactly those with a line, though the workers have read ahead,
// and a second run finishes the rest. Standard output is a one-page pipe, so the
// run is at most two pages of lines (some 160) past line N when the signal
// comes, and still at work however the reader and it are scheduled.
TEST(Wavlen, AStopSignalDuringARunWithWorkers) {
  for (const std::size_t after : {std::size_t{1}, std::size_t{40}, std::size_t{200}}) {
    TempDir dir;
    constexpr int kFiles = 400;
    std::string names;
    for (int i = 0; i < kFiles; ++i) {
      WriteFile(dir / support::NumberedName(i), kBroken);
      names += support::NumberedName(i) + "\n";
    }
    auto opt = RunOptions::InDir(dir.path());
    opt.stdinText = names;
    opt.onePageOutput = true;
    opt.signal = SIGTERM;
    opt.signalAfterLines = after;
    const auto r = Wavlen({"-j", "8", "--from=-"}, opt);
    const std::string why = "after line " + std::to_string(after);
    ASSERT_TRUE(r.signalSent) << why;
    int lines = 0;
    for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1, ++lines) {
      EXPECT_EQ(r.out.substr(at, end - at), support::NumberedName(lines) + ": fixed: " + kFixLine) << why;
    }
    EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << why;
    EXPECT_GE(lines, static_cast<int>(after)) << why;
    EXPECT_LT(lines, kFiles) << why;
    EXPECT_EQ(r.status, 128 + SIGTERM) << why;
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_EQ(ReadFile(dir / support::NumberedName(i)), i < lines ? kFixed : kBroken) << why << ", f" << i;
    }
    auto again = RunOptions::InDir(dir.path());
    again.stdinText = names;
    const auto second = Wavlen({"-q", "-j", "8", "--from=-"}, again);
    EXPECT_EQ(second.status, 0) << why;
    EXPECT_EQ(static_cast<int>(std::count(second.out.begin(), second.out.end(), '\n')), kFiles - lines) << why;
    EXPECT_EQ(ReadFile(dir / support::NumberedName(kFiles - 1)), kFixed) << why;
  }
}

// A lease holder that never answers, on a file that needs a fix: a worker's
// open for reading waits the lease-break time, and the main thread, which opens
// the file again to fix it, counts that wait as its own. So the file gets the
// same line and status at -j 8 as at -j 1, after one lease-break time, and the
// file after it is fixed. The lease-break time is lowered to 2 s.
TEST(Wavlen, ALeaseHolderThatNeverAnswersWithWorkers) {
  support::LeaseBreakTime saved;
  if (::geteuid() != 0 || !saved.known() || !support::LeaseBreakTime::Set("2\n")) {
    GTEST_SKIP() << "the lease-break time cannot be lowered here (needs root and procfs)";
  }
  std::map<std::string, support::Result> runs;
  for (const char* jobs : {"1", "8"}) {
    TempDir dir;
    WriteFile(dir / "f.wav", kBroken);
    WriteFile(dir / "g.wav", kBroken);
    WriteFile(dir / "list.txt", "f.wav\ng.wav\n");
    std::optional<support::LeaseHolder> holder(std::in_place, dir / "f.wav", F_WRLCK, false);
    if (!holder->leased()) GTEST_SKIP() << "this file system or kernel gives no leases (fs.leases-enable)";
    const auto r = Wavlen({"-j", jobs, "--from=list.txt"}, RunOptions::InDir(dir.path()));
    holder.reset();
    EXPECT_EQ(ReadFile(dir / "f.wav"), kBroken) << "-j " << jobs;
    EXPECT_EQ(ReadFile(dir / "g.wav"), kFixed) << "-j " << jobs;
    runs[jobs] = r;
  }
  EXPECT_EQ(runs["1"].out, "g.wav: fixed: " + kFixLine + "\n");
  EXPECT_NE(runs["1"].err, "");
  EXPECT_EQ(runs["1"].status, 2);
  EXPECT_EQ(runs["8"].out, runs["1"].out);
  EXPECT_EQ(runs["8"].err, runs["1"].err);
  EXPECT_EQ(runs["8"].status, runs["1"].status);
}

}  // namespace

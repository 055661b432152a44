// wavlen -r, run as built on real trees: which files a walk takes, in which
// order, what it passes over and never opens, the folders it cannot read, the
// root rules for walks and for names from a list, and -l feeding --from.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "support.h"

namespace {

using support::Canonical;
using support::Le32;
using support::ReadFile;
using support::RunOptions;
using support::TempDir;
using support::WriteFile;

const std::string kOk = Canonical(Le32(4), "abcd", 40);
const std::string kBroken = Canonical(Le32(0), "abcd");
const std::string kFixed = Canonical(Le32(4), "abcd", 40);
const std::string kFixLine = "RIFF size 36 -> 40, data size 0 -> 4";

support::Result Wavlen(const std::vector<std::string>& args, const RunOptions& opt = {}) { return support::Tool(args, opt); }

std::string RealPath(const std::string& path) {
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) ? std::string(real) : path;
}

// A tree with one of everything a walk meets, and the files it takes in walk
// order (each needs a repair). Beside them: a link to a folder and one to a
// file (never followed), a FIFO named x.wav (never opened), files whose names
// are not a wave file's, a folder named like a wave file, hidden ones, and
// names with a line feed and with bytes that are not UTF-8.
std::vector<std::string> PlantTree(const std::string& top, int deep) {
  const auto dir = [&](const std::string& rel) { ::mkdir((top + "/" + rel).c_str(), 0755); };
  std::vector<std::string> taken;
  const auto file = [&](const std::string& rel, bool take) {
    WriteFile(top + "/" + rel, kBroken);
    if (take) taken.push_back(rel);
  };
  for (const char* d : {"A", "B", "B/sub", ".hidden", "Z.wav", "new\nline", "bad\xff"}) dir(d);
  file(".hidden/h.wav", true);
  file("A/a.WAV", true);
  file("A/b.Wave", true);
  file("A/c.bwf", true);
  file("A/d.RF64", true);
  file("A/e.bw64", true);
  file("A/f.txt", false);
  file("A/g.wav.bak", false);
  file("B/sub/s.wav", true);
  file("B/z.wav", true);
  file("Z.wav/in.wav", true);
  file("bad\xff/\xfe.wav", true);
  file("new\nline/x\ny.wav", true);
  file("top.wav", true);
  ::mkfifo((top + "/B/x.wav").c_str(), 0644);
  EXPECT_EQ(::symlink("../A", (top + "/B/linked").c_str()), 0);
  EXPECT_EQ(::symlink("../A/a.WAV", (top + "/B/l.wav").c_str()), 0);
  std::string rel = "deep";
  dir(rel);
  for (int i = 1; i < deep; ++i) {
    if (i == 20) file(rel + "/mid.wav", false);
    rel += "/d" + std::to_string(i % 10);
    dir(rel);
  }
  file(rel + "/bottom.wav", false);
  // In walk order: byte order of the names within each folder.
  std::vector<std::string> ordered = {".hidden/h.wav", "A/a.WAV", "A/b.Wave", "A/c.bwf", "A/d.RF64", "A/e.bw64",
                                      "B/sub/s.wav",   "B/z.wav"};
  ordered.push_back("Z.wav/in.wav");
  ordered.push_back("bad\xff/\xfe.wav");
  std::string deepRel = "deep";
  for (int i = 1; i < deep; ++i) deepRel += "/d" + std::to_string(i % 10);
  // "deep/d1/.../mid.wav" sits beside folder d0 at depth 20; 'd' < 'm'.
  std::string midRel = "deep";
  for (int i = 1; i < 20; ++i) midRel += "/d" + std::to_string(i % 10);
  ordered.push_back(deepRel + "/bottom.wav");
  if (deep > 20) ordered.push_back(midRel + "/mid.wav");
  ordered.push_back("new\nline/x\ny.wav");
  ordered.push_back("top.wav");
  return ordered;
}

std::string Lines(const std::string& prefix, const std::vector<std::string>& rels, const std::string& verdict) {
  std::string out;
  for (const auto& rel : rels) out += prefix + rel + ": " + verdict + ": " + kFixLine + "\n";
  return out;
}

// The walk's order and choice, at -j 1 and -j 8, twice each: the same lines.
TEST(Walk, ATreeOfEveryKindInWalkOrderAtEveryJobs) {
  TempDir dir;
  ::mkdir((dir / "T").c_str(), 0755);
  const std::vector<std::string> files = PlantTree(dir / "T", 40);
  const std::string expected = Lines("T/", files, "needs repair");
  for (const char* jobs : {"1", "8", "1", "8"}) {
    const auto r = Wavlen({"-r", "--check", "-j", jobs, "T"}, RunOptions::InDir(dir.path()));
    EXPECT_EQ(r.out, expected) << "-j " << jobs;
    EXPECT_EQ(r.err, "") << "-j " << jobs;
    EXPECT_EQ(r.status, 1) << "-j " << jobs;
  }
  // Where the kernel refuses openat2, the walk of components stands in for it.
  if (::access("/usr/bin/strace", X_OK) == 0) {
    auto opt = RunOptions::InDir(dir.path());
    opt.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};  // the leak checker cannot run under ptrace
    for (const char* jobs : {"1", "8"}) {
      const auto r = support::RunProgram(
          "/usr/bin/strace", {"-f", "-qq", "-o", "/dev/null", "-e", "inject=openat2:error=ENOSYS", WAVLEN_BINARY, "-r",
                              "--check", "-j", jobs, "T"}, opt);
      EXPECT_EQ(r.out, expected) << "without openat2, -j " << jobs;
      EXPECT_EQ(r.err, "") << "without openat2, -j " << jobs;
    }
  } else {
    std::cerr << "the walk without openat2 is not tried: strace is not installed\n";
  }
  // As `find` prints them: "./" before each name for ".", one slash after "T/".
  EXPECT_EQ(Wavlen({"-rn", "."}, RunOptions::InDir(dir / "T")).out, Lines("./", files, "needs repair"));
  EXPECT_EQ(Wavlen({"-rn", "T/"}, RunOptions::InDir(dir.path())).out, expected);
  // The repair writes each file taken, and nothing else.
  const auto r = Wavlen({"-r", "-j", "8", "T"}, RunOptions::InDir(dir.path()));
  EXPECT_EQ(r.out, Lines("T/", files, "fixed"));
  EXPECT_EQ(r.status, 0);
  for (const auto& rel : files) EXPECT_EQ(ReadFile(dir / ("T/" + rel)), kFixed) << rel;
  EXPECT_EQ(ReadFile(dir / "T/A/f.txt"), kBroken);
  const auto again = Wavlen({"-r", "T"}, RunOptions::InDir(dir.path()));
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(Wavlen({"-rq", "T"}, RunOptions::InDir(dir.path())).out, "");
}

// A tree whose paths grow past PATH_MAX (names of 200 bytes, 30 deep): the
// same lines at -j 1 and -j 8, with and without openat2.
TEST(Walk, PathsLongerThanANameMayBeAtEveryJobs) {
  TempDir dir;
  // Made folder by folder beneath the one above, which no path could name.
  int at = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < 30; ++i) {
    const std::string name = i == 0 ? "T" : std::string(200, 'd');
    ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0) << i;
    const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = next;
    if (i % 5 == 4) {
      const int fd = ::openat(at, "f.wav", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_EQ(::write(fd, kBroken.data(), kBroken.size()), static_cast<ssize_t>(kBroken.size()));
      ::close(fd);
    }
  }
  ::close(at);
  const auto opt = RunOptions::InDir(dir.path());
  const auto one = Wavlen({"-r", "--check", "-j", "1", "T"}, opt);
  // Where openat2 is had, the folder whose path reaches PATH_MAX is trouble;
  // valgrind knows no openat2, and the walk by components then reaches it.
  if (support::Wrapper().empty()) {
    EXPECT_EQ(one.status, 2);
  }
  EXPECT_NE(one.out.find("/f.wav: needs repair"), std::string::npos);
  const auto eight = Wavlen({"-r", "--check", "-j", "8", "T"}, opt);
  EXPECT_EQ(eight.out, one.out);
  EXPECT_EQ(eight.err, one.err);
  if (::access("/usr/bin/strace", X_OK) != 0) {
    std::cerr << "the walk without openat2 is not tried: strace is not installed\n";
    return;
  }
  auto traced = opt;
  traced.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};  // the leak checker cannot run under ptrace
  std::vector<support::Result> without;
  for (const char* jobs : {"1", "8"}) {
    without.push_back(support::RunProgram("/usr/bin/strace", {"-f", "-qq", "-o", "/dev/null", "-e",
                                                              "inject=openat2:error=ENOSYS", WAVLEN_BINARY, "-r",
                                                              "--check", "-j", jobs, "T"}, traced));
  }
  EXPECT_EQ(without[0].out, without[1].out);
  EXPECT_EQ(without[0].err, without[1].err);
}

// A walk holds at most 16 folder descriptors, however deep the tree: the
// fewest open files a run needs (RLIMIT_NOFILE) to walk a tree 40 deep is that
// of a tree 17 deep, and at most 16 more than that of a tree 1 deep.
TEST(Walk, SixteenFolderDescriptorsAtMost) {
  if (support::kSanitized || !support::Wrapper().empty()) GTEST_SKIP() << "a sanitizer or wrapper opens files of its own";
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  TempDir dir;
  const auto need = [&](int deep) {
    std::string top = "T";  // appended: g++ 12 warns falsely (-Wrestrict) of "T" + std::to_string(deep)
    top += std::to_string(deep);
    std::string rel = top;
    for (int i = 0; i < deep; ++i) {
      ::mkdir((dir / rel).c_str(), 0755);
      rel += "/d";
    }
    ::mkdir((dir / rel).c_str(), 0755);
    WriteFile(dir / (rel + "/x.wav"), kBroken);
    for (int most = 4; most < 64; ++most) {
      auto opt = RunOptions::InDir(dir.path());
      opt.prefix = {"/usr/bin/prlimit", "--nofile=" + std::to_string(most) + ":" + std::to_string(most)};
      const auto r = Wavlen({"-rn", "-j", "1", top}, opt);
      if (r.out == rel + "/x.wav: needs repair: " + kFixLine + "\n" && r.err.empty()) return most;
    }
    return -1;
  };
  const int shallow = need(1);
  const int seventeen = need(17);
  ASSERT_GT(shallow, 0);
  EXPECT_EQ(need(40), seventeen);
  EXPECT_LE(seventeen - shallow, 16);
}

// A folder without -r gets a hint; with -r, files named are taken whatever
// their names, a walk that finds nothing is status 0, and names not there are
// trouble as ever.
TEST(Walk, FoldersAndFilesNamedOnTheCommandLine) {
  TempDir dir;
  ::mkdir((dir / "empty").c_str(), 0755);
  ::mkdir((dir / "F").c_str(), 0755);
  WriteFile(dir / "F/one.wav", kBroken);
  WriteFile(dir / "notes.txt", kBroken);
  const auto opt = RunOptions::InDir(dir.path());
  auto r = Wavlen({"-n", "F"}, opt);
  EXPECT_EQ(r.err, "wavlen: F: not a regular file (use -r to walk it)\n");
  EXPECT_EQ(r.status, 2);
  r = Wavlen({"-rn", "empty"}, opt);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(r.status, 0);
  r = Wavlen({"-rn", "notes.txt", "F", "missing", "empty"}, opt);
  EXPECT_EQ(r.out, "notes.txt: needs repair: " + kFixLine + "\nF/one.wav: needs repair: " + kFixLine + "\n");
  EXPECT_EQ(r.err, "wavlen: missing: No such file or directory\n");
  EXPECT_EQ(r.status, 2);
  // A folder named in a list from Windows is walked, by its name without the marks.
  WriteFile(dir / "list", "\xEF\xBB\xBF" "F\r\nempty\r\n");
  r = Wavlen({"-rn", "--from=list"}, opt);
  EXPECT_EQ(r.out + r.err, "F/one.wav: needs repair: " + kFixLine + "\n");
  // A folder typed may be a link.
  EXPECT_EQ(::symlink("F", (dir / "LF").c_str()), 0);
  EXPECT_EQ(Wavlen({"-rn", "LF"}, opt).out, "LF/one.wav: needs repair: " + kFixLine + "\n");
}

// A folder that cannot be read is trouble, in its place in the walk, and the
// walk goes on; the same at -j 8.
TEST(Walk, AFolderThatCannotBeReadAsAnOrdinaryUser) {
  if (!support::CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to run as user nobody";
  TempDir dir;
  for (const char* d : {"T", "T/a", "T/b", "T/c"}) ::mkdir((dir / d).c_str(), 0755);
  for (const char* f : {"T/a/1.wav", "T/b/2.wav", "T/c/3.wav"}) WriteFile(dir / f, kBroken);
  ::chmod((dir / "T/b").c_str(), 0);
  for (const char* jobs : {"1", "8"}) {
    auto opt = RunOptions::InDir(dir.path());
    opt.asNobody = true;
    const auto r = Wavlen({"-rn", "-j", jobs, "T"}, opt);
    EXPECT_EQ(r.out, "T/a/1.wav: needs repair: " + kFixLine + "\nT/c/3.wav: needs repair: " + kFixLine + "\n");
    EXPECT_EQ(r.err, "wavlen: T/b: Permission denied\n");
    EXPECT_EQ(r.status, 2);
    const auto top = Wavlen({"-rn", "-j", jobs, "T/b"}, opt);
    EXPECT_EQ(top.err, "wavlen: T/b: Permission denied\n");
    EXPECT_EQ(top.status, 2);
  }
}

// -l names the files a repair changes (or would), and nothing else; with -z
// each ends with a NUL. What it prints, given to --from, repairs exactly those
// files, whatever bytes their names hold.
TEST(Walk, FilesWithChangesFeedTheRepair) {
  TempDir dir;
  ::mkdir((dir / "T").c_str(), 0755);
  const std::vector<std::string> files = PlantTree(dir / "T", 3);
  WriteFile(dir / "T/ok.wav", kOk);
  WriteFile(dir / "T/junk.wav", "no wave here");
  const auto opt = RunOptions::InDir(dir / "T");
  std::string nulNames;
  for (const auto& rel : files) nulNames += "./" + rel + '\0';
  for (const char* jobs : {"1", "8"}) {
    const auto z = Wavlen({"-r", "--check", "-l", "-z", "-j", jobs, "."}, opt);
    EXPECT_EQ(z.out, nulNames);
    EXPECT_EQ(z.err, "wavlen: ./junk.wav: not a WAVE file\n");
    EXPECT_EQ(z.status, 2);
  }
  // One a line: a name with a line feed in it spans two, as -z is there for.
  std::string lineNames;
  for (const auto& rel : files) lineNames += "./" + rel + "\n";
  const auto l = Wavlen({"-r", "--check", "--files-with-changes", "-q", "."}, opt);
  EXPECT_EQ(l.out, lineNames);
  WriteFile(dir / "todo", nulNames);
  const auto fix = Wavlen({"-z", "--from=../todo", "-l"}, opt);
  EXPECT_EQ(fix.out, nulNames);
  EXPECT_EQ(fix.status, 0);
  for (const auto& rel : files) EXPECT_EQ(ReadFile(dir / ("T/" + rel)), kFixed) << rel;
  EXPECT_EQ(Wavlen({"-r", "-l", "-z", "."}, opt).out, "");
}

// As root, a walk takes nothing through a link planted by a user who can write
// in the tree: root's files outside it are never opened or written. A folder
// from a list is walked beneath the working folder, taken by an absolute name
// where it lies beneath it, and refused, naming the cause, otherwise.
TEST(Walk, AsRootNothingOutsideTheTree) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a run as root keeps to the root rules";
  TempDir dir;
  const std::string top = RealPath(dir.path());
  for (const char* d : {"W", "W/share", "W/share/in", "secret"}) ::mkdir((top + "/" + d).c_str(), 0777);
  ::chmod((top + "/secret").c_str(), 0700);
  WriteFile(top + "/secret/root.wav", kBroken);
  WriteFile(top + "/W/share/in/a.wav", kBroken);
  EXPECT_EQ(::symlink((top + "/secret").c_str(), (top + "/W/share/planted").c_str()), 0);
  EXPECT_EQ(::symlink((top + "/secret/root.wav").c_str(), (top + "/W/share/in/planted.wav").c_str()), 0);
  EXPECT_EQ(::symlink("share", (top + "/W/L").c_str()), 0);
  const auto opt = RunOptions::InDir(top + "/W");
  for (const char* jobs : {"1", "8"}) {
    WriteFile(top + "/W/share/in/a.wav", kBroken);
    auto r = Wavlen({"-r", "-j", jobs, "share"}, opt);
    EXPECT_EQ(r.out, "share/in/a.wav: fixed: " + kFixLine + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(top + "/secret/root.wav"), kBroken);
    WriteFile(top + "/W/share/in/a.wav", kBroken);
    const std::string list = "share\n" + top + "/W/share/in\n" + top + "/secret\nshare/../../secret\nL\nshare/in/\n";
    WriteFile(top + "/W/list", list);
    r = Wavlen({"-rn", "-j", jobs, "--from=list"}, opt);
    const std::string found = "share/in/a.wav: needs repair: " + kFixLine + "\n" + top +
                              "/W/share/in/a.wav: needs repair: " + kFixLine + "\nshare/in/a.wav: needs repair: " +
                              kFixLine + "\n";
    EXPECT_EQ(r.out, found);
    EXPECT_EQ(r.err, "wavlen: " + top + "/secret: refused under the root rules: an absolute name outside the "
                     "working folder (run from the folder, with names relative to it)\n"
                     "wavlen: share/../../secret: refused under the root rules: a '..' in a name from a list\n"
                     "wavlen: L: refused under the root rules: a symbolic link on the way\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(ReadFile(top + "/secret/root.wav"), kBroken);
    if (::access("/usr/bin/strace", X_OK) == 0) {  // the same where the kernel refuses openat2
      auto traced = opt;
      traced.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
      const auto w = support::RunProgram("/usr/bin/strace", {"-f", "-qq", "-o", "/dev/null", "-e",
                                                             "inject=openat2:error=ENOSYS", WAVLEN_BINARY, "-rn", "-j",
                                                             jobs, "--from=list"}, traced);
      EXPECT_EQ(w.out, found) << "without openat2";
      EXPECT_EQ(w.err, r.err) << "without openat2";
    }
  }
}

// As root, the manual's survey: absolute names from find, beneath the folder
// the run is started from, are taken; from elsewhere, refused with the way out.
TEST(Walk, AsRootAbsoluteNamesBeneathTheWorkingFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a run as root keeps to the root rules";
  TempDir dir;
  const std::string top = RealPath(dir.path());
  ::mkdir((top + "/archive").c_str(), 0755);
  ::mkdir((top + "/archive/3").c_str(), 0755);
  WriteFile(top + "/archive/3/a.wav", kBroken);
  WriteFile(top + "/archive/b.bwf", kOk);
  const std::string list = top + "/archive/3/a.wav\n" + top + "//archive/./b.bwf\n";
  auto opt = RunOptions::WithInput(list);
  opt.cwd = top + "/archive";
  auto r = Wavlen({"--check", "--from=-"}, opt);
  EXPECT_EQ(r.out, top + "/archive/3/a.wav: needs repair: " + kFixLine + "\n" + top + "//archive/./b.bwf: correct\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  opt.cwd = top + "/archive/3";
  r = Wavlen({"--check", "--from=-"}, opt);
  EXPECT_EQ(r.out, top + "/archive/3/a.wav: needs repair: " + kFixLine + "\n");
  EXPECT_EQ(r.err, "wavlen: " + top + "//archive/./b.bwf: refused under the root rules: an absolute name outside "
                   "the working folder (run from the folder, with names relative to it)\n");
}

}  // namespace

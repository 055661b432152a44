// The program as a user meets it: a list file and a directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"

namespace {

using support::B;
using support::Canonical;
using support::Correct;
using support::Fixed;
using support::ListCount;
using support::ListMissing;
using support::NoData;
using support::NotFound;
using support::ReadFile;
using support::RunOptions;
using support::TempDir;
using support::Tool;
using support::Unwritten;
using support::WriteFile;

const std::string kOk = Canonical(B("\x04\x00\x00\x00"), "abcd");
const std::string kBroken = Canonical(B("\x00\x00\x00\x00"), "abcd");
const std::string kFixed = Canonical(B("\x04\x00\x00\x00"), "abcd", 40);  // the RIFF size too

constexpr uid_t kNobody = 65534;

void GiveToNobody(const std::string& path) {
  // Only root may; where the tests do not run as root, the rows that need it are skipped.
  if (::lchown(path.c_str(), kNobody, kNobody) != 0) return;
}

// A scratch folder holding W/ok.wav (correct), W/fix.wav (size 0), W/notag.wav
// and the empty folder W/sub/. For the rows about a batch run as root, W/ is open
// to every user (mode 0777 without the sticky bit, so the kernel's own guard of
// sticky folders stays out of the way) and holds what a user who may write there
// could leave: links owned by nobody to files of root's outside W/ (outside.wav,
// X/take.wav), a link that root made inside W/, and a link of nobody's to
// nobodys.wav, which nobody may write. L is a link to W. W/both.wav needs a
// fix, and beside it W/both.wav<CR> is correct.
struct Folder {
  TempDir dir;
  Folder() {
    ::mkdir((dir / "W").c_str(), 0777);
    ::chmod((dir / "W").c_str(), 0777);
    WriteFile(dir / "W/ok.wav", kOk);
    WriteFile(dir / "W/fix.wav", kBroken);
    WriteFile(dir / "W/notag.wav", std::string(64, 'x'));
    ::mkdir((dir / "W/sub").c_str(), 0777);
    WriteFile(dir / "outside.wav", kBroken);
    ::mkdir((dir / "X").c_str(), 0755);
    WriteFile(dir / "X/take.wav", kBroken);
    WriteFile(dir / "nobodys.wav", kBroken);
    GiveToNobody(dir / "nobodys.wav");
    for (const auto& [name, target] : {std::pair{"W/to_outside.wav", "../outside.wav"},
                                       std::pair{"W/linked", "../X"},
                                       std::pair{"W/to_nobodys.wav", "../nobodys.wav"}}) {
      EXPECT_EQ(::symlink(target, (dir / name).c_str()), 0) << name;
      GiveToNobody(dir / name);
    }
    EXPECT_EQ(::symlink("fix.wav", (dir / "W/roots_link.wav").c_str()), 0);
    EXPECT_EQ(::symlink("W", (dir / "L").c_str()), 0);
    // A name that really ends in a carriage return, beside the same name without it.
    WriteFile(dir / "W/both.wav\r", kOk);
    WriteFile(dir / "W/both.wav", kBroken);
  }
};

// Who runs the program for a row.
enum class As {
  Anyone,  // the user the tests run as
  Root,    // root only: skipped otherwise
  Nobody,  // user nobody, started by root: skipped where that cannot be done
  NobodyDacOverride,  // user nobody with CAP_DAC_OVERRIDE, which makes it keep to the root rules
};

struct BatchCase {
  const char* why;
  std::string list;  // written to list.txt; %s stands for the scratch folder's absolute path
  std::string dir;   // the second argument
  std::string out;   // %s as in `list`
  int status;
  As as = As::Anyone;
  bool nobodysFixed = false;  // nobodys.wav ends fixed; every other file outside W/ stays as it was
  std::string err = {};       // standard error
};

const std::string kNoSlashW = "wavlen_32bit: W: no trailing slash; names are joined to it as they are\n";

std::vector<BatchCase> ListCases() {
  const std::string longName(300, 'n');
  const std::string endless(5000, 'n');
  return {
      {"one name a line", "ok.wav\nfix.wav\n", "W/",
       ListCount(2) + Correct("W/ok.wav") + Fixed("W/fix.wav"), 0},
      {"no final line feed, blank lines", "\n\nok.wav\n\n\nfix.wav", "W/",
       ListCount(2) + Correct("W/ok.wav") + Fixed("W/fix.wav"), 0},
      {"CR LF line ends: where the name with its CR is not there, the one without it is", "ok.wav\r\nfix.wav\r\n",
       "W/",
       ListCount(2) + Correct("W/ok.wav") + Fixed("W/fix.wav"), 0},
      {"and a byte order mark before the first name", "\xEF\xBB\xBFok.wav\r\nfix.wav\r\n", "W/",
       ListCount(2) + Correct("W/ok.wav") + Fixed("W/fix.wav"), 0},
      {"a name that really ends in CR is found first, as it stands", "both.wav\r\n", "W/",
       ListCount(1) + Correct("W/both.wav\r"), 0},
      {"a line of CR alone is blank, not counted", "ok.wav\r\n\r\n\r\nfix.wav\r\n\r", "W/",
       ListCount(2) + Correct("W/ok.wav") + Fixed("W/fix.wav"), 0},
      {"found neither way: the line names the path as looked at second", "missing.wav\r\n", "W/",
       ListCount(1) + NotFound("W/missing.wav"), 0},
      {"a byte order mark is taken off the first name only", "ok.wav\r\n\xEF\xBB\xBF" "fix.wav\r\n", "W/",
       ListCount(2) + Correct("W/ok.wav") + NotFound("W/\xEF\xBB\xBF" "fix.wav"),
       0},
      {"a byte order mark before the first name is taken off with LF line ends too", "\xEF\xBB\xBFok.wav\nfix.wav\n",
       "W/",
       ListCount(2) + Correct("W/ok.wav") + Fixed("W/fix.wav"),
       0},
      {"with LF line ends, a byte order mark before a later name stays part of it", "ok.wav\n\xEF\xBB\xBF" "fix.wav\n",
       "W/",
       ListCount(2) + Correct("W/ok.wav") + NotFound("W/\xEF\xBB\xBF" "fix.wav"),
       0},
      {"a first name after a byte order mark, found neither way, is named as looked at second",
       "\xEF\xBB\xBFmissing.wav\n", "W/",
       ListCount(1) + NotFound("W/missing.wav"),
       0},
      {"a zero byte ends the list", B("ok.wav\n\0fix.wav\n"), "W/",
       ListCount(1) + Correct("W/ok.wav"), 0},
      {"a name listed twice is fixed, then correct", "fix.wav\nfix.wav\n", "W/",
       ListCount(2) + Fixed("W/fix.wav") + Correct("W/fix.wav"), 0},
      {"a missing file in the middle does not stop the run", "ok.wav\nmissing.wav\nfix.wav\n", "W/",
       ListCount(3) + Correct("W/ok.wav") + NotFound("W/missing.wav") + Fixed("W/fix.wav"), 0},
      {"a file without a tag right after one with a tag", "fix.wav\nnotag.wav\n", "W/",
       ListCount(2) + Fixed("W/fix.wav") + NoData(),
       0},
      {"a directory without its slash is joined as it stands, and standard error says so", "ok.wav\n", "W",
       ListCount(1) + NotFound("Wok.wav"),
       0, As::Anyone, false, kNoSlashW},
      {"an empty directory leaves the names relative to here", "W/ok.wav\n", "",
       ListCount(1) + Correct("W/ok.wav"), 0},
      {"an entry of 300 bytes is used whole", longName + "\n", "W/",
       ListCount(1) + NotFound("W/" + longName), 0},
      {"an empty list", "", "W/", ListCount(0), 1},
      {"line feeds only", "\n\n\n", "W/", ListCount(0), 1},
      {"an entry past PATH_MAX bytes is cut there, not opened, and the run goes on", endless + "\nfix.wav\n", "W/",
       ListCount(2) + NotFound("W/" + endless.substr(0, 4096)) + Fixed("W/fix.wav"), 0},
      {"the directory's text after its last slash starts the name", "ix.wav\n", "W/f",
       ListCount(1) + Fixed("W/fix.wav"),
       0, As::Anyone, false,
       "wavlen_32bit: W/f: no trailing slash; names are joined to it as they are\n"},
      {"an empty list with a directory without its slash: the line on standard error, and status 1", "", "W",
       ListCount(0), 1, As::Anyone, false, kNoSlashW},
      {"an entry's leading slash follows the directory's own", "/fix.wav\n", "W/",
       ListCount(1) + Fixed("W//fix.wav"), 0},
      {"into a folder and back out of it, within the directory", "sub/../fix.wav\n", "W/",
       ListCount(1) + Fixed("W/sub/../fix.wav"), 0},
      {"a directory argument that is a link is followed", "fix.wav\n", "L/",
       ListCount(1) + Fixed("L/fix.wav"), 0},
      {"a directory that is not there: every entry is not found", "ok.wav\nfix.wav\n", "none/",
       ListCount(2) + NotFound("none/ok.wav") + NotFound("none/fix.wav"), 0},
      {"an absolute name is taken within the directory", "/etc/fstab\n", "W/",
       ListCount(1) + NotFound("W//etc/fstab"), 0},
      {"so is the absolute name of a file outside it", "%s/outside.wav\n", "W/",
       ListCount(1) + NotFound("W/%s/outside.wav"), 0},
      {"as root, a link of nobody's to a file of root's is not followed", "to_outside.wav\nfix.wav\n", "W/",
       ListCount(2) + NotFound("W/to_outside.wav") + Fixed("W/fix.wav"), 0, As::Root},
      {"as root, a folder on the way that is a link is not followed", "linked/take.wav\n", "W/",
       ListCount(1) + NotFound("W/linked/take.wav"), 0, As::Root},
      {"as root, .. out of the directory is refused", "../outside.wav\n", "W/",
       ListCount(1) + NotFound("W/../outside.wav"), 0, As::Root},
      {"as root, .. out of the directory from a folder inside it", "sub/../../outside.wav\n", "W/",
       ListCount(1) + NotFound("W/sub/../../outside.wav"), 0, As::Root},
      // A look refused at a link is no missing name: only ENOENT asks for the second look.
      {"as root, the second look at a name from Windows follows no link either", "to_outside.wav\r\nlinked/take.wav\r\n",
       "W/",
       ListCount(2) + NotFound("W/to_outside.wav") + NotFound("W/linked/take.wav\r"), 0, As::Root},
      {"as root, a link that root made inside the directory is not followed either", "roots_link.wav\n", "W/",
       ListCount(1) + NotFound("W/roots_link.wav"), 0, As::Root},
      {"as root with an empty directory, names are taken within the current folder", "W/to_outside.wav\nW/fix.wav\n", "",
       ListCount(2) + NotFound("W/to_outside.wav") + Fixed("W/fix.wav"), 0, As::Root},
      {"as nobody, a link of nobody's to a file nobody may write is followed", "to_nobodys.wav\n", "W/",
       ListCount(1) + Fixed("W/to_nobodys.wav"), 0, As::Nobody, true},
      {"as nobody, the second look at a name from Windows follows links", "to_nobodys.wav\r\n", "W/",
       ListCount(1) + Fixed("W/to_nobodys.wav"), 0, As::Nobody, true},
      {"as nobody with CAP_DAC_OVERRIDE, the root rules: no link is followed, root's files are written",
       "to_nobodys.wav\nto_outside.wav\nfix.wav\n", "W/",
       ListCount(3) + NotFound("W/to_nobodys.wav") + NotFound("W/to_outside.wav") + Fixed("W/fix.wav"),
       0, As::NobodyDacOverride},
  };
}

// A test name from a row's words: "a name listed twice" gives "ANameListedTwice".
std::string NameOf(std::string_view why) {
  std::string name;
  bool start = true;
  for (const char ch : why) {
    if (ch == '\'') continue;  // "nobody's" gives "Nobodys"
    const bool word = std::isalnum(static_cast<unsigned char>(ch));
    if (word) name += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
    start = !word;
  }
  return name;
}

// A row of ListCases, run as it comes or, as root, also with openat2 refused as
// an old kernel or valgrind refuses it (ENOSYS) or as a seccomp filter does
// (EPERM), so that the path is walked. A run as nobody never asks openat2.
struct ListRow {
  BatchCase c;
  std::string refusal;  // empty: openat2 as it comes
};

std::vector<ListRow> ListRows() {
  std::vector<ListRow> rows;
  for (const auto& c : ListCases()) {
    const bool nobody = c.as == As::Nobody || c.as == As::NobodyDacOverride;
    for (const char* refusal : {"", "ENOSYS", "EPERM"}) {
      if (nobody && *refusal) continue;
      rows.push_back({c, refusal});
    }
  }
  return rows;
}

void PrintTo(const ListRow& row, std::ostream* os) {
  *os << row.c.why << (row.refusal.empty() ? "" : ", walked after " + row.refusal);
}

class BatchList : public ::testing::TestWithParam<ListRow> {};

TEST_P(BatchList, ShapesAndOutcomes) {
  const auto& [c, refusal] = GetParam();
  const bool root = ::geteuid() == 0;
  const bool nobody = c.as == As::Nobody || c.as == As::NobodyDacOverride;
  const bool walk = !refusal.empty();
  if (c.as == As::Root && !root) GTEST_SKIP() << "the root rules hold only for a run as root";
  if (nobody && !support::CanRunAsNobody()) GTEST_SKIP() << "a run as user nobody needs root and setpriv";
  if (walk && !root) GTEST_SKIP() << "only a run as root opens with openat2, which this row refuses";
  if (walk && !support::Wrapper().empty()) {
    GTEST_SKIP() << "a walked row runs the program under strace, not the wrapper";
  }
  if (walk && ::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const std::string fstab = ReadFile("/etc/fstab");
  Folder f;
  const std::string here = f.dir.path().string();
  WriteFile(f.dir / "list.txt", support::Line(c.list, here));
  auto opt = RunOptions::InDir(here);
  opt.asNobody = nobody;
  opt.dacOverride = c.as == As::NobodyDacOverride;
  opt.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};  // the leak checker cannot run under ptrace
  const auto r = walk ? support::RunProgram("/usr/bin/strace",
                                            {"-qq", "-o", "/dev/null", "-e", "inject=openat2:error=" + refusal,
                                             WAVLEN_BINARY, "list.txt", c.dir},
                                            opt)
                      : Tool({"list.txt", c.dir}, opt);
  EXPECT_EQ(r.out, support::Line(c.out, here));
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(ReadFile(f.dir / "W/ok.wav"), kOk);
  EXPECT_EQ(ReadFile(f.dir / "W/notag.wav"), std::string(64, 'x'));
  EXPECT_EQ(ReadFile(f.dir / "outside.wav"), kBroken);
  EXPECT_EQ(ReadFile(f.dir / "X/take.wav"), kBroken);
  EXPECT_EQ(ReadFile(f.dir / "W/both.wav"), kBroken);
  EXPECT_EQ(ReadFile(f.dir / "nobodys.wav"), c.nobodysFixed ? kFixed : kBroken);
  EXPECT_EQ(ReadFile("/etc/fstab"), fstab);
}

INSTANTIATE_TEST_SUITE_P(, BatchList, ::testing::ValuesIn(ListRows()), [](const auto& row) {
  return NameOf(row.param.c.why) + (row.param.refusal.empty() ? "" : "_WalkedAfter" + row.param.refusal);
});

TEST(Batch, ListThatCannotBeReadStopsBeforeAnyFile) {
  Folder f;
  for (const std::string list : {"nolist.txt", "W"}) {  // missing; a directory
    const auto r = Tool({list, "W/"}, RunOptions::InDir(f.dir.path()));
    EXPECT_EQ(r.out, ListMissing(list));
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(ReadFile(f.dir / "W/fix.wav"), kBroken);
}

// A list saved as UTF-16 (it begins FF FE or FE FF) holds no name a path can
// match: one line on standard error, no count line, no file opened, status 1.
// From a pipe too, and under a directory argument without its slash.
TEST(Batch, Utf16ListIsRefused) {
  struct Case {
    const char* why;
    std::string list;
    std::string dir;
    bool refused;
  };
  const Case cases[] = {
      {"UTF-16 little-endian", B("\xFF\xFE" "f\0i\0x\0.\0w\0a\0v\0\n\0"), "W/", true},
      {"UTF-16 big-endian", B("\xFE\xFF\0f\0i\0x\0.\0w\0a\0v\0\n"), "W/", true},
      {"the byte order mark alone", "\xFF\xFE", "W/", true},
      {"UTF-32 little-endian begins the same way", B("\xFF\xFE\0\0f\0\0\0"), "W/", true},
      {"no line about the directory's slash", "\xFF\xFE", "W", true},
      {"FF without FE is a name", "\xFF" "fix.wav\n", "W/", false},
      {"a UTF-8 byte order mark is no UTF-16 one", "\xEF\xBB\xBF" "ok.wav\n", "W/", false},
  };
  for (const auto& c : cases) {
    Folder f;
    WriteFile(f.dir / "list.txt", c.list);
    for (const std::string path : {"list.txt", "/dev/stdin"}) {
      auto opt = path == "list.txt" ? RunOptions::InDir(f.dir.path()) : RunOptions::WithInput(c.list);
      opt.cwd = f.dir.path();
      const auto r = Tool({path, c.dir}, opt);
      const std::string why = std::string(c.why) + ", " + path;
      if (c.refused) {
        EXPECT_EQ(r.out, "") << why;
        EXPECT_EQ(r.err, "wavlen_32bit: " + path + ": a UTF-16 text; save the list as UTF-8\n") << why;
        EXPECT_EQ(r.status, 1) << why;
      } else {
        EXPECT_EQ(r.out.rfind("Read a list containing 1 files\n", 0), 0u) << why << ": " << r.out;
        EXPECT_EQ(r.err, "") << why;
        EXPECT_EQ(r.status, 0) << why;
      }
      EXPECT_EQ(ReadFile(f.dir / "W/fix.wav"), kBroken) << why;
    }
  }
}

// Where standard error is a terminal, the control characters of the list's path
// and of the directory argument show as `?` in its lines, as on standard output.
TEST(Batch, StandardErrorLinesOnATerminal) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script (bsdutils) is not installed";
  if (!support::Wrapper().empty()) GTEST_SKIP() << "the wrapper writes its own notes on standard error";
  Folder f;
  const std::string list = "l\x1b[2Kist";
  const std::string dir = "W\x1b]0;x\x07";
  WriteFile(f.dir / list, "\xFF\xFE");
  WriteFile(f.dir / "list.txt", "ok.wav\n");
  struct Case {
    std::string list;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {list, "wavlen_32bit: l?[2Kist: a UTF-16 text; save the list as UTF-8\r\n", 1},
      {"list.txt", "wavlen_32bit: W?]0;x?: no trailing slash; names are joined to it as they are\r\n", 0},
  };
  for (const auto& c : cases) {
    auto opt = RunOptions::InDir(f.dir.path());
    opt.env = {{"ARG0", c.list}, {"ARG1", dir}};
    // Standard output goes apart, so that the terminal shows standard error alone.
    const auto r = support::RunProgram(
        "/usr/bin/script",
        {"-q", "-e", "-c", "exec '" + std::string(WAVLEN_BINARY) + "' \"$ARG0\" \"$ARG1\" >/dev/null", "/dev/null"},
        opt);
    EXPECT_EQ(r.out, c.err) << c.list;
    EXPECT_EQ(r.status, c.status) << c.list;
  }
}

// The list's own path is followed, also as root: /dev/stdin is a link.
TEST(Batch, ListFromAPipe) {
  Folder f;
  auto opt = RunOptions::WithInput("W/fix.wav\nW/ok.wav\n");
  opt.cwd = f.dir.path();
  const auto r = Tool({"/dev/stdin", ""}, opt);
  EXPECT_EQ(r.out,
            ListCount(2) + Fixed("W/fix.wav") + Correct("W/ok.wav"));
  EXPECT_EQ(ReadFile(f.dir / "W/fix.wav"), kFixed);
}

TEST(Batch, JoinedPathLongerThan255BytesIsUsedWhole) {
  Folder f;
  const std::string deep = std::string(200, 'a') + "/" + std::string(200, 'b');
  std::filesystem::create_directories(f.dir / ("W/" + deep));
  WriteFile(f.dir / ("W/" + deep + "/fix.wav"), kBroken);
  WriteFile(f.dir / "list.txt", deep + "/fix.wav\n");
  const auto r = Tool({"list.txt", "W/"}, RunOptions::InDir(f.dir.path()));
  EXPECT_EQ(r.out, ListCount(1) + Fixed("W/" + deep + "/fix.wav"));
  EXPECT_EQ(ReadFile(f.dir / ("W/" + deep + "/fix.wav")), kFixed);
}

// The first 512 names are checked; where the list holds more, one line on
// standard error says so once every file has its report, and standard output
// and the status are as they were. Blank lines after the 512th are no names.
TEST(Batch, NamesPast512AreNotedOnStandardError) {
  Folder f;
  std::string names;
  std::string out = ListCount(512);
  for (int i = 0; i < 600; ++i) {
    const std::string name = support::NumberedName(i);
    WriteFile(f.dir / ("W/" + name), kBroken);
    names += name + "\n";
    if (i < 512) out += Fixed("W/" + name);
  }
  const std::string first512 = names.substr(0, names.find("f512.wav"));
  const std::string noted = "wavlen_32bit: list.txt: only the first 512 names were read\n";
  struct Case {
    const char* why;
    std::string list;
    std::string err;
  };
  const Case cases[] = {
      {"512 names", first512, ""},
      {"512 names and blank lines", first512 + "\n\r\n\n\r", ""},
      {"512 names, then a zero byte and more", first512 + std::string(1, '\0') + "f512.wav\n", ""},
      {"513 names", first512 + "f512.wav\n", noted},
      {"513 names, the last without its line feed", first512 + "f512.wav", noted},
      {"600 names", names, noted},
      {"512 names, blank lines, then one more", first512 + "\n\r\n\r\n" + "f512.wav\n", noted},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 513; ++i) WriteFile(f.dir / ("W/f" + std::to_string(i) + ".wav"), kBroken);
    WriteFile(f.dir / "list.txt", c.list);
    const auto r = Tool({"list.txt", "W/"}, RunOptions::InDir(f.dir.path()));
    EXPECT_EQ(r.out, out) << c.why;
    EXPECT_EQ(r.err, c.err) << c.why;
    EXPECT_EQ(r.status, 0) << c.why;
    EXPECT_EQ(ReadFile(f.dir / "W/f511.wav"), kFixed) << c.why;
    EXPECT_EQ(ReadFile(f.dir / "W/f512.wav"), kBroken) << c.why;
  }
  // From a pipe, the list's path as given.
  auto opt = RunOptions::WithInput(names);
  opt.cwd = f.dir.path();
  for (int i = 0; i < 513; ++i) WriteFile(f.dir / ("W/f" + std::to_string(i) + ".wav"), kBroken);
  const auto r = Tool({"/dev/stdin", "W/"}, opt);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "wavlen_32bit: /dev/stdin: only the first 512 names were read\n");
  EXPECT_EQ(r.status, 0);
}

// Standard error's reader gone: the note past the 512th name is lost, and
// nothing else changes, the status included.
TEST(Batch, NamesPast512WithStandardErrorsReaderGone) {
  if (!support::Wrapper().empty()) GTEST_SKIP() << "the wrapper writes on standard error itself, and dies of SIGPIPE";
  Folder f;
  std::string list, out = ListCount(512);
  for (int i = 0; i < 513; ++i) {
    list += support::NumberedName(i) + "\n";
    WriteFile(f.dir / ("W/f" + std::to_string(i) + ".wav"), kBroken);
    if (i < 512) out += Fixed("W/f" + std::to_string(i) + ".wav");
  }
  WriteFile(f.dir / "list.txt", list);
  auto errGone = RunOptions::InDir(f.dir.path());
  errGone.stderrReaderGone = true;
  const auto gone = Tool({"list.txt", "W/"}, errGone);
  EXPECT_EQ(gone.out, out);
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(ReadFile(f.dir / "W/f511.wav"), kFixed);
  EXPECT_EQ(ReadFile(f.dir / "W/f512.wav"), kBroken);
}

// Two audio files given where a list and a folder belong (`wavlen_32bit *.wav`
// in a folder of two takes): the usage text and status 1, before the count line
// and before any file is opened. The list's first twelve bytes tell, however a
// pipe hands them over.
TEST(Batch, AudioFileForAListShowsUsage) {
  using support::Be32;
  using support::Chunk;
  using support::kFmt;
  using support::Le32;
  using support::Wave;
  const std::string usageStart = "\nWavlen " WAVLEN_VERSION " by Orvatek\n";
  struct Case {
    const char* why;
    std::string first;  // the first argument's bytes
    bool usage;
  };
  const Case cases[] = {
      {"a RIFF WAVE file", kBroken, true},
      {"a RIFX WAVE file", Wave(kFmt + "data" + Be32(4) + "abcd", "RIFX"), true},
      {"an RF64 file", support::Rf64(4, "abcd"), true},
      {"an AIFF file", B("FORM\x00\x00\x00\x2e" "AIFFCOMM\x00\x00\x00\x12"), true},
      {"an AIFF-C file", B("FORM\x00\x00\x00\x2e" "AIFCFVER\x00\x00\x00\x04"), true},
      {"a RIFF file of another form is a list", B("RIFF\x04\x00\x00\x00" "AVI \n"), false},
  };
  for (const auto& c : cases) {
    Folder f;
    WriteFile(f.dir / "a.wav", c.first);
    const auto r = Tool({"a.wav", "W/fix.wav"}, RunOptions::InDir(f.dir.path()));
    EXPECT_EQ(r.out.rfind(usageStart, 0) == 0, c.usage) << c.why << ": " << r.out;
    EXPECT_EQ(r.status, c.usage ? 1 : 0) << c.why;
    // The directory argument's missing slash is said only once the list is taken as one.
    EXPECT_EQ(r.err, c.usage ? "" : "wavlen_32bit: W/fix.wav: no trailing slash; names are joined to it as they are\n")
        << c.why;
    EXPECT_EQ(ReadFile(f.dir / "a.wav"), c.first) << c.why;
    EXPECT_EQ(ReadFile(f.dir / "W/fix.wav"), kBroken) << c.why;
  }
  // A list from a pipe that starts as a WAVE file, its first bytes in two pieces:
  // the second sent once the program took the first and waits for more.
  Folder f;
  auto opt = RunOptions::InDir(f.dir.path());
  opt.stdinText = "RIFF";
  opt.stdinLater = B("\044\000\000\000WAVEfmt ");
  const auto r = Tool({"/dev/stdin", "W/"}, opt);
  EXPECT_EQ(r.out.rfind(usageStart, 0), 0u) << r.out;
  EXPECT_EQ(r.status, 1);
}

// Reading stops once the 512th entry is complete, and no more than PATH_MAX bytes
// of an entry are held however far it runs: whatever the list holds, the run
// takes bounded memory.
TEST(Batch, ListIsHeldInBoundedMemory) {
  if (!support::Wrapper().empty()) GTEST_SKIP() << "the wrapper's own memory would be measured";
  const std::string mib(1 << 20, 'x');
  struct Case {
    const char* why;
    int namesBefore;  // short names before 256 MiB without a line feed
    std::string after;
    std::string out;
    std::string err;
  };
  std::string first512 = ListCount(512);
  for (int i = 0; i < 512; ++i) first512 += NotFound("W/missing" + std::to_string(i));
  const Case cases[] = {
      {"600 names, then what is never read but for the first byte past the 512th", 600, "", first512,
       "wavlen_32bit: list.txt: only the first 512 names were read\n"},
      {"an entry without end, but for a line feed after 256 MiB", 0, "\nfix.wav\n",
       ListCount(2) + NotFound("W/" + std::string(4096, 'x')) + Fixed("W/fix.wav"),
       ""},
  };
  for (const auto& c : cases) {
    Folder f;
    {
      std::ofstream list(f.dir / "list.txt", std::ios::binary);
      for (int i = 0; i < c.namesBefore; ++i) list << "missing" << i << "\n";
      for (int i = 0; i < 256; ++i) list << mib;
      list << c.after;
    }
    const auto r = Tool({"list.txt", "W/"}, RunOptions::InDir(f.dir.path()));
    EXPECT_EQ(r.out, c.out) << c.why;
    EXPECT_EQ(r.err, c.err) << c.why;
    EXPECT_EQ(r.status, 0) << c.why;
    EXPECT_LT(r.maxRssKiB, 64 * 1024) << c.why;
  }
}

// Where the kernel lets users hard-link files they may not write
// (fs.protected_hardlinks is 0, the kernel's own default), a hard link in the
// folder may lead to any file of root's, and no look tells it from the file
// itself: a batch under the root rules then checks its files and writes none.
// Shown in a mount namespace of the run's own, with a file holding 0 mounted over
// the setting; the link is made by root, as the kernel would let anyone then.
TEST(Batch, RootRulesWriteNothingWhereHardLinksAreNotProtected) {
  Folder f;
  ASSERT_EQ(::link((f.dir / "outside.wav").c_str(), (f.dir / "W/hard.wav").c_str()), 0);
  WriteFile(f.dir / "zero", "0\n");
  WriteFile(f.dir / "list.txt", "ok.wav\nfix.wav\nhard.wav\n");
  auto opt = RunOptions::InDir(f.dir.path());
  opt.prefix = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                "mount --bind zero /proc/sys/fs/protected_hardlinks && exec \"$@\"", "sh"};
  if (::geteuid() != 0 || support::RunProgram(opt.prefix.front(), {opt.prefix.begin() + 1, opt.prefix.end()}, opt).status != 0) {
    GTEST_SKIP() << "no mount namespace with bind mounts here (needs root and unshare)";
  }
  const auto r = Tool({"list.txt", "W/"}, opt);
  EXPECT_EQ(r.out,
            ListCount(3) + Correct("W/ok.wav") + Unwritten("W/fix.wav") + Unwritten("W/hard.wav"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(f.dir / "W/fix.wav"), kBroken);
  EXPECT_EQ(ReadFile(f.dir / "outside.wav"), kBroken);
}

// The system calls of a run traced by strace, one a line: the total, the reports
// (writes to standard output) and whether each report left in a write of its own
// between the looks at two files.
struct Traced {
  int calls = 0;
  int reports = 0;
  int openat2 = 0;
  int masks = 0;  // changes of the signal mask
  bool eachLineAlone = true;  // each write holds one whole line, and one write stands between two looks
};

Traced Trace(const std::string& path) {
  std::ifstream trace(path);
  Traced t;
  int writesSinceLook = -1;  // -1 before the first look
  std::string looked;         // the name of the file looked at last
  for (std::string line; std::getline(trace, line);) {
    if (line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0) continue;  // the exit, signals: no calls
    ++t.calls;
    t.openat2 += line.rfind("openat2(", 0) == 0;
    t.masks += line.rfind("rt_sigprocmask(", 0) == 0;
    // A look at the next file (the same file may be looked at twice: openat2, then the walk).
    const std::size_t name = line.find('"');
    const std::size_t wav = line.find(".wav\"", name);
    if (line.find("O_PATH") != std::string::npos && wav != std::string::npos &&
        line.compare(name, wav - name, looked) != 0) {
      if (writesSinceLook > 1 || writesSinceLook == 0) t.eachLineAlone = false;
      writesSinceLook = 0;
      looked = line.substr(name, wav - name);
    }
    if (line.rfind("write(1, ", 0) == 0) {
      ++t.reports;
      if (writesSinceLook >= 0) ++writesSinceLook;
      const std::size_t text = line.find(", \"") + 3;
      const std::size_t end = line.find("\", ", text);
      if (end == std::string::npos || line.find("\\n", text) != end - 2) t.eachLineAlone = false;
    }
  }
  return t;
}

// What one more file costs a batch, counted as (calls for 512 files - calls for 1)
// / 511: a correct file at most 7 system calls (the look, the check of what it
// is, the open for reading, one read, two closes, the report line), a file that
// needs a fix at most 13 (the open for writing, up to two writes and a close on
// top, and the signal mask set before the first write and back after the line:
// exactly two changes of the mask for a file written, none for one that is
// not), and a large file that needs a fix one read more, of its last 64 KiB,
// searched for tags or chunks after the audio (256 reads over 511 files here). What
// a run does once (read the list, set up, open the folder) counts in neither. Each report line leaves in a write of its own before the next file is
// looked at. Every other file is 1 GiB long and sparse: its audio is never read.
struct CallsCase {
  const char* why;
  bool asNobody;
  std::string inject;  // a fault for strace to inject
  bool broken;         // the files need a fix
  double most;         // calls per file at most
  bool crlf = false;   // the list has CR LF line ends: each name is looked at twice
};

void PrintTo(const CallsCase& c, std::ostream* os) { *os << c.why; }

class BatchCalls : public ::testing::TestWithParam<CallsCase> {};

TEST_P(BatchCalls, FewSystemCallsPerFileAndEveryLineWrittenAtOnce) {
  const CallsCase& c = GetParam();
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  if (support::kSanitized) GTEST_SKIP() << "the sanitizers' runtime makes system calls of its own";
  if (c.asNobody && !support::CanRunAsNobody()) GTEST_SKIP() << "a run as user nobody needs root and setpriv";
  if (!c.inject.empty() && ::geteuid() != 0) GTEST_SKIP() << "only a run as root asks openat2, which this row refuses";
  Folder f;
  constexpr int kFiles = 512;
  std::string list;
  const std::string end = c.crlf ? "\r\n" : "\n";
  for (int i = 0; i < kFiles; ++i) list += support::NumberedName(i) + end;
  WriteFile(f.dir / "one.txt", "f0.wav" + end);
  WriteFile(f.dir / "all.txt", list);
  Traced traced[2];
  for (const bool all : {false, true}) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = f.dir / ("W/f" + std::to_string(i) + ".wav");
      // Every other file is 1 GiB long, sparse.
      const bool large = i % 2;
      WriteFile(path, c.broken ? kBroken : large ? Canonical(support::Le32((1u << 30) - 44), "abcd") : kOk);
      if (large) {
        ASSERT_EQ(::truncate(path.c_str(), 1LL << 30), 0);
      }
      if (c.asNobody) GiveToNobody(path);
    }
    auto opt = RunOptions::InDir(f.dir.path());
    opt.asNobody = c.asNobody;
    opt.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};  // the leak checker cannot run under ptrace
    std::vector<std::string> args = {"-qq", "-s", "512", "-o", "trace.txt"};
    if (!c.inject.empty()) args.insert(args.end(), {"-e", "inject=" + c.inject});
    args.insert(args.end(), {support::BinaryFor(opt), all ? "all.txt" : "one.txt", "W/"});
    const auto r = support::RunProgram("/usr/bin/strace", args, opt);
    ASSERT_EQ(r.status, 0);
    traced[all] = Trace(f.dir / "trace.txt");
    EXPECT_EQ(traced[all].reports, (all ? kFiles : 1) + 1);
    EXPECT_TRUE(traced[all].eachLineAlone);
    if (!c.inject.empty()) {
      EXPECT_EQ(traced[all].openat2, 1);
    }
  }
  const double perFile = (traced[1].calls - traced[0].calls) / (kFiles - 1.0);
  EXPECT_LE(perFile, c.most);
  EXPECT_EQ(traced[1].masks - traced[0].masks, c.broken ? 2 * (kFiles - 1) : 0);
  for (int i = 0; i < kFiles; i += 2) {
    EXPECT_EQ(ReadFile(f.dir / ("W/f" + std::to_string(i) + ".wav")), c.broken ? kFixed : kOk);
  }
}

INSTANTIATE_TEST_SUITE_P(, BatchCalls, ::testing::Values(
    CallsCase{"as the tests' user (root: beneath the folder with openat2), correct", false, "", false, 7},
    CallsCase{"as the tests' user, each needs a fix", false, "", true, 13.51},
    CallsCase{"as root without openat2: the path walked, and openat2 asked once", false, "openat2:error=ENOSYS", false,
              7},
    CallsCase{"as nobody: each path followed, correct", true, "", false, 7},
    CallsCase{"as nobody, each needs a fix", true, "", true, 13.51},
    CallsCase{"a list with CR LF line ends, correct: one more look", false, "", false, 8, true},
    CallsCase{"a list with CR LF line ends, each needs a fix", false, "", true, 14.51, true}),
    [](const auto& row) { return NameOf(row.param.why); });

// openat2 counts as refused only where its first call in the run fails with
// ENOSYS or EPERM: the paths are then walked. Once it has answered, such an
// error is the file's own, and the next file is opened with openat2 again.
TEST(Batch, Openat2RefusedOnlyOnItsFirstCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a batch run as root opens beneath its folder";
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* inject;
    std::string out;
    int openat2;  // calls
  };
  const Case cases[] = {
      {"openat2:error=ENOSYS:when=1",
       ListCount(3) + Fixed("W/fix.wav") + Correct("W/ok.wav") + NotFound("W/to_outside.wav"),
       1},
      {"openat2:error=EPERM:when=2",
       ListCount(3) + Fixed("W/fix.wav") + NotFound("W/ok.wav") + NotFound("W/to_outside.wav"),
       3},
  };
  for (const auto& c : cases) {
    Folder f;
    WriteFile(f.dir / "list.txt", "fix.wav\nok.wav\nto_outside.wav\n");
    auto opt = RunOptions::InDir(f.dir.path());
    opt.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};  // the leak checker cannot run under ptrace
    const auto r = support::RunProgram(
        "/usr/bin/strace",
        {"-qq", "-o", "trace.txt", "-e", std::string("inject=") + c.inject, WAVLEN_BINARY, "list.txt", "W/"}, opt);
    EXPECT_EQ(r.out, c.out) << c.inject;
    EXPECT_EQ(Trace(f.dir / "trace.txt").openat2, c.openat2) << c.inject;
    EXPECT_EQ(ReadFile(f.dir / "outside.wav"), kBroken) << c.inject;
  }
}

}  // namespace

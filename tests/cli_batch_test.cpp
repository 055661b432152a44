// The program as a user meets it: a list file and a directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support.h"

namespace {

using support::B;
using support::Canonical;
using support::ReadFile;
using support::RunOptions;
using support::TempDir;
using support::Tool;
using support::WriteFile;

const std::string kOk = Canonical(B("\x04\x00\x00\x00"), "abcd");
const std::string kBroken = Canonical(B("\x00\x00\x00\x00"), "abcd");
const std::string kFixed = kOk;

// A scratch folder holding W/ok.wav (correct), W/fix.wav (size 0) and W/notag.wav.
struct Folder {
  TempDir dir;
  Folder() {
    ::mkdir((dir / "W").c_str(), 0777);
    WriteFile(dir / "W/ok.wav", kOk);
    WriteFile(dir / "W/fix.wav", kBroken);
    WriteFile(dir / "W/notag.wav", std::string(64, 'x'));
  }
};

struct BatchCase {
  const char* why;
  std::string list;  // written to list.txt
  std::string dir;   // the second argument
  std::string out;
  int status;
};

TEST(Batch, ListShapesAndOutcomes) {
  const std::string longName(300, 'n');
  const std::string endless(5000, 'n');
  const BatchCase cases[] = {
      {"one name a line", "ok.wav\nfix.wav\n", "W/",
       "Read a list containing 2 files\n"
       "The header in W/ok.wav appears to be correct.\n"
       "Header was fixed successfully in W/fix.wav.\n",
       0},
      {"no final line feed, blank lines", "\n\nok.wav\n\n\nfix.wav", "W/",
       "Read a list containing 2 files\n"
       "The header in W/ok.wav appears to be correct.\n"
       "Header was fixed successfully in W/fix.wav.\n",
       0},
      {"CRLF line ends keep the carriage return in the path", "ok.wav\r\nfix.wav\r\n", "W/",
       "Read a list containing 2 files\n"
       "File called W/ok.wav\r cannot be found.\n"
       "File called W/fix.wav\r cannot be found.\n",
       0},
      {"a zero byte ends the list", B("ok.wav\n\0fix.wav\n"), "W/",
       "Read a list containing 1 files\n"
       "The header in W/ok.wav appears to be correct.\n",
       0},
      {"a name listed twice is fixed, then correct", "fix.wav\nfix.wav\n", "W/",
       "Read a list containing 2 files\n"
       "Header was fixed successfully in W/fix.wav.\n"
       "The header in W/fix.wav appears to be correct.\n",
       0},
      {"a missing file in the middle does not stop the run", "ok.wav\nmissing.wav\nfix.wav\n", "W/",
       "Read a list containing 3 files\n"
       "The header in W/ok.wav appears to be correct.\n"
       "File called W/missing.wav cannot be found.\n"
       "Header was fixed successfully in W/fix.wav.\n",
       0},
      {"a file without a tag right after one with a tag", "fix.wav\nnotag.wav\n", "W/",
       "Read a list containing 2 files\n"
       "Header was fixed successfully in W/fix.wav.\n"
       "Cannot find data block in wave file!\n",
       0},
      {"a directory without its slash is joined as it stands", "ok.wav\n", "W",
       "Read a list containing 1 files\n"
       "File called Wok.wav cannot be found.\n",
       0},
      {"an empty directory leaves the names relative to here", "W/ok.wav\n", "",
       "Read a list containing 1 files\n"
       "The header in W/ok.wav appears to be correct.\n",
       0},
      {"an entry of 300 bytes is used whole", longName + "\n", "W/",
       "Read a list containing 1 files\n"
       "File called W/" + longName + " cannot be found.\n",
       0},
      {"an empty list", "", "W/", "Read a list containing 0 files\n", 1},
      {"line feeds only", "\n\n\n", "W/", "Read a list containing 0 files\n", 1},
      {"an entry past PATH_MAX bytes is cut there, not opened, and the run goes on", endless + "\nfix.wav\n", "W/",
       "Read a list containing 2 files\n"
       "File called W/" + endless.substr(0, 4096) + " cannot be found.\n"
       "Header was fixed successfully in W/fix.wav.\n",
       0},
  };
  for (const auto& c : cases) {
    Folder f;
    WriteFile(f.dir / "list.txt", c.list);
    const auto r = Tool({"list.txt", c.dir}, RunOptions::InDir(f.dir.path()));
    EXPECT_EQ(r.out, c.out) << c.why;
    EXPECT_EQ(r.err, "") << c.why;
    EXPECT_EQ(r.status, c.status) << c.why;
    EXPECT_EQ(ReadFile(f.dir / "W/ok.wav"), kOk) << c.why;
    EXPECT_EQ(ReadFile(f.dir / "W/notag.wav"), std::string(64, 'x')) << c.why;
  }
}

TEST(Batch, ListThatCannotBeReadStopsBeforeAnyFile) {
  Folder f;
  for (const std::string list : {"nolist.txt", "W"}) {  // missing; a directory
    const auto r = Tool({list, "W/"}, RunOptions::InDir(f.dir.path()));
    EXPECT_EQ(r.out, "List called " + list + " does not exist\n");
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(ReadFile(f.dir / "W/fix.wav"), kBroken);
}

TEST(Batch, ListFromAPipe) {
  Folder f;
  auto opt = RunOptions::WithInput("W/fix.wav\nW/ok.wav\n");
  opt.cwd = f.dir.path();
  const auto r = Tool({"/dev/stdin", ""}, opt);
  EXPECT_EQ(r.out,
            "Read a list containing 2 files\n"
            "Header was fixed successfully in W/fix.wav.\n"
            "The header in W/ok.wav appears to be correct.\n");
  EXPECT_EQ(ReadFile(f.dir / "W/fix.wav"), kFixed);
}

TEST(Batch, JoinedPathLongerThan255BytesIsUsedWhole) {
  Folder f;
  const std::string deep = std::string(200, 'a') + "/" + std::string(200, 'b');
  std::filesystem::create_directories(f.dir / ("W/" + deep));
  WriteFile(f.dir / ("W/" + deep + "/fix.wav"), kBroken);
  WriteFile(f.dir / "list.txt", deep + "/fix.wav\n");
  const auto r = Tool({"list.txt", "W/"}, RunOptions::InDir(f.dir.path()));
  EXPECT_EQ(r.out, "Read a list containing 1 files\nHeader was fixed successfully in W/" + deep + "/fix.wav.\n");
  EXPECT_EQ(ReadFile(f.dir / ("W/" + deep + "/fix.wav")), kFixed);
}

TEST(Batch, Only512EntriesAreTaken) {
  Folder f;
  std::string list;
  std::string out = "Read a list containing 512 files\n";
  for (int i = 0; i < 600; ++i) {
    const std::string name = "f" + std::to_string(i) + ".wav";
    WriteFile(f.dir / ("W/" + name), kBroken);
    list += name + "\n";
    if (i < 512) out += "Header was fixed successfully in W/" + name + ".\n";
  }
  WriteFile(f.dir / "list.txt", list);
  const auto r = Tool({"list.txt", "W/"}, RunOptions::InDir(f.dir.path()));
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(f.dir / "W/f511.wav"), kFixed);
  EXPECT_EQ(ReadFile(f.dir / "W/f512.wav"), kBroken);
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
  };
  std::string first512 = "Read a list containing 512 files\n";
  for (int i = 0; i < 512; ++i) first512 += "File called W/missing" + std::to_string(i) + " cannot be found.\n";
  const Case cases[] = {
      {"600 names, then what is never read", 600, "", first512},
      {"an entry without end, but for a line feed after 256 MiB", 0, "\nfix.wav\n",
       "Read a list containing 2 files\n"
       "File called W/" + std::string(4096, 'x') + " cannot be found.\n"
       "Header was fixed successfully in W/fix.wav.\n"},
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
    EXPECT_EQ(r.err, "") << c.why;
    EXPECT_EQ(r.status, 0) << c.why;
    EXPECT_LT(r.maxRssKiB, 64 * 1024) << c.why;
  }
}

// Each file costs a fixed handful of system calls, whatever its size, and its
// report line leaves in its own write, before the next file is opened. What a
// run does once (read the file size limit) happens during the first file, so the
// count starts at the second.
TEST(Batch, FewSystemCallsPerFileAndEveryLineWrittenAtOnce) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  Folder f;
  constexpr int kFiles = 20;
  std::string list;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".wav";
    // Every other file is large and sparse: the payload is never read.
    WriteFile(f.dir / ("W/" + name), kBroken);
    if (i % 2) {
      ASSERT_EQ(::truncate((f.dir / ("W/" + name)).c_str(), 1LL << 30), 0);
    }
    list += name + "\n";
  }
  WriteFile(f.dir / "list.txt", list);
  auto opt = RunOptions::InDir(f.dir.path());
  opt.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};  // the leak checker cannot run under ptrace
  const auto r =
      support::RunProgram("/usr/bin/strace", {"-qq", "-o", "trace.txt", WAVLEN_BINARY, "list.txt", "W/"}, opt);
  ASSERT_EQ(r.status, 0);

  std::ifstream trace(f.dir / "trace.txt");
  std::string line;
  int calls = 0, reports = 0;
  bool started = false;
  while (std::getline(trace, line)) {
    started = started || line.find("\"W/f1.wav\"") != std::string::npos;
    if (!started || reports == kFiles - 1) continue;  // from the second file to the last report
    ++calls;
    if (line.rfind("write(1, ", 0) == 0) ++reports;
  }
  EXPECT_EQ(reports, kFiles - 1);
  EXPECT_LE(calls, 7 * (kFiles - 1));
}

}  // namespace

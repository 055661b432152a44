// The signals that ask a run to stop (SIGTERM, SIGINT, SIGHUP, SIGQUIT): a batch
// stops only where no file is left changed without its report line, and ends by
// the signal, as it would have.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace {

using support::B;
using support::Canonical;
using support::LeaseBreakTime;
using support::LeaseHolder;
using support::Line;
using support::Fixed;
using support::ListCount;
using support::ReadFile;
using support::RunOptions;
using support::TempDir;
using support::Tool;
using support::WriteFile;

const std::string kBroken = Canonical(B("\x00\x00\x00\x00"), "abcd");
const std::string kFixed = Canonical(B("\x04\x00\x00\x00"), "abcd", 40);  // the RIFF size too
constexpr int kFiles = 512;

// A scratch folder with W/f0.wav to W/f511.wav, all needing a fix, and list.txt
// naming them.
struct Batch {
  TempDir dir;
  std::string list;
  Batch() {
    ::mkdir((dir / "W").c_str(), 0777);
    for (int i = 0; i < kFiles; ++i) list += support::NumberedName(i) + "\n";
    WriteFile(dir / "list.txt", list);
    Reset();
  }
  void Reset(const std::string& bytes = kBroken) const {
    for (int i = 0; i < kFiles; ++i) WriteFile(dir / ("W/f" + std::to_string(i) + ".wav"), bytes);
  }
  // Checks a run's output against the files: whole lines in list order, and each
  // file fixed exactly where its line says so. Returns the number of files reported.
  int Check(const support::Result& r, const std::string& why) const {
    EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << why << ": a line was cut";
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(r.out.substr(at, end - at));
    }
    if (!lines.empty()) {
      EXPECT_EQ(lines[0] + "\n", ListCount(512)) << why;
    }
    const int reported = lines.empty() ? 0 : static_cast<int>(lines.size()) - 1;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "W/f" + std::to_string(i) + ".wav";
      const bool fixed = ReadFile(dir / name) == kFixed;
      if (i < reported) {
        EXPECT_EQ(lines[static_cast<std::size_t>(i) + 1] + "\n", Fixed(name)) << why;
      }
      EXPECT_EQ(fixed, i < reported) << why << ": " << name << (fixed ? " changed without its line" : " not changed");
      if (!fixed && i >= reported) {
        EXPECT_EQ(ReadFile(dir / name), kBroken) << why << ": " << name;
      }
    }
    EXPECT_EQ(r.err, "") << why;
    return reported;
  }
};

// A stop signal after the Nth report line of a batch of 512 has been read:
// every file changed has its line, and the run ends by the signal. Standard
// output is a one-page pipe, so the program is at most a page of lines (about
// 93) ahead of what the reader took; the reader may take up to a page in the
// read that passes line N. So after line 300 the program is at most some 490
// lines in, and still at work, however the two are scheduled.
TEST(Signals, StopAfterTheNthLineOfABatch) {
  Batch b;
  const auto opt = RunOptions::InDir(b.dir.path());
  const auto whole = Tool({"list.txt", "W/"}, opt);
  ASSERT_EQ(b.Check(whole, "without a signal"), kFiles);
  ASSERT_EQ(whole.status, 0);

  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    for (const std::size_t lines : {1u, 2u, 37u, 300u}) {
      b.Reset();
      auto o = opt;
      o.onePageOutput = true;
      o.signal = sig;
      o.signalAfterLines = lines;
      const std::string why = std::string(strsignal(sig)) + " after line " + std::to_string(lines);
      const auto r = Tool({"list.txt", "W/"}, o);
      const int reported = b.Check(r, why);
      EXPECT_EQ(r.status, 128 + sig) << why;
      EXPECT_GE(reported + 1, static_cast<int>(lines)) << why;
      EXPECT_LT(reported, kFiles) << why;
    }
  }
}

// A stop signal that arrives between a file's first write and its line (strace
// sends it as the program enters the Nth write): it waits for the line, and the
// run ends by it right after. Each file here takes two writes, the RIFF size and
// the data size, so write 2K - 1 is file K's first and write 2K its last.
TEST(Signals, StopBetweenAFilesFirstWriteAndItsLine) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  Batch b;
  auto opt = RunOptions::InDir(b.dir.path());
  opt.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};  // the leak checker cannot run under ptrace
  struct Case {
    int sig;
    int write;  // the write that the signal comes at
    int files;  // the files fixed and reported, then
  };
  const Case cases[] = {{SIGTERM, 1, 1}, {SIGINT, 2, 1}, {SIGHUP, 7, 4}, {SIGQUIT, 200, 100}};
  for (const auto& c : cases) {
    b.Reset();
    const std::string why = std::string(strsignal(c.sig)) + " at write " + std::to_string(c.write);
    const auto r = support::RunProgram(
        "/usr/bin/strace",
        {"-qq", "-o", "/dev/null", "-e",
         std::string("inject=pwrite64:signal=") + std::to_string(c.sig) + ":when=" + std::to_string(c.write), WAVLEN_BINARY,
         "list.txt", "W/"},
        opt);
    EXPECT_EQ(b.Check(r, why), c.files) << why;
    EXPECT_EQ(r.status, 128 + c.sig) << why;
  }
}

// A signal that the shell left ignored stays ignored: SIGHUP under nohup, SIGINT
// for a command started with & by sh. Sent after line 100 of a one-page pipe,
// where the program is at most some 280 lines in: it comes while the run is at
// work, however the two are scheduled.
TEST(Signals, IgnoredAtTheStartStaysIgnored) {
  struct Case {
    const char* why;
    std::vector<std::string> prefix;
    int sig;
  };
  const Case cases[] = {
      {"SIGHUP under nohup", {"/usr/bin/nohup"}, SIGHUP},
      {"SIGINT ignored by the shell", {"/bin/sh", "-c", "trap '' INT; exec \"$@\"", "sh"}, SIGINT},
  };
  for (const auto& c : cases) {
    Batch b;
    auto opt = RunOptions::InDir(b.dir.path());
    opt.prefix = c.prefix;
    opt.onePageOutput = true;
    opt.signal = c.sig;
    opt.signalAfterLines = 100;
    const auto r = Tool({"list.txt", "W/"}, opt);
    EXPECT_TRUE(r.signalSent) << c.why;
    EXPECT_EQ(b.Check(r, c.why), kFiles) << c.why;
    EXPECT_EQ(r.status, 0) << c.why;
  }
}

// Ctrl-C while the list is still being read from a pipe (sent once the program
// took the two names and waits for more) takes effect at once: nothing has been
// checked yet. A run that waited for the rest of its list would never end.
TEST(Signals, InterruptWhileTheListComesFromAPipe) {
  Batch b;
  auto opt = RunOptions::InDir(b.dir.path());
  opt.stdinText = "W/f0.wav\nW/f1.wav\n";
  opt.keepInputOpen = true;
  opt.signal = SIGINT;
  opt.signalWhenInputTaken = true;
  opt.killSoonAfterSignal = true;  // the run waited for its list: the test fails, saying so
  const auto r = Tool({"/dev/stdin", ""}, opt);
  EXPECT_TRUE(r.signalSent);
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(b.Check(r, "list from a pipe"), 0);
}

// A pipe that stays open after exactly 512 names holds up only the look past the
// 512th, once every file has its line; Ctrl-C there takes effect at once.
TEST(Signals, InterruptWhileLookingPastThe512thName) {
  Batch b;
  auto opt = RunOptions::InDir(b.dir.path());
  for (std::size_t at = 0; at < b.list.size();) {  // the names joined to W/
    const std::size_t end = b.list.find('\n', at) + 1;
    opt.stdinText += "W/" + b.list.substr(at, end - at);
    at = end;
  }
  opt.keepInputOpen = true;
  opt.signal = SIGINT;
  opt.signalAfterLines = kFiles + 1;
  std::string all = ListCount(512);
  for (int i = 0; i < kFiles; ++i) all += Fixed("W/f" + std::to_string(i) + ".wav");
  const auto r = Tool({"/dev/stdin", ""}, opt);
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.out, all);
  EXPECT_EQ(b.Check(r, "a pipe left open"), kFiles);
}

// A signal while a report line waits on a full pipe: the line goes out whole
// once the reader reads on, and then the run ends by the signal.
TEST(Signals, SignalWhileALineWaitsOnAFullPipe) {
  Batch b;
  auto opt = RunOptions::InDir(b.dir.path());
  opt.signal = SIGTERM;
  opt.signalWhenOutputFull = true;
  const auto r = Tool({"list.txt", "W/"}, opt);
  EXPECT_TRUE(r.signalSent);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  const int reported = b.Check(r, "a full pipe");
  EXPECT_GT(reported, 0);
  EXPECT_LT(reported, kFiles);
}

// A stop signal while the line of a file that was not written (a correct one)
// waits on a full pipe: it ends the run at once, with that line unwritten and
// the pipe left unread.
TEST(Signals, StopWhileTheLineOfAFileNotWrittenWaitsOnAFullPipe) {
  Batch b;
  b.Reset(kFixed);
  auto opt = RunOptions::InDir(b.dir.path());
  opt.signal = SIGTERM;
  opt.signalWhenOutputFull = true;
  opt.holdOutputAfterSignal = true;
  opt.killSoonAfterSignal = true;
  const auto r = Tool({"list.txt", "W/"}, opt);
  EXPECT_TRUE(r.signalSent);
  EXPECT_TRUE(r.endedUnread) << "the run waited for its reader";
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_LT(std::count(r.out.begin(), r.out.end(), '\n'), kFiles + 1);
}

// An on-access scanner that never answers (a fanotify listener for
// FAN_OPEN_PERM, which this test is): the open for reading waits, and SIGTERM
// ends the run there, single file or batch, with the file untouched.
TEST(Signals, StopWhileAnOpenWaitsOnAScanner) {
  if (!support::Wrapper().empty()) GTEST_SKIP() << "the wrapper holds the signal while the open waits";
  for (const bool batch : {false, true}) {
    const char* why = batch ? "batch" : "single file";
    TempDir dir;
    const std::string path = dir / "f.wav";
    WriteFile(path, kBroken);
    WriteFile(dir / "g.wav", kBroken);
    WriteFile(dir / "list.txt", "f.wav\ng.wav\n");
    const int scanner = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (scanner < 0) GTEST_SKIP() << "no fanotify listener can be set up here (needs root): " << std::strerror(errno);
    if (::fanotify_mark(scanner, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0) {
      ::close(scanner);
      GTEST_SKIP() << "the kernel gives no FAN_OPEN_PERM events: " << std::strerror(errno);
    }
    auto opt = RunOptions::InDir(dir.path());
    opt.signal = SIGTERM;
    opt.signalWhenReadable = scanner;  // the program waits for the scanner's answer
    opt.killSoonAfterSignal = true;
    const auto r = batch ? Tool({"list.txt", ""}, opt) : Tool({"f.wav"}, opt);
    ::close(scanner);  // what is still waiting is let through
    EXPECT_TRUE(r.signalSent) << why;
    EXPECT_EQ(r.status, 128 + SIGTERM) << why;
    EXPECT_EQ(r.out, batch ? "Read a list containing 2 files\n" : "") << why;
    EXPECT_EQ(ReadFile(path), kBroken) << why;
    EXPECT_EQ(ReadFile(dir / "g.wav"), kBroken) << why;
  }
}

// A lease holder that never answers holds a file for the kernel's lease-break
// time, once: a write lease at the open for reading, after which the open for
// writing is only tried and the file gets the "Unable" line; a read lease at the
// open for writing alone. A holder that answers lets the file be fixed as
// always. A stop signal during the wait ends the run at once. The lease-break
// time is lowered to 2 s for these runs.
TEST(Signals, LeaseHolderThatNeverAnswers) {
  LeaseBreakTime saved;
  if (::geteuid() != 0 || !saved.known() || !LeaseBreakTime::Set("2\n")) {
    GTEST_SKIP() << "the lease-break time cannot be lowered here (needs root and procfs)";
  }
  struct Case {
    const char* why;
    int lease;
    bool answers;
    int sig;  // sent once the holder is asked to let go
    std::string line;
    bool fixed;
  };
  const Case cases[] = {
      {"write lease, never answers", F_WRLCK, false, 0, "Unable to write data to header in %s.\n", false},
      {"read lease, never answers", F_RDLCK, false, 0, "Header was fixed successfully in %s.\n", true},
      {"write lease, answers", F_WRLCK, true, 0, "Header was fixed successfully in %s.\n", true},
      {"write lease, never answers, SIGTERM during the wait", F_WRLCK, false, SIGTERM, "", false},
  };
  for (const auto& c : cases) {
    for (const bool batch : {false, true}) {
      const std::string why = std::string(c.why) + (batch ? ", batch" : ", single file");
      TempDir dir;
      const std::string path = dir / "f.wav";
      WriteFile(path, kBroken);
      WriteFile(dir / "g.wav", kBroken);
      WriteFile(dir / "list.txt", "f.wav\ng.wav\n");
      // Where a signal is sent, the lease-break time is the kernel's default
      // again: only the signal can end the wait in time.
      ASSERT_TRUE(LeaseBreakTime::Set(c.sig ? "45\n" : "2\n"));
      std::optional<LeaseHolder> holder(std::in_place, path, c.lease, c.answers);
      if (!holder->leased()) GTEST_SKIP() << "this file system or kernel gives no leases (fs.leases-enable)";
      auto opt = RunOptions::InDir(dir.path());
      opt.signal = c.sig;
      opt.signalWhenReadable = holder->asked();
      opt.killSoonAfterSignal = true;
      const auto r = batch ? Tool({"list.txt", ""}, opt) : Tool({"f.wav"}, opt);
      holder.reset();  // the file is read below: no lease is to hold that up
      std::string out = batch ? "Read a list containing 2 files\n" : "";
      out += Line(c.line, "f.wav");
      if (batch && !c.sig) out += Line("Header was fixed successfully in %s.\n", "g.wav");
      EXPECT_EQ(r.out, out) << why;
      EXPECT_EQ(r.status, c.sig ? 128 + c.sig : 0) << why;
      EXPECT_EQ(ReadFile(path), c.fixed ? kFixed : kBroken) << why;
    }
  }
}

}  // namespace

// The signals that ask a run to stop (SIGTERM, SIGINT, SIGHUP, SIGQUIT): a batch
// stops only where no file is left changed without its report line, and ends by
// the signal, as it would have.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <string>
#include <vector>

#include "support.h"

namespace {

using support::B;
using support::Canonical;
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
  void Reset() const {
    for (int i = 0; i < kFiles; ++i) WriteFile(dir / ("W/f" + std::to_string(i) + ".wav"), kBroken);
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

// A stop signal at a random moment of a batch of 512: every file changed has its
// line, and the run ends by the signal. (A signal that comes after the run has
// ended finds every line there and status 0.)
TEST(Signals, StopAtRandomMomentsOfABatch) {
  Batch b;
  const auto opt = RunOptions::InDir(b.dir.path());
  // How long a whole run takes here, wrapper and all.
  const auto whole = Tool({"list.txt", "W/"}, opt);
  ASSERT_EQ(b.Check(whole, "without a signal"), kFiles);
  ASSERT_EQ(whole.status, 0);

  std::random_device seed;
  const unsigned first = seed();
  std::mt19937 random(first);
  const int rounds = support::Wrapper().empty() ? 5 : 1;
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    int stopped = 0;
    for (int round = 0; round < rounds; ++round) {
      b.Reset();
      auto o = opt;
      o.signal = sig;
      // Within the first three quarters of a run's time, where its files are.
      o.signalAfterMicros = std::uniform_int_distribution<long>(0, whole.micros * 3 / 4)(random);
      const std::string why = std::string(strsignal(sig)) + " after " + std::to_string(o.signalAfterMicros) +
                              " us (seed " + std::to_string(first) + ")";
      const auto r = Tool({"list.txt", "W/"}, o);
      const int reported = b.Check(r, why);
      if (r.status == 0) {
        EXPECT_EQ(reported, kFiles) << why;
      } else {
        EXPECT_EQ(r.status, 128 + sig) << why;
        ++stopped;
      }
    }
    EXPECT_GT(stopped, 0) << strsignal(sig) << ": no run was stopped";
  }
}

// A signal that the shell left ignored stays ignored: SIGHUP under nohup, SIGINT
// for a command started with & by sh.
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
    opt.signal = c.sig;
    opt.signalAfterLines = 100;
    const auto r = Tool({"list.txt", "W/"}, opt);
    EXPECT_EQ(b.Check(r, c.why), kFiles) << c.why;
    EXPECT_EQ(r.status, 0) << c.why;
  }
}

// Ctrl-C while the list is still being read from a pipe takes effect at once:
// nothing has been checked yet.
TEST(Signals, InterruptWhileTheListComesFromAPipe) {
  Batch b;
  auto opt = RunOptions::InDir(b.dir.path());
  opt.stdinText = "W/f0.wav\nW/f1.wav\n";
  opt.keepInputOpen = true;
  opt.signal = SIGINT;
  opt.signalAfterMicros = 300000;
  const auto r = Tool({"/dev/stdin", ""}, opt);
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.out, "");
  EXPECT_LT(r.micros, 10'000'000) << "the run waited for its list";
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

}  // namespace

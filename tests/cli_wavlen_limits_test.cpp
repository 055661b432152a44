// wavlen under scarce resources: few descriptors, little memory, threads that
// cannot start, a worker whose allocation fails, a stop signal while the pool
// starts; and nothing allocated from a file's first write to its line. Most
// rows run the test build (wavlen_hooked), whose hooks are set from its
// environment (see wavlen_hooks.cpp).
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support.h"

namespace {

// The address sanitizer's build has the undefined behaviour sanitizer too,
// whose checks open pipes of their own: with the descriptors used up, they
// report errors that are not there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kChecksNeedDescriptors = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kChecksNeedDescriptors = true;
#else
constexpr bool kChecksNeedDescriptors = false;
#endif
#else
constexpr bool kChecksNeedDescriptors = false;
#endif

using support::Canonical;
using support::Le32;
using support::NumberedName;
using support::ReadFile;
using support::RunOptions;
using support::TempDir;
using support::WriteFile;

const std::string kOk = Canonical(Le32(4), "abcd", 40);
const std::string kBroken = Canonical(Le32(0), "abcd");
const std::string kFixed = Canonical(Le32(4), "abcd", 40);
const std::string kFixLine = "RIFF size 36 -> 40, data size 0 -> 4";
const std::string kFixJson = R"([{"field":"RIFF size","offset":4,"old":36,"new":40},)"
                             R"({"field":"data size","offset":40,"old":0,"new":4}])";

// `count` broken files f0.wav, f1.wav, ... in `dir`, and their names one a line.
std::string BrokenFiles(const TempDir& dir, int count) {
  std::string names;
  for (int i = 0; i < count; ++i) {
    WriteFile(dir / NumberedName(i), kBroken);
    names += NumberedName(i) + "\n";
  }
  return names;
}

// A mixed set: broken, correct, not WAVE, and missing files, one a line.
std::string MixedFiles(const TempDir& dir, int count) {
  std::string names;
  for (int i = 0; i < count; ++i) {
    const std::string name = NumberedName(i);
    if (i % 4 == 0) WriteFile(dir / name, kBroken);
    if (i % 4 == 1) WriteFile(dir / name, kOk);
    if (i % 4 == 2) WriteFile(dir / name, "not a wave file\n");
    names += name + "\n";
  }
  return names;
}

// The bytes of every file f0.wav ... in `dir`, one after another.
std::string AllBytes(const TempDir& dir, int count) {
  std::string all;
  for (int i = 0; i < count; ++i) all += ReadFile(dir / NumberedName(i)) + '\0';
  return all;
}

support::Result Hooked(const std::vector<std::string>& args, RunOptions opt,
                       std::vector<std::pair<std::string, std::string>> env) {
  opt.env.insert(opt.env.end(), env.begin(), env.end());
  return support::RunProgram(WAVLEN_HOOKED_BINARY, args, opt);
}

// From a file's first write to its line the main thread allocates nothing: in
// the test build every allocation there fails. Its line comes from lines built
// before the first write, in text and JSON, at -j 1 and -j 8: the file's
// "fixed" line; a line that could not be written, which says that the file
// was fixed; and the trouble line of a write that failed after the first.
TEST(Wavlen, NothingIsAllocatedFromAFilesFirstWriteToItsLine) {
  const std::vector<std::pair<std::string, std::string>> noAlloc = {{"WAVLEN_TEST_NO_ALLOC_WHILE_WRITING", "1"}};
  if (support::kSanitized) {
    std::cerr << "under a sanitizer, whose runtime has operator new, no allocation is failed: the lines alone are checked\n";
  }
  for (const bool json : {false, true}) {
    for (const char* jobs : {"1", "8"}) {
      const std::string why = std::string(json ? "json" : "text") + ", -j " + jobs;
      TempDir dir;
      const std::string names = BrokenFiles(dir, 40);
      auto opt = RunOptions::InDir(dir.path());
      opt.stdinText = names;
      std::vector<std::string> args = {"-j", jobs, "--from=-"};
      if (json) args.push_back("--json");
      auto r = Hooked(args, opt, noAlloc);
      std::string out;
      for (int i = 0; i < 40; ++i) {
        out += json ? R"({"path":")" + NumberedName(i) + R"(","verdict":"fixed","writes":)" + kFixJson + "}\n"
                    : NumberedName(i) + ": fixed: " + kFixLine + "\n";
      }
      EXPECT_EQ(r.out, out) << why;
      EXPECT_EQ(r.err, "") << why;
      EXPECT_EQ(r.status, 0) << why;
      EXPECT_EQ(ReadFile(dir / NumberedName(39)), kFixed) << why;

      // Its line lost to a full disk: the file is fixed, and the line says so.
      BrokenFiles(dir, 2);
      opt.stdoutPath = "/dev/full";
      r = Hooked(args, opt, noAlloc);
      EXPECT_EQ(r.err, "wavlen: f0.wav: fixed, but its line could not be written: No space left on device\n") << why;
      EXPECT_EQ(r.status, 2) << why;
      EXPECT_EQ(ReadFile(dir / "f0.wav"), kFixed) << why;
      EXPECT_EQ(ReadFile(dir / "f1.wav"), kBroken) << why;
    }
  }
  // The second write of each file fails (injected by strace): the first was
  // made, and the line is the prepared trouble line.
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed: no write can be made to fail";
  for (const bool json : {false, true}) {
    TempDir dir;
    WriteFile(dir / "fix.wav", kBroken);
    auto opt = RunOptions::InDir(dir.path());
    opt.env = noAlloc;
    opt.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
    std::vector<std::string> args = {"-qq", "-o", "/dev/null", "-e", "inject=pwrite64:error=ENOSPC:when=2",
                                     WAVLEN_HOOKED_BINARY, "-j1", "fix.wav"};
    if (json) args.push_back("--json");
    const auto r = support::RunProgram("/usr/bin/strace", args, opt);
    if (json) {
      EXPECT_EQ(r.out, R"({"path":"fix.wav","verdict":"error","writes":[],"message":"No space left on device"})" "\n");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "wavlen: fix.wav: No space left on device\n");
    }
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(ReadFile(dir / "fix.wav"), kBroken) << "the first write was made";
  }
}

// Memory that runs out on the main thread just before a file's first write:
// that file is untouched, its trouble line says so, and the run goes on, at
// -j 1 and -j 8, in text and JSON.
TEST(Wavlen, MemoryThatRunsOutBeforeAFilesFirstWrite) {
  for (const bool json : {false, true}) {
    for (const char* jobs : {"1", "8"}) {
      const std::string why = std::string(json ? "json" : "text") + ", -j " + jobs;
      TempDir dir;
      auto opt = RunOptions::InDir(dir.path());
      opt.stdinText = BrokenFiles(dir, 6);
      std::vector<std::string> args = {"-j", jobs, "--from=-"};
      if (json) args.push_back("--json");
      const auto r = Hooked(args, opt, {{"WAVLEN_TEST_PREPARING_FAILS", "3"}});
      std::string out, err;
      for (int i = 0; i < 6; ++i) {
        const std::string name = NumberedName(i);
        if (i == 2) {
          (json ? out : err) += json ? R"({"path":")" + name +
                                           R"(","verdict":"error","writes":[],"message":"Cannot allocate memory"})" "\n"
                                     : "wavlen: " + name + ": Cannot allocate memory\n";
        } else {
          out += json ? R"({"path":")" + name + R"(","verdict":"fixed","writes":)" + kFixJson + "}\n"
                      : name + ": fixed: " + kFixLine + "\n";
        }
        EXPECT_EQ(ReadFile(dir / name), i == 2 ? kBroken : kFixed) << why << ", " << name;
      }
      EXPECT_EQ(r.out, out) << why;
      EXPECT_EQ(r.err, err) << why;
      EXPECT_EQ(r.status, 2) << why;
    }
  }
}

// A job whose allocation fails in a worker is no verdict: the main thread
// does that file from the start, so every line, the status and every byte
// written are those of -j 1; so too where every job fails.
TEST(Wavlen, AWorkersFailedAllocationHandsTheFileBack) {
  for (const bool check : {false, true}) {
    std::string expected[3];
    int status = -1;
    std::string bytes;
    for (const char* every : {"0", "3", "1"}) {
      TempDir dir;
      auto opt = RunOptions::InDir(dir.path());
      opt.stdinText = MixedFiles(dir, 120);
      std::vector<std::string> args = {"-j", std::string(every) == "0" ? "1" : "8", "--from=-"};
      if (check) args.push_back("--check");
      const auto r = Hooked(args, opt, {{"WAVLEN_TEST_WORKER_FAIL", every}});
      const std::string why = std::string(check ? "check" : "repair") + ", every " + every;
      if (std::string(every) == "0") {
        expected[0] = r.out;
        expected[1] = r.err;
        status = r.status;
        bytes = AllBytes(dir, 120);
        EXPECT_NE(r.out.find("f0.wav: "), std::string::npos) << why;
        continue;
      }
      EXPECT_EQ(r.out, expected[0]) << why;
      EXPECT_EQ(r.err, expected[1]) << why;
      EXPECT_EQ(r.status, status) << why;
      EXPECT_EQ(AllBytes(dir, 120), bytes) << why;
    }
  }
}

// Where threads cannot be started beyond the first N (0, 1 or 3), the run
// goes on with those it has, or one file at a time: the same lines, status and
// bytes as -j 1.
TEST(Wavlen, ThreadsThatCannotStart) {
  if (support::kSanitized) GTEST_SKIP() << "a sanitizer's runtime must be the first library loaded, before the fake";
  TempDir base;
  auto opt = RunOptions::InDir(base.path());
  opt.stdinText = MixedFiles(base, 80);
  const auto one = support::RunProgram(WAVLEN_BINARY, {"-j1", "--from=-"}, opt);
  const std::string bytes = AllBytes(base, 80);
  for (const char* most : {"0", "1", "3"}) {
    TempDir dir;
    auto o = RunOptions::InDir(dir.path());
    o.stdinText = MixedFiles(dir, 80);
    o.env = {{"LD_PRELOAD", FAKE_PTHREAD_CREATE}, {"WAVLEN_FAKE_THREADS", most}};
    const auto r = support::RunProgram(WAVLEN_BINARY, {"-j8", "--from=-"}, o);
    EXPECT_EQ(r.out, one.out) << most;
    EXPECT_EQ(r.err, one.err) << most;
    EXPECT_EQ(r.status, one.status) << most;
    EXPECT_EQ(AllBytes(dir, 80), bytes) << most;
  }
}

// A stop signal sent while the pool starts (the test build holds the start
// for good once the first worker runs) ends the run at once, by the signal:
// the main thread's mask is never changed to start the workers.
TEST(Wavlen, AStopSignalWhileThePoolStarts) {
  TempDir dir;
  WriteFile(dir / "fix.wav", kBroken);
  auto opt = RunOptions::InDir(dir.path());
  opt.signal = SIGTERM;
  opt.signalAfterLines = 1;
  opt.killSoonAfterSignal = true;  // where the signal waited, the run would never end
  const auto r = Hooked({"-j8", "fix.wav"}, opt, {{"WAVLEN_TEST_HOLD_POOL_START", "1"}});
  EXPECT_EQ(r.out, "pool starting\n");
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(ReadFile(dir / "fix.wav"), kBroken);
}

// Under each of a few descriptor limits (prlimit --nofile), runs `run` (which
// gives the run's result and the bytes of the files it may change) at -j 1, 8
// and 256, each on a scratch folder of its own that `make` fills, and checks
// that -j 8 and -j 256 give the lines, status and bytes of -j 1. The limits of
// 32 and 64 leave room for some workers.
template <typename Make, typename Bytes>
void SameAsOneAtATimeUnderFewDescriptors(const std::vector<std::string>& args, Make make, Bytes bytes) {
  for (const char* limit : {"8", "10", "12", "16", "20", "32", "64"}) {
    if (kChecksNeedDescriptors && std::stoi(limit) < 32) {
      std::cerr << "--nofile=" << limit << " is left out: the sanitizers' checks need descriptors of their own\n";
      continue;
    }
    support::Result first;
    std::string firstBytes;
    for (const char* jobs : {"1", "8", "256"}) {
      TempDir dir;
      auto opt = RunOptions::InDir(dir.path());
      make(dir, opt);
      opt.prefix = {"/usr/bin/prlimit", std::string("--nofile=") + limit};
      std::vector<std::string> withJobs = {"-j", jobs};
      withJobs.insert(withJobs.end(), args.begin(), args.end());
      const auto r = support::Tool(withJobs, opt);
      const std::string why = std::string("--nofile=") + limit + ", -j " + jobs;
      if (std::string(jobs) == "1") {
        first = r;
        firstBytes = bytes(dir);
        continue;
      }
      EXPECT_EQ(r.out, first.out) << why;
      EXPECT_EQ(r.err, first.err) << why;
      EXPECT_EQ(r.status, first.status) << why;
      EXPECT_EQ(bytes(dir), firstBytes) << why;
    }
  }
}

// A few hundred broken files: the pool keeps within the limit, and what a
// worker meets for want of descriptors goes back to the main thread.
TEST(Wavlen, FewDescriptorsGiveTheResultOfOneFileAtATime) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  if (!support::Wrapper().empty()) {
    GTEST_SKIP() << "the wrapper keeps descriptors of its own at the top of the limit, and stops under the limits tried";
  }
  constexpr int kFiles = 300;
  SameAsOneAtATimeUnderFewDescriptors(
      {"--from=-"}, [](const TempDir& dir, RunOptions& opt) { opt.stdinText = BrokenFiles(dir, kFiles); },
      [](const TempDir& dir) { return AllBytes(dir, kFiles); });
}

// The same for a walk: a tree 40 folders deep, a broken file in each folder,
// walked with -r; the walk holds fewer folders where the limit is tight, and a
// folder a reader could not read for want of descriptors is read by the walk.
TEST(Wavlen, FewDescriptorsWalkATreeAsOneFileAtATime) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  if (!support::Wrapper().empty()) {
    GTEST_SKIP() << "the wrapper keeps descriptors of its own at the top of the limit, and stops under the limits tried";
  }
  constexpr int kDepth = 40;
  const auto tree = [](const TempDir& dir, RunOptions&) {
    std::filesystem::path at = dir.path() / "t";
    for (int i = 0; i < kDepth; ++i) {
      std::string name = "d";  // appended: g++ 12 warns falsely (-Wrestrict) of "d" + std::to_string(i)
      name += std::to_string(i);
      at /= name;
      std::filesystem::create_directories(at);
      WriteFile(at / "take.wav", kBroken);
      WriteFile(at / "other.WAV", kOk);
    }
  };
  const auto bytes = [](const TempDir& dir) {
    std::string all;
    std::filesystem::path at = dir.path() / "t";
    for (int i = 0; i < kDepth; ++i) {
      std::string name = "d";  // appended: g++ 12 warns falsely (-Wrestrict) of "d" + std::to_string(i)
      name += std::to_string(i);
      at /= name;
      all += ReadFile(at / "take.wav") + '\0';
    }
    return all;
  };
  SameAsOneAtATimeUnderFewDescriptors({"-r", "t"}, tree, bytes);
}

// Under little address space (RLIMIT_AS of 8 to 24 MiB) at -j 1, 2 and 8: the
// run never ends by a signal; every file is either fixed with its line, or
// untouched, and a file with a trouble line is untouched; a rerun without the
// limit finishes the rest.
TEST(Wavlen, LittleMemoryNeverLeavesAFileChangedWithoutItsLine) {
  if (support::kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limits tried";
  if (!support::Wrapper().empty()) GTEST_SKIP() << "the wrapper needs more address space than the limits tried";
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  constexpr int kFiles = 60;
  for (int mib = 8; mib <= 24; ++mib) {
    for (const char* jobs : {"1", "2", "8"}) {
      const std::string why = std::to_string(mib) + " MiB, -j " + jobs;
      TempDir dir;
      auto opt = RunOptions::InDir(dir.path());
      opt.stdinText = BrokenFiles(dir, kFiles);
      opt.prefix = {"/usr/bin/prlimit", "--as=" + std::to_string(mib << 20)};
      const auto r = support::Tool({"-j", jobs, "--from=-"}, opt);
      EXPECT_LT(r.status, 128) << why << "\n" << r.err;
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = NumberedName(i);
        const bool fixedLine = r.out.find(name + ": fixed: " + kFixLine + "\n") != std::string::npos;
        const bool troubleLine = r.err.find("wavlen: " + name + ": ") != std::string::npos;
        const std::string bytes = ReadFile(dir / name);
        EXPECT_TRUE(fixedLine ? bytes == kFixed : bytes == kBroken) << why << ", " << name;
        EXPECT_FALSE(fixedLine && troubleLine) << why << ", " << name;
      }
      auto again = RunOptions::InDir(dir.path());
      again.stdinText = opt.stdinText;
      const auto second = support::Tool({"-q", "--from=-"}, again);
      EXPECT_EQ(second.status, 0) << why;
      EXPECT_EQ(AllBytes(dir, kFiles), [&] {
        std::string all;
        for (int i = 0; i < kFiles; ++i) all += kFixed + '\0';
        return all;
      }()) << why;
    }
  }
}

// Messages that name the step and the file: a file fixed whose line is lost
// to a full disk (then status 2, as for any lost line; without a word where
// the reader has gone), at -j 1 and -j 8; --help and --version that cannot be
// written.
TEST(Wavlen, ALostLineNamesTheFileThatWasFixed) {
  for (const char* jobs : {"1", "8"}) {
    // A lost line ends a run with workers by _exit, which a leak checker reports.
    if (!support::Wrapper().empty() && std::string(jobs) != "1") continue;
    for (const bool gone : {false, true}) {
      TempDir dir;
      WriteFile(dir / "c.wav", kBroken);
      WriteFile(dir / "d.wav", kBroken);
      auto opt = RunOptions::InDir(dir.path());
      if (gone) {
        opt.stdoutReaderGone = true;
      } else {
        opt.stdoutPath = "/dev/full";
      }
      const auto r = support::Tool({"-j", jobs, "c.wav", "d.wav"}, opt);
      const std::string why = std::string("-j ") + jobs + (gone ? ", reader gone" : ", full disk");
      EXPECT_EQ(r.err, gone ? "" : "wavlen: c.wav: fixed, but its line could not be written: No space left on device\n")
          << why;
      EXPECT_EQ(r.status, 2) << why;
      EXPECT_EQ(ReadFile(dir / "c.wav"), kFixed) << why;
      EXPECT_EQ(ReadFile(dir / "d.wav"), kBroken) << why;
    }
  }
  for (const char* option : {"--help", "--version"}) {
    RunOptions opt;
    opt.stdoutPath = "/dev/full";
    auto r = support::Tool({option}, opt);
    EXPECT_EQ(r.err, "wavlen: write error: No space left on device\n") << option;
    EXPECT_EQ(r.status, 2) << option;
    RunOptions gone;
    gone.stdoutReaderGone = true;
    r = support::Tool({option}, gone);
    EXPECT_EQ(r.err, "") << option;
    EXPECT_EQ(r.status, 2) << option;
  }
}

}  // namespace

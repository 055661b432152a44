// Faults around the program: files that change under it, failing system calls,
// FIFOs, leases, standard output that fails, a second copy of it at work on the
// same file, and a kill in the middle of a batch. Whatever happens, a file ends either as it was or with the right size,
// and every line printed is true.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"

namespace {

using support::B;
using support::Canonical;
using support::ReadFile;
using support::RunOptions;
using support::TempDir;
using support::Tool;
using support::WriteFile;

const std::string kPayload(100, '\x7f');
const std::string kBroken = Canonical(B("\x00\x00\x00\x00"), kPayload);
const std::string kFixed = Canonical(B("\x64\x00\x00\x00"), kPayload, 136);  // the RIFF size too

TEST(Faults, FilesRemovedOrCutShortAfterTheListWasMade) {
  TempDir dir;
  ::mkdir((dir / "W").c_str(), 0777);
  for (const char* name : {"gone.wav", "in_size.wav", "in_header.wav", "in_payload.wav"}) {
    WriteFile(dir / (std::string("W/") + name), kBroken);
  }
  WriteFile(dir / "list.txt", "gone.wav\nin_size.wav\nin_header.wav\nin_payload.wav\n");
  ::unlink((dir / "W/gone.wav").c_str());
  ASSERT_EQ(::truncate((dir / "W/in_size.wav").c_str(), 42), 0);
  ASSERT_EQ(::truncate((dir / "W/in_header.wav").c_str(), 30), 0);
  ASSERT_EQ(::truncate((dir / "W/in_payload.wav").c_str(), 54), 0);

  const auto r = Tool({"list.txt", "W/"}, RunOptions::InDir(dir.path()));
  EXPECT_EQ(r.out,
            "Read a list containing 4 files\n"
            "File called W/gone.wav cannot be found.\n"
            "The header in W/in_size.wav is incomplete and cannot be fixed.\n"
            "Cannot find data block in wave file!\n"
            "Header was fixed successfully in W/in_payload.wav.\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "W/gone.wav"));
  EXPECT_EQ(ReadFile(dir / "W/in_size.wav"), kBroken.substr(0, 42));
  EXPECT_EQ(ReadFile(dir / "W/in_header.wav"), kBroken.substr(0, 30));
  // Cut inside the audio, mid-frame: two frames, the bytes left after them.
  EXPECT_EQ(ReadFile(dir / "W/in_payload.wav"), Canonical(B("\x08\x00\x00\x00"), kPayload.substr(0, 10), 44));
}

TEST(Faults, FileWithoutReadPermissionCountsAsNotFound) {
  if (::geteuid() == 0 && !support::CanRunAsNobody()) GTEST_SKIP() << "root ignores permissions and setpriv is missing";
  for (const mode_t mode : {0222u, 0000u}) {
    TempDir dir;
    const std::string path = dir / "f.wav";
    WriteFile(path, kBroken);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    const auto r = Tool({path}, RunOptions::AsNobody(::geteuid() == 0));
    EXPECT_EQ(r.out, "File called " + path + " cannot be found.\n") << "mode " << std::oct << mode;
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(ReadFile(path), kBroken) << "mode " << std::oct << mode;
  }
}

// System calls made to fail on the wave file alone, with strace.
TEST(Faults, FailingSystemCalls) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* fault;
    std::string line;
    std::string after;
  };
  const Case cases[] = {
      {"openat:error=EAGAIN", "File called %s cannot be found.\n", kBroken},
      // Refused once as under a lease: the open without O_NONBLOCK goes ahead.
      {"openat:error=EAGAIN:when=1", "Header was fixed successfully in %s.\n", kFixed},
      {"newfstatat:error=EIO", "File called %s cannot be found.\n", kBroken},
      // The look before the open passes; the check on the open file fails.
      {"newfstatat:error=EIO:when=2", "File called %s cannot be found.\n", kBroken},
      {"pread64:error=EIO", "Cannot find data block in wave file!\n", kBroken},
      {"pread64:retval=0", "Cannot find data block in wave file!\n", kBroken},  // cut to nothing after fstat
      {"pwrite64:error=ENOSPC", "Unable to write data to header in %s.\n", kBroken},
      {"pwrite64:retval=2", "Unable to write data to header in %s.\n", kBroken},
      // The bytes reached the file, but closing it reported an error: not a success.
      {"close:error=EIO", "Unable to write data to header in %s.\n", kFixed},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "f.wav";
    WriteFile(path, kBroken);
    RunOptions opt;
    opt.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};  // the leak checker cannot run under ptrace
    const auto r = support::RunProgram(
        "/usr/bin/strace", {"-qq", "-o", "/dev/null", "-P", path, "-e", std::string("inject=") + c.fault, WAVLEN_BINARY, path},
        opt);
    EXPECT_EQ(r.out, support::Line(c.line, path)) << c.fault;
    EXPECT_EQ(r.status, 0) << c.fault;
    EXPECT_EQ(ReadFile(path), c.after) << c.fault;
  }
}

// Waits until process `pid` is inside an open call, where a FIFO's reader or
// writer waits for its peer. False if it ended first.
bool WaitUntilInOpen(pid_t pid) {
  const std::string inOpen = std::to_string(SYS_openat) + " ";
  for (int i = 0; i < 100000; ++i) {  // a bound, so that a fault cannot hang the tests
    const std::string now = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
    if (now.rfind(inOpen, 0) == 0) return true;
    if (now.empty()) return false;
    ::usleep(100);
  }
  return false;
}

int ExitStatus(pid_t pid) {
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// A FIFO with a writer or a reader blocked on it is never opened: the peer is
// still blocked after the run, and the bytes it sends or waits for reach the
// other end intact once that end is opened.
TEST(Faults, FifoWithAPeerBlockedOnItIsLeftAlone) {
  for (const bool writer : {true, false}) {
    for (const bool batch : {false, true}) {
      const std::string why = std::string(writer ? "writer" : "reader") + (batch ? ", batch" : ", single file");
      TempDir dir;
      const std::string fifo = dir / "take.wav";
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
      WriteFile(dir / "list.txt", "take.wav\n");
      const pid_t peer = ::fork();
      ASSERT_GE(peer, 0);
      if (peer == 0) {
        char got[8];
        if (writer) {
          const int fd = ::open(fifo.c_str(), O_WRONLY);
          ::_exit(fd >= 0 && ::write(fd, "take", 4) == 4 ? 0 : 1);
        }
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        ::_exit(fd >= 0 && ::read(fd, got, sizeof got) == 4 && std::memcmp(got, "take", 4) == 0 ? 0 : 1);
      }
      ASSERT_TRUE(WaitUntilInOpen(peer)) << why;

      const auto r = batch ? Tool({"list.txt", dir.path().string() + "/"}, RunOptions::InDir(dir.path())) : Tool({fifo});
      EXPECT_EQ(r.out, std::string(batch ? "Read a list containing 1 files\n" : "") + "File called " + fifo +
                           " cannot be found.\n")
          << why;
      EXPECT_EQ(r.err, "") << why;
      EXPECT_EQ(r.status, 0) << why;
      if (!WaitUntilInOpen(peer)) {
        ADD_FAILURE() << why << ": the peer was released";
        ::kill(peer, SIGKILL);
        ExitStatus(peer);
        continue;
      }

      // The other end, opened now, finds its peer still there.
      if (writer) {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        char got[8];
        EXPECT_EQ(::read(fd, got, sizeof got), 4) << why;
        EXPECT_EQ(std::string_view(got, 4), "take") << why;
        ::close(fd);
      } else {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        EXPECT_EQ(::write(fd, "take", 4), 4) << why;
        ::close(fd);
      }
      EXPECT_EQ(ExitStatus(peer), 0) << why;
    }
  }
}

int gLeaseFd = -1;

// A file under a read lease, as Samba holds them for the files its clients have
// open: the open asks the holder to let go (SIGIO), the holder does, and the file
// is repaired, not reported missing.
TEST(Faults, FileUnderALeaseIsRepairedOnceTheHolderLetsGo) {
  for (const bool batch : {false, true}) {
    const char* why = batch ? "batch" : "single file";
    TempDir dir;
    const std::string path = dir / "f.wav";
    WriteFile(path, kBroken);
    WriteFile(dir / "list.txt", "f.wav\n");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      ::close(ready[0]);
      ::alarm(60);  // never left waiting for a break that does not come
      struct sigaction letGo {};
      letGo.sa_handler = [](int) { ::_exit(::fcntl(gLeaseFd, F_SETLEASE, F_UNLCK) == 0 ? 0 : 3); };
      ::sigaction(SIGIO, &letGo, nullptr);
      gLeaseFd = ::open(path.c_str(), O_RDONLY);
      if (gLeaseFd < 0 || ::fcntl(gLeaseFd, F_SETLEASE, F_RDLCK) != 0) ::_exit(2);
      if (::write(ready[1], "y", 1) != 1) ::_exit(2);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char y = 0;
    const bool leased = ::read(ready[0], &y, 1) == 1;
    ::close(ready[0]);
    if (!leased) {
      ExitStatus(holder);
      GTEST_SKIP() << "this file system or kernel gives no leases (fs.leases-enable)";
    }

    const auto r = batch ? Tool({"list.txt", dir.path().string() + "/"}, RunOptions::InDir(dir.path())) : Tool({path});
    EXPECT_EQ(r.out, std::string(batch ? "Read a list containing 1 files\n" : "") + "Header was fixed successfully in " +
                         path + ".\n")
        << why;
    EXPECT_EQ(r.status, 0) << why;
    EXPECT_EQ(ReadFile(path), kFixed) << why;
    EXPECT_EQ(ExitStatus(holder), 0) << why << ": the holder did not let go on SIGIO";
  }
}

// A report line that cannot be written ends the run with status 1 and nothing on
// standard error, before another file is opened: a file is never changed without
// its line. A pipe whose reader has gone ends the run by SIGPIPE, as for any filter.
TEST(Faults, ReportLineThatCannotBeWrittenStopsTheRun) {
  const std::string countLine = "Read a list containing 3 files\n";
  const std::string aLine = "Header was fixed successfully in a.wav.\n";
  struct Case {
    const char* why;
    std::vector<std::string> args;
    std::string stdoutPath;  // "log" for a log file in the scratch folder
    long long fileSizeLimit;
    bool readerGone;
    int status;
    std::string log;      // what the log file holds afterwards
    std::string fixed;    // which of a, b, c end fixed
  };
  const Case cases[] = {
      {"one file, standard output on a full disk: handled, then status 1", {"a.wav"}, "/dev/full", -1, false, 1, "",
       "a"},
      {"a batch on a full disk: the count line is lost and no file is opened", {"list.txt", ""}, "/dev/full", -1,
       false, 1, "", ""},
      {"a log that reaches the file size limit with b's line: b handled, c never opened", {"list.txt", ""}, "log",
       static_cast<long long>(countLine.size() + aLine.size()), false, 1, countLine + aLine, "ab"},
      {"a pipe whose reader has gone: SIGPIPE before any file is opened", {"list.txt", ""}, "", -1, true,
       128 + SIGPIPE, "", ""},
  };
  for (const auto& c : cases) {
    if (c.fileSizeLimit >= 0 && !support::Wrapper().empty()) continue;  // the wrapper cannot start under the limit
    TempDir dir;
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) WriteFile(dir / name, kBroken);
    WriteFile(dir / "list.txt", "a.wav\nb.wav\nc.wav\n");
    auto opt = RunOptions::InDir(dir.path());
    opt.stdoutPath = c.stdoutPath == "log" ? dir / "log.txt" : c.stdoutPath;
    opt.fileSizeLimit = c.fileSizeLimit;
    opt.stdoutReaderGone = c.readerGone;
    const auto r = Tool(c.args, opt);
    EXPECT_EQ(r.status, c.status) << c.why;
    EXPECT_EQ(r.out, "") << c.why;
    EXPECT_EQ(r.err, "") << c.why;
    if (c.stdoutPath == "log") {
      EXPECT_EQ(ReadFile(dir / "log.txt"), c.log) << c.why;
    }
    for (const char name : {'a', 'b', 'c'}) {
      const bool fixed = c.fixed.find(name) != std::string::npos;
      EXPECT_EQ(ReadFile(dir / (std::string(1, name) + ".wav")), fixed ? kFixed : kBroken) << c.why << ", " << name;
    }
  }
}

TEST(Faults, TwoProcessesRepairingTheSameFile) {
  TempDir dir;
  const std::string path = dir / "f.wav";
  std::string list;
  for (int i = 0; i < 50; ++i) list += "f.wav\n";
  WriteFile(dir / "list.txt", list);
  for (int round = 0; round < 20; ++round) {
    WriteFile(path, kBroken);
    auto one = std::async(std::launch::async, [&] { return Tool({"list.txt", ""}, RunOptions::InDir(dir.path())); });
    const auto two = Tool({path});
    const auto batch = one.get();
    EXPECT_EQ(ReadFile(path), kFixed) << "round " << round;
    EXPECT_TRUE(two.out == "Header was fixed successfully in " + path + ".\n" ||
                two.out == "The header in " + path + " appears to be correct.\n")
        << two.out;
    EXPECT_EQ(batch.status, 0);
  }
}

TEST(Faults, BatchKilledMidRunLeavesOnlyTrueLines) {
  TempDir dir;
  ::mkdir((dir / "W").c_str(), 0777);
  constexpr int kFiles = 512;
  std::string list;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".wav";
    WriteFile(dir / ("W/" + name), kBroken);
    list += name + "\n";
  }
  WriteFile(dir / "list.txt", list);
  RunOptions opt = RunOptions::InDir(dir.path());
  opt.killAfterLines = 20;
  const auto r = Tool({"list.txt", "W/"}, opt);
  ASSERT_EQ(r.status, 128 + SIGKILL);

  // Lines come in list order: file i is reported fixed on line i + 2.
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(r.out.substr(at, end - at));
  }
  ASSERT_GE(lines.size(), 20u);
  ASSERT_LT(lines.size(), static_cast<std::size_t>(kFiles));  // the kill came mid-run
  EXPECT_EQ(lines[0], "Read a list containing 512 files");
  int fixed = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "W/f" + std::to_string(i) + ".wav";
    const std::string bytes = ReadFile(dir / name);
    EXPECT_TRUE(bytes == kBroken || bytes == kFixed) << name;
    fixed += bytes == kFixed;
    if (static_cast<std::size_t>(i) + 1 < lines.size()) {
      EXPECT_EQ(lines[static_cast<std::size_t>(i) + 1], "Header was fixed successfully in " + name + ".");
      EXPECT_EQ(bytes, kFixed) << name;
    }
  }
  // At most the file in hand when the kill came is fixed without its line.
  EXPECT_LE(static_cast<std::size_t>(fixed), lines.size());
}

}  // namespace

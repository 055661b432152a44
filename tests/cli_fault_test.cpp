// Faults around the program: files that change under it, failing system calls,
// FIFOs, leases, standard output that fails, a second copy of it at work on the
// same file, and a kill in the middle of a batch. Whatever happens, a file ends either as it was or with the right size,
// and every line printed is true.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"

namespace {

using support::B;
using support::Canonical;
using support::Correct;
using support::Fixed;
using support::Incomplete;
using support::ListCount;
using support::NoData;
using support::NotFound;
using support::ReadFile;
using support::RunOptions;
using support::TempDir;
using support::Tool;
using support::Unwritten;
using support::WriteFile;

const std::string kPayload(100, '\x7f');
const std::string kBroken = Canonical(B("\x00\x00\x00\x00"), kPayload);
const std::string kFixed = Canonical(B("\x64\x00\x00\x00"), kPayload, 136);  // the RIFF size too
// kBroken cut to 60 bytes, then fixed.
const std::string kCutTo60Fixed = Canonical(B("\x10\x00\x00\x00"), kPayload.substr(0, 16), 52);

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
            ListCount(4) + NotFound("W/gone.wav") + Incomplete("W/in_size.wav") + NoData() + Fixed("W/in_payload.wav"));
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
    EXPECT_EQ(r.out, NotFound(path)) << "mode " << std::oct << mode;
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(ReadFile(path), kBroken) << "mode " << std::oct << mode;
  }
}

// Where the program's calls on a file stand among all its calls of their kind,
// as strace's when= counts them: the open that looks at the file (O_PATH), the
// fstat of that look, the open for reading and the open for writing. Found by a
// run of the program on a copy of `path` under strace.
std::vector<std::pair<std::string, int>> CallsOn(const std::string& path, const RunOptions& opt) {
  const std::string copy = path + ".probe";
  WriteFile(copy, ReadFile(path));
  const std::string trace = path + ".trace";
  support::RunProgram("/usr/bin/strace", {"-qq", "-o", trace, "-e", "trace=openat,newfstatat", WAVLEN_BINARY, copy},
                      opt);
  std::ifstream in(trace);
  int opens = 0, stats = 0, look = 0, lookStat = 0;
  for (std::string line; std::getline(in, line);) {
    opens += line.rfind("openat(", 0) == 0;
    stats += line.rfind("newfstatat(", 0) == 0;
    if (!look && line.find("\"" + copy + "\"") != std::string::npos) look = opens;
    if (look && !lookStat && line.rfind("newfstatat(", 0) == 0) lookStat = stats;
  }
  ::unlink(copy.c_str());
  ::unlink(trace.c_str());
  return {{"LOOK", look}, {"READ", look + 1}, {"WRITE", look + 2}, {"STAT", lookStat}, {"RESTAT", lookStat + 1}};
}

// System calls made to fail on the wave file alone, with strace. In a fault,
// LOOK, READ and WRITE stand for the open that looks at the file, the open for
// reading and the open for writing, and STAT and RESTAT for the fstat of the
// look and the one after an open that waited for a lease holder.
TEST(Faults, FailingSystemCalls) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  struct Case {
    std::vector<std::string> faults;
    std::string line;
    std::string after;
  };
  const Case cases[] = {
      {{"openat:error=ENOENT:when=LOOK"}, texts::kNotFound, kBroken},
      {{"newfstatat:error=EIO:when=STAT"}, texts::kNotFound, kBroken},
      {{"openat:error=EACCES:when=READ"}, texts::kNotFound, kBroken},
      // A file that was found and read but cannot be opened for writing is one
      // that could not be written, never one that was not found.
      {{"openat:error=EACCES:when=WRITE"}, texts::kUnwritten, kBroken},
      {{"openat:error=EROFS:when=WRITE"}, texts::kUnwritten, kBroken},
      // Refused once as under a lease: the open without O_NONBLOCK goes ahead.
      {{"openat:error=EAGAIN:when=READ"}, texts::kFixed, kFixed},
      {{"openat:error=EAGAIN:when=WRITE"}, texts::kFixed, kFixed},
      // After waiting for a lease holder the length is taken again: where that
      // fails, the file is not read.
      {{"openat:error=EAGAIN:when=READ", "newfstatat:error=EIO:when=RESTAT"}, texts::kNotFound,
       kBroken},
      {{"pread64:error=EIO"}, texts::kNoData, kBroken},
      {{"pread64:retval=0"}, texts::kNoData, kBroken},  // cut to nothing after fstat
      // A read that comes back short of the length taken: the file changed, and
      // nothing is decided from it.
      {{"pread64:retval=60"}, texts::kNoData, kBroken},
      {{"pwrite64:error=ENOSPC"}, texts::kUnwritten, kBroken},
      {{"pwrite64:retval=2"}, texts::kUnwritten, kBroken},
      // The bytes reached the file, but closing it reported an error: not a success.
      {{"close:error=EIO:when=1"}, texts::kUnwritten, kFixed},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "f.wav";
    WriteFile(path, kBroken);
    RunOptions opt;
    opt.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};  // the leak checker cannot run under ptrace
    std::string why;
    std::vector<std::string> args = {"-qq", "-o", "/dev/null"};
    // A fault with a placeholder counts among all the program's calls of its
    // kind; the others only among the calls on the file (-P).
    const auto places = CallsOn(path, opt);
    bool counted = false;
    for (std::string fault : c.faults) {
      for (const auto& [word, n] : places) {
        const std::string placed = "when=" + word;
        if (fault.size() > placed.size() && fault.compare(fault.size() - placed.size(), placed.size(), placed) == 0) {
          ASSERT_GT(n, 0) << word;
          fault.replace(fault.size() - word.size(), word.size(), std::to_string(n));
          counted = true;
        }
      }
      args.insert(args.end(), {"-e", "inject=" + fault});
      why += fault + " ";
    }
    if (!counted) args.insert(args.end(), {"-P", path});
    args.insert(args.end(), {WAVLEN_BINARY, path});
    const auto r = support::RunProgram("/usr/bin/strace", args, opt);
    EXPECT_EQ(r.out, support::Line(c.line, path)) << why;
    EXPECT_EQ(r.status, 0) << why;
    EXPECT_EQ(ReadFile(path), c.after) << why;
  }
}

// A repair's writes go in an order that leaves a readable file after each, and
// the next run finishes what a failed write or a kill left: the RIFF size before
// the data size, the marker before ds64's sizes, and the four writes that make a
// long RIFF take RF64. Each write in turn fails (EIO from strace): the writes
// before it are in the file, none after it, and a second run finishes the file.
TEST(Faults, WritesCutShortAreFinishedByTheNextRun) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  using support::Chunk;
  using support::kFmt;
  using support::Le32;
  using support::Le64;
  using support::Patched;
  using support::ReadAt;
  using support::Wave;
  const std::string ff = "\xFF\xFF\xFF\xFF";
  const long long fiveGiB = 5LL << 30;
  struct Case {
    const char* why;
    std::string head;    // the first bytes; the rest of `length` is zeros (sparse)
    long long length;
    std::vector<std::pair<std::size_t, std::string>> writes;  // in their order
  };
  const Case cases[] = {
      {"a repair: the RIFF size, then the data size", kBroken, 144,
       {{4, B("\x88\x00\x00\x00")}, {40, B("\x64\x00\x00\x00")}}},
      {"an RF64 repair: the marker, then ds64's sizes", support::Rf64(0, kPayload, "RF64", 0), 180,
       {{76, ff}, {20, Le64(172) + Le64(100) + Le64(25)}}},
      {"a long RIFF take made RF64: ds64's body, the marker, the ID, the form",
       Wave(Chunk("JUNK", std::string(28, '\0')) + kFmt + "data" + ff), fiveGiB,
       {{20, Le64(0x13FFFFFF8) + Le64(0x13FFFFFB0) + Le64(0x4FFFFFEC) + Le32(0)}, {76, ff}, {12, "ds64"},
        {0, "RF64" + ff}}},
  };
  RunOptions opt;
  opt.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};  // the leak checker cannot run under ptrace
  for (const auto& c : cases) {
    std::string done = c.head;
    for (const auto& [offset, bytes] : c.writes) done = Patched(done, offset, bytes);
    std::string before = c.head;
    for (std::size_t n = 1; n <= c.writes.size(); ++n) {
      const std::string why = std::string(c.why) + ", write " + std::to_string(n) + " fails";
      TempDir dir;
      const std::string path = dir / "f.wav";
      WriteFile(path, c.head);
      ASSERT_EQ(::truncate(path.c_str(), c.length), 0);
      const auto r = support::RunProgram("/usr/bin/strace",
                                         {"-qq", "-o", "/dev/null", "-P", path, "-e",
                                          "inject=pwrite64:error=EIO:when=" + std::to_string(n), WAVLEN_BINARY, path},
                                         opt);
      EXPECT_EQ(r.out, Unwritten(path)) << why;
      EXPECT_EQ(ReadAt(path, 0, c.head.size()), before) << why;
      EXPECT_EQ(Tool({path}).out, Fixed(path)) << why;
      EXPECT_EQ(ReadAt(path, 0, c.head.size()), done) << why;
      EXPECT_EQ(Tool({path}).out, Correct(path)) << why;
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, c.length) << why;
      before = Patched(before, c.writes[n - 1].first, c.writes[n - 1].second);
    }
  }
}

// Every write is checked against the file size limit before the first: where
// the first write of an upgrade to RF64 would pass it and the second would not,
// none is made, and a run without the limit makes all four.
TEST(Faults, AnUpgradeThatWouldPassTheSizeLimitWritesNothing) {
  if (!support::Wrapper().empty()) GTEST_SKIP() << "the wrapper cannot start under a file size limit";
  using support::Chunk;
  using support::kFmt;
  const std::string head = support::Wave(Chunk("JUNK", std::string(28, '\0')) + kFmt + "data" + "\xFF\xFF\xFF\xFF");
  TempDir dir;
  const std::string path = dir / "f.wav";
  WriteFile(path, head);
  ASSERT_EQ(::truncate(path.c_str(), 5LL << 30), 0);
  RunOptions limited;
  limited.fileSizeLimit = 60;  // the ds64 body (20 to 47) lies below it, the data size (76 to 79) does not
  EXPECT_EQ(Tool({path}, limited).out, Unwritten(path));
  EXPECT_EQ(support::ReadAt(path, 0, head.size()), head);
  EXPECT_EQ(Tool({path}).out, Fixed(path));
  EXPECT_EQ(support::ReadAt(path, 0, 4), "RF64");
}

// Waits until process `pid` is inside one of the system calls `numbers`: an
// open, where a FIFO's reader or writer waits for its peer; a poll. False if it
// ended first, or had not come there in support::kGiveUpMicros, a bound only so
// that a fault cannot hang the tests.
bool WaitUntilIn(pid_t pid, std::initializer_list<long> numbers) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::microseconds(support::kGiveUpMicros)) {
    const std::string now = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
    if (now.empty()) return false;
    for (const long number : numbers) {
      if (now.rfind(std::to_string(number) + " ", 0) == 0) return true;
    }
    ::usleep(100);
  }
  return false;
}

bool WaitUntilInOpen(pid_t pid) { return WaitUntilIn(pid, {SYS_openat}); }

int ExitStatus(pid_t pid) {
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// The opens in a trace that name `name` or reopen a file looked at (through
// /proc/self/fd, by the look's number), one a line, without their results.
// Which of this run's descriptors a folder got is no matter: its number shows as D.
std::string OpensOf(const std::string& tracePath, const std::string& name) {
  std::ifstream trace(tracePath);
  std::string opens;
  for (std::string line; std::getline(trace, line);) {
    if (line.rfind("openat", 0) != 0) continue;
    const std::size_t quote = line.find('"');
    const std::size_t digits = line.find_first_not_of("0123456789", quote + 1);
    const bool reopen = quote != std::string::npos && digits > quote + 1 && line[digits] == '"';
    if (!reopen && line.find(name + "\"") == std::string::npos) continue;
    const std::size_t paren = line.find('(');
    const std::size_t comma = line.find(',');
    if (paren < comma && comma != std::string::npos && line.find_first_not_of("0123456789", paren + 1) == comma) {
      line = line.substr(0, paren + 1) + "D" + line.substr(comma);
    }
    opens += line.substr(0, line.find(" = ")) + "\n";
  }
  return opens;
}

// A FIFO or a device is only looked at (O_PATH, which runs no driver code and
// never waits) and never opened: a peer blocked on a FIFO is still blocked after
// the run, and the bytes it sends or waits for reach the other end intact once
// that end is opened. Where strace is at hand, the trace shows the one open.
TEST(Faults, FifoOrDeviceIsOnlyLookedAt) {
  const bool traced = ::access("/usr/bin/strace", X_OK) == 0 && support::Wrapper().empty();
  enum class What { FifoWriter, FifoReader, Device };
  for (const What what : {What::FifoWriter, What::FifoReader, What::Device}) {
    for (const bool batch : {false, true}) {
      const bool writer = what == What::FifoWriter;
      const std::string why = std::string(what == What::Device ? "device" : writer ? "writer" : "reader") +
                              (batch ? ", batch" : ", single file");
      TempDir dir;
      const std::string node = dir / "take.wav";
      pid_t peer = -1;
      if (what == What::Device) {
        // /dev/null's numbers; where no node can be made here, /dev/null itself.
        if (::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
          ASSERT_EQ(::symlink("/dev/null", node.c_str()), 0);
        }
      } else {
        ASSERT_EQ(::mkfifo(node.c_str(), 0666), 0);
        peer = ::fork();
        ASSERT_GE(peer, 0);
        if (peer == 0) {
          char got[8];
          if (writer) {
            const int fd = ::open(node.c_str(), O_WRONLY);
            ::_exit(fd >= 0 && ::write(fd, "take", 4) == 4 ? 0 : 1);
          }
          const int fd = ::open(node.c_str(), O_RDONLY);
          ::_exit(fd >= 0 && ::read(fd, got, sizeof got) == 4 && std::memcmp(got, "take", 4) == 0 ? 0 : 1);
        }
        ASSERT_TRUE(WaitUntilInOpen(peer)) << why << ": the peer did not come to wait in its open";
      }
      // As root, a batch does not follow the link that stands in for a device.
      const bool linked = what == What::Device && std::filesystem::is_symlink(node);
      WriteFile(dir / "list.txt", "take.wav\n");
      const std::vector<std::string> args =
          batch ? std::vector<std::string>{"list.txt", dir.path().string() + "/"} : std::vector<std::string>{node};
      auto opt = RunOptions::InDir(dir.path());
      opt.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};  // the leak checker cannot run under ptrace
      std::vector<std::string> straced = {"-qq", "-o", dir / "trace.txt", "-e", "trace=openat,openat2", WAVLEN_BINARY};
      straced.insert(straced.end(), args.begin(), args.end());
      const auto r = traced ? support::RunProgram("/usr/bin/strace", straced, opt) : Tool(args, opt);
      EXPECT_EQ(r.out, (batch ? ListCount(1) : "") + NotFound(node)) << why;
      EXPECT_EQ(r.err, "") << why;
      EXPECT_EQ(r.status, 0) << why;
      if (traced) {
        const std::string look = batch && ::geteuid() == 0
                                     ? "openat2(D, \"take.wav\", {flags=O_RDONLY|O_CLOEXEC|O_PATH, "
                                       "resolve=RESOLVE_NO_SYMLINKS|RESOLVE_BENEATH}, 24)\n"
                                     : "openat(AT_FDCWD, \"" + node + "\", O_RDONLY|O_CLOEXEC|O_PATH)\n";
        EXPECT_EQ(OpensOf(dir / "trace.txt", "take.wav"), look) << why << (linked ? ", a link to /dev/null" : "");
      }
      if (peer < 0) continue;
      if (!WaitUntilInOpen(peer)) {
        ADD_FAILURE() << why << ": the peer was released";
        ::kill(peer, SIGKILL);
        ExitStatus(peer);
        continue;
      }

      // The other end, opened now, finds its peer still there.
      if (writer) {
        const int fd = ::open(node.c_str(), O_RDONLY);
        char got[8];
        EXPECT_EQ(::read(fd, got, sizeof got), 4) << why;
        EXPECT_EQ(std::string_view(got, 4), "take") << why;
        ::close(fd);
      } else {
        const int fd = ::open(node.c_str(), O_WRONLY);
        EXPECT_EQ(::write(fd, "take", 4), 4) << why;
        ::close(fd);
      }
      EXPECT_EQ(ExitStatus(peer), 0) << why;
    }
  }
}

int gLeaseFd = -1;
long gCutTo = -1;

// A file under a lease, as Samba holds them for the files its clients have open.
// A read lease stands until the file is opened for writing: then the open asks
// the holder to let go (SIGIO), the holder does, and the file is repaired, not
// reported missing; a correct file is never opened for writing, so its holder is
// never asked. A write lease is broken by the open for reading; a holder that
// cuts the file short before it lets go leaves a file whose length is taken
// again: it is repaired for the bytes it holds then.
TEST(Faults, FileUnderALease) {
  struct Case {
    const char* why;
    int lease;
    long cutTo;  // the holder cuts the file to this length before it lets go; -1: not
    std::string before;
    std::string line;
    std::string after;
    bool asked;  // the holder is asked to let go
  };
  const Case cases[] = {
      {"read lease, needs a fix", F_RDLCK, -1, kBroken, texts::kFixed, kFixed, true},
      {"read lease, correct", F_RDLCK, -1, kFixed, texts::kCorrect, kFixed, false},
      {"write lease, cut to 60 bytes by its holder", F_WRLCK, 60, kBroken, texts::kFixed,
       kCutTo60Fixed, true},
  };
  for (const auto& c : cases) {
    for (const bool batch : {false, true}) {
      const std::string why = std::string(c.why) + (batch ? ", batch" : ", single file");
      TempDir dir;
      const std::string path = dir / "f.wav";
      WriteFile(path, c.before);
      WriteFile(dir / "list.txt", "f.wav\n");
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      const pid_t holder = ::fork();
      ASSERT_GE(holder, 0);
      if (holder == 0) {
        ::close(ready[0]);
        ::alarm(60);  // never left waiting for a break that does not come
        gCutTo = c.cutTo;
        struct sigaction letGo {};
        letGo.sa_handler = [](int) {
          if (gCutTo >= 0 && ::ftruncate(gLeaseFd, gCutTo) != 0) ::_exit(4);
          ::_exit(::fcntl(gLeaseFd, F_SETLEASE, F_UNLCK) == 0 ? 0 : 3);
        };
        ::sigaction(SIGIO, &letGo, nullptr);
        gLeaseFd = ::open(path.c_str(), c.lease == F_WRLCK ? O_RDWR : O_RDONLY);
        if (gLeaseFd < 0 || ::fcntl(gLeaseFd, F_SETLEASE, c.lease) != 0) ::_exit(2);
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

      const auto r = batch ? Tool({"list.txt", dir.path().string() + "/"}, RunOptions::InDir(dir.path()))
                           : Tool({path});
      EXPECT_EQ(r.out, std::string(batch ? ListCount(1) : "") + support::Line(c.line, path))
          << why;
      EXPECT_EQ(r.status, 0) << why;
      EXPECT_EQ(ReadFile(path), c.after) << why;
      if (c.asked) {
        EXPECT_EQ(ExitStatus(holder), 0) << why << ": the holder did not let go on SIGIO";
      } else {
        int ws = 0;
        EXPECT_EQ(::waitpid(holder, &ws, WNOHANG), 0) << why << ": the holder was asked to let go";
        ::kill(holder, SIGKILL);
        ExitStatus(holder);
      }
    }
  }
}

// Where there is no procfs at /proc (none mounted, or something else mounted
// there), files are opened again by their path, and each open must lead to the
// file looked at. Shown in a mount namespace of the run's own, with an empty
// tmpfs on /proc, or one holding a folder self/fd. A batch under the root rules
// reads fs.protected_hardlinks only through the procfs it checked, and only
// from procfs: with none, or with a `1` planted on a tmpfs (on /proc, or on
// /proc/sys/fs over a real procfs), it writes nothing.
TEST(Faults, WithoutProcfsFilesAreOpenedByTheirPath) {
  if (!support::Wrapper().empty()) GTEST_SKIP() << "the wrapper (valgrind) cannot start without /proc";
  if (support::kSanitized) GTEST_SKIP() << "the sanitizers' runtime cannot start without /proc";
  const std::string mountProc = "mount -t tmpfs tmpfs /proc && ";
  const std::string plant = "echo 1 > /proc/sys/fs/protected_hardlinks && ";
  const std::pair<const char*, std::string> mounts[] = {
      {"no /proc", mountProc},
      {"a tmpfs on /proc with self/fd in it", mountProc + "mkdir -p /proc/self/fd && "},
      {"a tmpfs on /proc with self/fd and a planted protected_hardlinks",
       mountProc + "mkdir -p /proc/self/fd /proc/sys/fs && " + plant},
      {"procfs on /proc, a tmpfs on /proc/sys/fs with a planted protected_hardlinks",
       "mount -t tmpfs tmpfs /proc/sys/fs && " + plant},
  };
  for (const auto& [why, then] : mounts) {
    TempDir dir;
    WriteFile(dir / "ok.wav", kFixed);
    WriteFile(dir / "fix.wav", kBroken);
    WriteFile(dir / "root.wav", kBroken);
    ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0666), 0);
    WriteFile(dir / "list.txt", "ok.wav\nroot.wav\n");
    auto opt = RunOptions::InDir(dir.path());
    opt.prefix = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                  then + "exec \"$@\"", "sh"};
    if (::geteuid() != 0 || Tool({"ok.wav"}, opt).status != 0) {
      GTEST_SKIP() << "no mount namespace with a tmpfs on /proc here (needs root and unshare)";
    }
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"ok.wav"}, Correct("ok.wav")},
        {{"fix.wav"}, Fixed("fix.wav")},
        {{"fifo.wav"}, NotFound("fifo.wav")},
        {{"list.txt", ""},
         ListCount(2) + Correct("ok.wav") + Unwritten("root.wav")},
    };
    for (const auto& [args, out] : cases) {
      const auto r = Tool(args, opt);
      EXPECT_EQ(r.out, out) << why;
      EXPECT_EQ(r.err, "") << why;
      EXPECT_EQ(r.status, 0) << why;
    }
    EXPECT_EQ(ReadFile(dir / "ok.wav"), kFixed) << why;
    EXPECT_EQ(ReadFile(dir / "fix.wav"), kFixed) << why;
    EXPECT_EQ(ReadFile(dir / "root.wav"), kBroken) << why;
  }
}

const std::string kCountLine = ListCount(3);
const std::string kALine = Fixed("a.wav");

struct LostLineCase {
  const char* name;  // the test's
  const char* why;
  std::vector<std::string> args;
  std::string stdoutPath;  // "log" for a log file in the scratch folder
  long long fileSizeLimit;
  bool readerGone;
  int status;
  std::string log;      // what the log file holds afterwards
  std::string fixed;    // which of a, b, c end fixed
};

void PrintTo(const LostLineCase& c, std::ostream* os) { *os << c.why; }

class LostLine : public ::testing::TestWithParam<LostLineCase> {};

TEST_P(LostLine, ReportLineThatCannotBeWrittenStopsTheRun) {
  const LostLineCase& c = GetParam();
  if (c.fileSizeLimit >= 0 && !support::Wrapper().empty()) GTEST_SKIP() << "the wrapper cannot start under the limit";
  TempDir dir;
  for (const char* name : {"a.wav", "b.wav", "c.wav"}) WriteFile(dir / name, kBroken);
  WriteFile(dir / "list.txt", "a.wav\nb.wav\nc.wav\n");
  auto opt = RunOptions::InDir(dir.path());
  opt.stdoutPath = c.stdoutPath == "log" ? dir / "log.txt" : c.stdoutPath;
  opt.fileSizeLimit = c.fileSizeLimit;
  opt.stdoutReaderGone = c.readerGone;
  const auto r = Tool(c.args, opt);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  if (c.stdoutPath == "log") {
    EXPECT_EQ(ReadFile(dir / "log.txt"), c.log);
  }
  for (const char name : {'a', 'b', 'c'}) {
    const bool fixed = c.fixed.find(name) != std::string::npos;
    EXPECT_EQ(ReadFile(dir / (std::string(1, name) + ".wav")), fixed ? kFixed : kBroken) << name;
  }
}

// A report line that cannot be written ends the run with status 1 and nothing on
// standard error, before another file is opened: a file is never changed without
// its line. A pipe whose reader has gone ends the run by SIGPIPE, as for any filter.
INSTANTIATE_TEST_SUITE_P(, LostLine, ::testing::Values(
    LostLineCase{"OneFileOnAFullDisk", "one file, standard output on a full disk: handled, then status 1", {"a.wav"},
                 "/dev/full", -1, false, 1, "", "a"},
    LostLineCase{"BatchOnAFullDisk", "a batch on a full disk: the count line is lost and no file is opened",
                 {"list.txt", ""}, "/dev/full", -1, false, 1, "", ""},
    LostLineCase{"LogAtTheFileSizeLimit",
                 "a log that reaches the file size limit with b's line: b handled, c never opened", {"list.txt", ""},
                 "log", static_cast<long long>(kCountLine.size() + kALine.size()), false, 1, kCountLine + kALine, "ab"},
    LostLineCase{"ReaderGone", "a pipe whose reader has gone: SIGPIPE before any file is opened", {"list.txt", ""}, "",
                 -1, true, 128 + SIGPIPE, "", ""}),
    [](const auto& row) { return std::string(row.param.name); });

// Standard output that cannot take a line at all (closed, so that the first
// open would take its number, or open only for reading, or as a path) is found
// out before anything is opened: status 1, nothing on standard error, and the
// file and the list are not opened. Where strace is at hand, the trace shows no
// open.
TEST(Faults, StandardOutputThatCannotTakeALineOpensNothing) {
  // The sanitizers' runtime opens files of its own.
  const bool traced = ::access("/usr/bin/strace", X_OK) == 0 && support::Wrapper().empty() && !support::kSanitized;
  struct Case {
    const char* why;
    bool closed;
    int flags;  // how /dev/null is opened as standard output, where it is not closed
  };
  const Case cases[] = {
      {"closed", true, 0},
      {"open only for reading", false, O_RDONLY},
      {"opened as a path (O_PATH)", false, O_PATH},
  };
  for (const auto& c : cases) {
    for (const bool batch : {false, true}) {
      const std::string why = std::string(c.why) + (batch ? ", batch" : ", single file");
      TempDir dir;
      WriteFile(dir / "f.wav", kBroken);
      WriteFile(dir / "list.txt", "f.wav\n");
      auto opt = RunOptions::InDir(dir.path());
      opt.stdoutClosed = c.closed;
      if (!c.closed) {
        opt.stdoutPath = "/dev/null";
        opt.stdoutFlags = c.flags;
      }
      const std::vector<std::string> args = batch ? std::vector<std::string>{"list.txt", ""}
                                                  : std::vector<std::string>{"f.wav"};
      const auto r = Tool(args, opt);
      EXPECT_EQ(r.status, 1) << why;
      EXPECT_EQ(r.err, "") << why;
      EXPECT_EQ(ReadFile(dir / "f.wav"), kBroken) << why;
      // strace's own trace file would take a closed descriptor 1 itself.
      if (!traced || c.closed) continue;
      opt.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};  // the leak checker cannot run under ptrace
      std::vector<std::string> straced = {"-qq", "-f", "-o", dir / "trace.txt", WAVLEN_BINARY};
      straced.insert(straced.end(), args.begin(), args.end());
      EXPECT_EQ(support::RunProgram("/usr/bin/strace", straced, opt).status, 1) << why;
      std::ifstream trace(dir / "trace.txt");
      bool checked = false;
      for (std::string line; std::getline(trace, line);) {
        checked = checked || line.find("fcntl(1, F_GETFL)") != std::string::npos;
        EXPECT_FALSE(checked && (line.find("open") != std::string::npos || line.find("write(") != std::string::npos))
            << why << ": " << line;
      }
      EXPECT_TRUE(checked) << why;
    }
  }
}

// Standard output that another program sharing it left non-blocking, and full
// for now: each line is waited out, not given up, so no fixed file goes without
// its line.
TEST(Faults, NonBlockingOutputThatIsFullForNowIsWaitedOn) {
  TempDir dir;
  for (const char* name : {"a.wav", "b.wav", "c.wav"}) WriteFile(dir / name, kBroken);
  WriteFile(dir / "list.txt", "a.wav\nb.wav\nc.wav\n");
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_GE(::fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
  const std::string filler(4096 - 20, 'x');  // the pipe's reader is slow: it is nearly full
  ASSERT_EQ(::write(out[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  ASSERT_EQ(::fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
  const std::string dirPath = dir.path().string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    if (::chdir(dirPath.c_str()) != 0) ::_exit(126);
    ::execl(WAVLEN_BINARY, WAVLEN_BINARY, "list.txt", "", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The pipe is read once the program waits (poll) for room in it.
  if (!WaitUntilIn(pid, {SYS_poll, SYS_ppoll})) {
    ADD_FAILURE() << "the program did not come to wait for room in its output (ended first, or not in "
                  << support::kGiveUpMicros / 1'000'000 << " s)";
    ::kill(pid, SIGKILL);
  }
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
  EXPECT_EQ(got, filler + ListCount(3) + Fixed("a.wav") + Fixed("b.wav") + Fixed("c.wav"));
  for (const char* name : {"a.wav", "b.wav", "c.wav"}) EXPECT_EQ(ReadFile(dir / name), kFixed) << name;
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
    EXPECT_TRUE(two.out == Fixed(path) ||
                two.out == Correct(path))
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
    const std::string name = support::NumberedName(i);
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
  EXPECT_EQ(lines[0] + "\n", ListCount(512));
  // A kill between a repair's two writes leaves the RIFF size written and the
  // data size not: a file that still reads as before, which the next run
  // finishes.
  const std::string halfFixed = Canonical(B("\x00\x00\x00\x00"), kPayload, 136);
  int fixed = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "W/f" + std::to_string(i) + ".wav";
    const std::string bytes = ReadFile(dir / name);
    EXPECT_TRUE(bytes == kBroken || bytes == halfFixed || bytes == kFixed) << name;
    fixed += bytes != kBroken;
    if (static_cast<std::size_t>(i) + 1 < lines.size()) {
      EXPECT_EQ(lines[static_cast<std::size_t>(i) + 1] + "\n", Fixed(name));
      EXPECT_EQ(bytes, kFixed) << name;
    }
  }
  // At most the file in hand when the kill came is changed without its line.
  EXPECT_LE(static_cast<std::size_t>(fixed), lines.size());

  // The next run finishes every file.
  EXPECT_EQ(Tool({"list.txt", "W/"}, RunOptions::InDir(dir.path())).status, 0);
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(ReadFile(dir / ("W/f" + std::to_string(i) + ".wav")), kFixed) << i;
}

}  // namespace

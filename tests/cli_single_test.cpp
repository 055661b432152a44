// The program as a user meets it: one file named on the command line.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

using support::B;
using support::Canonical;
using support::Correct;
using support::Fixed;
using support::Line;
using support::ListCount;
using support::ListMissing;
using support::NotFound;
using support::ReadAt;
using support::ReadFile;
using support::TempDir;
using support::Tool;
using support::Unwritten;
using support::WriteFile;

// The usage text, byte for byte.
const std::string kUsage =
    "\n"
    "Wavlen 1.01 by Orvatek\n"
    "\n"
    "This program will fix a wavefile header that indicates an incorrect file length.\n"
    "\n"
    "If you enter a single wavefile as the command line argument, one file will be checked/fixed.\n"
    "\n"
    "Example:\n"
    "wavlen_32bit guitar.wav\n"
    "\n"
    "If you enter 2 command line arguments:\n"
    "\n"
    "Argument 1 is a text file containing a list of wavefiles (512 max), each on a new line.\n"
    "Argument 2 is the directory of the wavefiles.  Include the slash.\n"
    "\n"
    "Example:\n"
    "wavlen_32bit mylist.txt WaveFiles/\n"
    "\n";

TEST(CommandLine, NoArgumentsShowsUsageWithStatus1) {
  const auto r = Tool({});
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

// `wavlen_32bit *.wav` in a folder of three takes or more: the usage text and
// status 1, and no file is opened.
TEST(CommandLine, ThreeOrMoreArgumentsShowUsageWithStatus1) {
  TempDir dir;
  const std::string before = Canonical(std::string(4, '\0'), std::string(100, 'a'));
  WriteFile(dir / "a.wav", before);
  for (const auto& args : {std::vector<std::string>{"a.wav", "a.wav", "a.wav"},
                           std::vector<std::string>{"a.wav", "b", "c", "d"}}) {
    const auto r = Tool(args, support::RunOptions::InDir(dir.path()));
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(ReadFile(dir / "a.wav"), before);
}

TEST(CommandLine, ADashIsJustAPath) {
  TempDir dir;
  auto r = Tool({"-h"}, support::RunOptions::InDir(dir.path()));
  EXPECT_EQ(r.out, NotFound("-h"));
  EXPECT_EQ(r.status, 0);

  WriteFile(dir / "--help", Canonical(std::string(4, '\0'), std::string(100, 'a')));
  r = Tool({"--help"}, support::RunOptions::InDir(dir.path()));
  EXPECT_EQ(r.out, Fixed("--help"));
}

// Every report line and the usage text, byte for byte as scripts match them,
// from the program itself. The other tests name the lines they expect through
// support's helpers, which take the program's own texts: this test alone holds
// the bytes, so that a change to a text cannot pass unseen. The program runs
// unwrapped, as only its output is looked at here, and a wrapper cannot start
// under a file size limit.
TEST(Golden, EveryReportLineAndTheUsageText) {
  TempDir dir;
  WriteFile(dir / "ok.wav", Canonical(B("\x04\x00\x00\x00"), "abcd", 40));
  WriteFile(dir / "fix.wav", Canonical(B("\x00\x00\x00\x00"), "abcd"));
  WriteFile(dir / "again.wav", Canonical(B("\x00\x00\x00\x00"), "abcd"));
  WriteFile(dir / "notes.txt", "not a wave file");
  WriteFile(dir / "cut.wav", Canonical(B("\x00\x00\x00\x00"), "abcd").substr(0, 42));
  WriteFile(dir / "huge.wav", Canonical(B("\x00\x00\x00\x00"), ""));
  ASSERT_EQ(::truncate((dir / "huge.wav").c_str(), 5LL << 30), 0);  // sparse
  WriteFile(dir / "list.txt", "ok.wav\nfix.wav\nmissing.wav\nnotes.txt\ncut.wav\nhuge.wav\n");
  auto opt = support::RunOptions::InDir(dir.path());
  auto r = support::RunProgram(WAVLEN_BINARY, {"list.txt", ""}, opt);
  EXPECT_EQ(r.out,
            "Read a list containing 6 files\n"
            "The header in ok.wav appears to be correct.\n"
            "Header was fixed successfully in fix.wav.\n"
            "File called missing.wav cannot be found.\n"
            "Cannot find data block in wave file!\n"
            "The header in cut.wav is incomplete and cannot be fixed.\n"
            "The data in huge.wav is too large for a wavefile header.\n");
  EXPECT_EQ(r.status, 0);

  opt.fileSizeLimit = 0;
  r = support::RunProgram(WAVLEN_BINARY, {"again.wav"}, opt);
  EXPECT_EQ(r.out, "Unable to write data to header in again.wav.\n");
  EXPECT_EQ(r.status, 0);

  r = support::RunProgram(WAVLEN_BINARY, {"nolist.txt", ""}, support::RunOptions::InDir(dir.path()));
  EXPECT_EQ(r.out, "List called nolist.txt does not exist\n");
  EXPECT_EQ(r.status, 1);

  r = support::RunProgram(WAVLEN_BINARY, {});
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

// One file, its bytes before, the line the program prints and the bytes after.
struct FileCase {
  const char* why;
  std::string before;
  std::string line;  // %s stands for the path
  std::string after;  // empty: the file must be unchanged
};

TEST(SingleFile, OutcomesAndBytes) {
  using support::Be32;
  using support::Chunk;
  using support::kFmt;
  using support::kFmt8;
  using support::Le32;
  using support::Le64;
  using support::Patched;
  using support::Rf64;
  using support::Wave;
  const std::string payload(100, '\x7f');
  const std::string correct = Canonical(B("\x64\x00\x00\x00"), payload, 136);
  const std::string riffWave = B("RIFF\0\0\0\0WAVE");  // its chunks cannot be walked: the tag is searched
  const std::string nearEnd = riffWave + std::string(131060, '\0') + B("data\x05\x00\x00\x00") + "12345";
  const std::string list = Chunk("LIST", B("INFOINAM\x06\x00\x00\x00Take 1"));  // 26 bytes
  // A title holding "data" at an even offset, in a LIST chunk before the audio.
  const std::string titled = Wave(kFmt + Chunk("LIST", B("INFOINAM\x0a\x00\x00\x00has data!\x00")));
  const std::string odd = Wave(kFmt8 + "data" + Le32(99) + payload.substr(1) + std::string(1, '\0'));
  const std::string rifxHead = "RIFX" + Be32(0) + "WAVEfmt " + Be32(16) + B("\x00\x01\x00\x02\x00\x00\xac\x44\x00\x02\xb1\x10\x00\x04\x00\x10");
  const FileCase cases[] = {
      {"correct file", correct, texts::kCorrect, ""},
      {"a correct data size beside a RIFF size that ends at the data chunk's header: the RIFF size is written",
       Canonical(B("\x64\x00\x00\x00"), payload, 36), texts::kFixed, correct},
      {"size zero gets 100, and the RIFF size 136", Canonical(B("\x00\x00\x00\x00"), payload),
       texts::kFixed, correct},
      {"placeholder 0xFFFFFFFF", Canonical(B("\xFF\xFF\xFF\xFF"), payload), texts::kFixed,
       correct},
      {"placeholder 0x7FFFF000", Canonical(B("\x00\xF0\xFF\x7F"), payload), texts::kFixed,
       correct},
      {"a placeholder followed by a LIST chunk: the audio ends where the LIST begins",
       Canonical(B("\x00\xF0\xFF\x7F"), payload) + list, texts::kFixed,
       Canonical(B("\x64\x00\x00\x00"), payload, 162) + list},
      {"a LIST chunk after the audio is left alone", correct + list, texts::kCorrect, ""},
      {"a LIST chunk cut inside its text is left alone", correct + list.substr(0, 20),
       texts::kCorrect, ""},
      {"an odd data size, its pad byte and a LIST chunk", odd + list, texts::kCorrect, ""},
      {"a cut-short recording followed by nothing", Canonical(B("\x64\x00\x00\x00"), payload.substr(0, 60), 136),
       texts::kFixed, Canonical(B("\x3c\x00\x00\x00"), payload.substr(0, 60), 96)},
      {"a recording cut mid-frame: whole frames, the bytes left stay",
       Canonical(B("\x64\x00\x00\x00"), payload.substr(0, 63), 136), texts::kFixed,
       Canonical(B("\x3c\x00\x00\x00"), payload.substr(0, 63), 96)},
      {"data text in a title before the audio is not the tag", titled + "data" + Le32(0) + payload,
       texts::kFixed, Patched(titled, 4, Le32(166)) + "data" + Le32(100) + payload},
      {"RF64 complete", Rf64(100, payload), texts::kCorrect, ""},
      {"RF64 with its ds64 data size zeroed: ds64's RIFF size, data size and sample count",
       Rf64(0, payload), texts::kFixed,
       Patched(Rf64(0, payload), 20, Le64(172) + Le64(100) + Le64(25))},
      {"RF64 stopped cold, both sizes 0: the marker and ds64", Rf64(0, payload, "RF64", 0),
       texts::kFixed, Patched(Rf64(0, payload), 20, Le64(172) + Le64(100) + Le64(25))},
      {"RF64 without a ds64 chunk", Wave(kFmt + "data" + Le32(0xFFFFFFFF) + payload, "RF64"),
       texts::kIncomplete, ""},
      {"a size that would make a broken header before the tag stand is not written",
       Wave(kFmt) + "xxdata" + Le32(0x7FFFF000) + std::string(65536, '\x01'),
       texts::kIncomplete, ""},
      {"RIFX correct", Patched(rifxHead, 4, Be32(136)) + "data" + Be32(100) + payload,
       texts::kCorrect, ""},
      {"RIFX with wrong sizes gets big-endian ones", rifxHead + "data" + Be32(0) + payload,
       texts::kFixed, Patched(rifxHead, 4, B("\x00\x00\x00\x88")) + "data" +
       B("\x00\x00\x00\x64") + payload},
      {"found by the search at the last probe offset: only the data size",
       nearEnd.substr(0, 131076) + B("\x00\x00\x00\x00") + "12345", texts::kFixed, nearEnd},
      {"tag one probe too far", riffWave + std::string(131062, '\0') + B("data\x00\x00\x00\x00") + "12345",
       texts::kNoData, ""},
      {"not a WAVE file: no tag is looked for", std::string(1000, 'x'), texts::kNoData, ""},
      {"not a WAVE file: a list of names with data at an even offset", "session1/take_1.wav\ndata/take_02.wav\n",
       texts::kNoData, ""},
      {"not a WAVE file: it begins with the tag", B("data\x00\x00\x00\x00") + payload,
       texts::kNoData, ""},
      {"empty file", "", texts::kNoData, ""},
      {"file ends inside the size field", correct.substr(0, 42), texts::kIncomplete,
       ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "f.wav";
    WriteFile(path, c.before);
    const auto r = Tool({path});
    EXPECT_EQ(r.out, Line(c.line, path)) << c.why;
    EXPECT_EQ(r.err, "") << c.why;
    EXPECT_EQ(r.status, 0) << c.why;
    EXPECT_EQ(ReadFile(path), c.after.empty() ? c.before : c.after) << c.why;
    // A second run finds every file it fixed correct.
    if (!c.after.empty()) {
      EXPECT_EQ(Tool({path}).out, Line(texts::kCorrect, path)) << c.why;
    }
  }
}

// A correct file is never opened for writing: its modification time stays, and a
// folder watcher sees it closed unwritten, while the file that needed a fix is
// seen closed after writing.
TEST(SingleFile, CorrectFileIsNeverOpenedForWriting) {
  TempDir dir;
  const std::string ok = dir / "ok.wav";
  WriteFile(ok, Canonical(B("\x04\x00\x00\x00"), "abcd"));
  WriteFile(dir / "fix.wav", Canonical(B("\x00\x00\x00\x00"), "abcd"));
  const timeval old[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(::utimes(ok.c_str(), old), 0);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MODIFY), 0);

  EXPECT_EQ(Tool({ok}).out, Correct(ok));
  EXPECT_EQ(Tool({dir / "fix.wav"}).out, Fixed((dir / "fix.wav")));

  std::string seen;  // "event name" lines
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      const std::string name = e->len ? e->name : "";
      if (e->mask & IN_CLOSE_WRITE) seen += "close-write " + name + "\n";
      if (e->mask & IN_MODIFY) seen += "modify " + name + "\n";
      if ((e->mask & IN_CLOSE_NOWRITE) && name == "ok.wav") seen += "close-nowrite " + name + "\n";
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(seen, "close-nowrite ok.wav\nmodify fix.wav\nclose-write fix.wav\n");
  struct stat st {};
  ASSERT_EQ(::stat(ok.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 946684800);
}

TEST(SingleFile, LargeSparseFiles) {
  using support::Chunk;
  using support::Le32;
  using support::Rf64;
  TempDir dir;
  const long long GiB = 1LL << 30;
  const std::string zero = Canonical(B("\x00\x00\x00\x00"), "");
  const std::string list = Chunk("LIST", B("INFOINAM\x06\x00\x00\x00Take 1"));  // 26 bytes
  const std::string ff = "\xFF\xFF\xFF\xFF";
  // As ffmpeg -rf64 auto writes to a pipe: room for ds64 at 12, placeholder sizes.
  const std::string longTake = support::Wave(Chunk("JUNK", std::string(28, '\0')) + support::kFmt + "data" + ff);
  struct Case {
    const char* why;
    std::string head;  // the first bytes
    std::string tail;  // the last bytes; zeros between
    long long length;
    std::string line;
    std::string after;  // the first bytes afterwards
  };
  const Case cases[] = {
      {"3 GiB: payload 3 GiB - 44 fits 32 bits", zero, "", 3 * GiB, texts::kFixed,
       Canonical(B("\xD4\xFF\xFF\xBF"), "", 0xBFFFFFF8)},
      {"4 GiB + 43: payload 2^32 - 1, whole frames 2^32 - 4, a RIFF size past 32 bits", zero, "", 4 * GiB + 43,
       texts::kFixed, Canonical(B("\xFC\xFF\xFF\xFF"), "", 0xFFFFFFFF)},
      {"4 GiB + 44: payload 2^32", zero, "", 4 * GiB + 44, texts::kTooLarge,
       zero},
      {"5 GiB", zero, "", 5 * GiB, texts::kTooLarge, zero},
      {"3 GiB, correct, with a LIST chunk at its end", Canonical(Le32(3 * GiB - 72), ""), list, 3 * GiB - 2,
       texts::kCorrect, Canonical(Le32(3 * GiB - 72), "")},
      {"a RIFF take of 5 GiB with room at 12 becomes RF64", longTake, "", 5 * GiB,
       texts::kFixed,
       "RF64" + ff + "WAVEds64" + Le32(28) + support::Le64(0x13FFFFFF8) + support::Le64(0x13FFFFFB0) +
           support::Le64(0x4FFFFFEC) + Le32(0) + longTake.substr(48, 28) + ff},
      {"a RIFF take of 2^32 + 64 bytes of audio with room at 12 becomes RF64", longTake, "", 72 + 8 + (4 * GiB + 64),
       texts::kFixed,
       "RF64" + ff + "WAVEds64" + Le32(28) + support::Le64(72 + 4 * GiB + 64) + support::Le64(4 * GiB + 64) +
           support::Le64(GiB + 16) + Le32(0) + longTake.substr(48, 28) + ff},
      {"RF64 of 5 GiB cut short: ds64 gets the sizes", Rf64(6 * GiB, ""), "", 5 * GiB,
       texts::kFixed,
       support::Patched(Rf64(6 * GiB, ""), 20, support::Le64(0x13FFFFFF8) + support::Le64(0x13FFFFFB0) +
                                                   support::Le64(0x4FFFFFEC))},
  };
  for (const auto& c : cases) {
    const std::string path = dir / "big.wav";
    WriteFile(path, c.head);
    ASSERT_EQ(::truncate(path.c_str(), c.length), 0);
    if (!c.tail.empty()) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_EQ(::pwrite(fd, c.tail.data(), c.tail.size(), c.length - static_cast<long long>(c.tail.size())),
                static_cast<ssize_t>(c.tail.size()));
      ::close(fd);
    }
    const auto r = Tool({path});
    EXPECT_EQ(r.out, Line(c.line, path)) << c.why;
    EXPECT_EQ(ReadAt(path, 0, c.after.size()), c.after) << c.why;
    EXPECT_EQ(ReadAt(path, c.length - static_cast<long long>(c.tail.size()), c.tail.size()), c.tail) << c.why;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.length) << c.why;
  }
}

// One file costs a few system calls from the first that names it to its report
// line, whatever its size: the look, the check of what it is, the open for
// reading, one read, the closes and the line; a file that needs a fix adds the
// open for writing, its writes and a close, and the two changes of the signal
// mask around its writes and line. Chunks after 100 MiB of audio cost
// one read more, never a read of the audio.
TEST(SingleFile, FewSystemCallsWhateverTheSize) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  if (support::kSanitized) GTEST_SKIP() << "the sanitizers' runtime makes system calls of its own";
  using support::Chunk;
  using support::Le32;
  const long long audio = 100LL << 20;
  const std::string list = Chunk("LIST", B("INFOINAM\x06\x00\x00\x00Take 1"));
  struct Case {
    const char* why;
    std::string head;
    long long length;
    std::string tail;
    std::string line;
    int reads;
    int most;  // system calls at most
  };
  const Case cases[] = {
      {"144 bytes, needs a fix", Canonical(B("\x00\x00\x00\x00"), std::string(100, 'a')), 144, "",
       Fixed("f.wav"), 1, 13},
      {"144 bytes, correct", Canonical(B("\x64\x00\x00\x00"), std::string(100, 'a')), 144, "",
       Correct("f.wav"), 1, 7},
      {"100 MiB of audio, correct", Canonical(Le32(static_cast<std::uint32_t>(audio)), ""), 44 + audio, "",
       Correct("f.wav"), 1, 7},
      {"100 MiB of audio and a LIST chunk, correct", Canonical(Le32(static_cast<std::uint32_t>(audio)), ""),
       44 + audio + 26, list, Correct("f.wav"), 2, 8},
      // The RIFF size alone: the calls of the correct file, and the write open,
      // the mask, the write, the close and the mask set back.
      {"144 bytes, the RIFF size alone wrong", Canonical(B("\x64\x00\x00\x00"), std::string(100, 'a'), 36), 144, "",
       Fixed("f.wav"), 1, 12},
      {"100 MiB of audio and a LIST chunk, RIFF size 0: the second decision reads nothing again",
       Canonical(Le32(static_cast<std::uint32_t>(audio)), "", 0), 44 + audio + 26, list,
       Fixed("f.wav"), 2, 13},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "f.wav";
    WriteFile(path, c.head);
    ASSERT_EQ(::truncate(path.c_str(), c.length - static_cast<long long>(c.tail.size())), 0);
    { std::ofstream(path, std::ios::binary | std::ios::app) << c.tail; }
    auto opt = support::RunOptions::InDir(dir.path());
    opt.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};  // the leak checker cannot run under ptrace
    const auto r = support::RunProgram("/usr/bin/strace", {"-qq", "-o", "trace.txt", WAVLEN_BINARY, "f.wav"}, opt);
    EXPECT_EQ(r.out, c.line) << c.why;
    std::ifstream trace(dir / "trace.txt");
    int calls = 0, reads = 0;
    bool started = false, reported = false;
    for (std::string line; std::getline(trace, line);) {
      started = started || (line.find("\"f.wav\"") != std::string::npos && line.rfind("execve(", 0) != 0);
      if (!started) continue;
      // After the line, only the mask set back (where the file was written) is the file's.
      if (reported && line.rfind("rt_sigprocmask(SIG_SETMASK", 0) != 0) break;
      ++calls;
      reads += line.rfind("pread64(", 0) == 0;
      if (reported) break;
      reported = line.rfind("write(1, ", 0) == 0;
    }
    EXPECT_LE(calls, c.most) << c.why;
    EXPECT_EQ(reads, c.reads) << c.why;
  }
}

TEST(SingleFile, OnlyRegularFilesAreExamined) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  ::mkdir((dir / "folder").c_str(), 0777);
  for (const std::string& path : {dir / "fifo", dir / "folder", std::string("/dev/null"), dir / "missing.wav"}) {
    const auto r = Tool({path});
    EXPECT_EQ(r.out, NotFound(path));
    EXPECT_EQ(r.status, 0);
  }
}

TEST(SingleFile, SymlinkIsFollowed) {
  TempDir dir;
  WriteFile(dir / "real.wav", Canonical(B("\x00\x00\x00\x00"), "abcd"));
  ASSERT_EQ(::symlink("real.wav", (dir / "link.wav").c_str()), 0);
  EXPECT_EQ(Tool({dir / "link.wav"}).out, Fixed((dir / "link.wav")));
  EXPECT_EQ(ReadFile(dir / "real.wav"), Canonical(B("\x04\x00\x00\x00"), "abcd", 40));
}

// Under a file size limit, with SIGXFSZ at its default as a shell leaves it: a
// write that would pass the limit is reported as failed and leaves the file as it
// was, even where the limit falls inside the size field (offsets 40 to 43), and a
// batch goes on with its next file.
TEST(SingleFile, FailedWriteIsReportedAndLeavesTheFile) {
  if (!support::Wrapper().empty()) GTEST_SKIP() << "the wrapper cannot start without writing files";
  struct Case {
    const char* why;
    long long limit;
    std::vector<std::string> args;
    std::string out;
    bool fixed;  // f.wav and g.wav end fixed; otherwise both stay as they were
  };
  const Case cases[] = {
      {"no byte may be written", 0, {"f.wav"}, Unwritten("f.wav"), false},
      {"the limit falls inside the size field", 41, {"f.wav"}, Unwritten("f.wav"), false},
      {"the limit falls on the field's last byte", 43, {"f.wav"}, Unwritten("f.wav"), false},
      {"the limit falls just past the field", 44, {"f.wav"}, Fixed("f.wav"), true},
      {"a batch goes on after a failed write", 0, {"list.txt", ""},
       ListCount(3) + Unwritten("f.wav") + Correct("ok.wav") + Unwritten("g.wav"),
       false},
  };
  const std::string before = Canonical(B("\x00\x00\x00\x00"), std::string(100, 'a'));
  const std::string fixed = Canonical(B("\x64\x00\x00\x00"), std::string(100, 'a'), 136);
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "f.wav", before);
    WriteFile(dir / "g.wav", before);
    WriteFile(dir / "ok.wav", fixed);
    WriteFile(dir / "list.txt", "f.wav\nok.wav\ng.wav\n");
    auto opt = support::RunOptions::InDir(dir.path());
    opt.fileSizeLimit = c.limit;
    const auto r = Tool(c.args, opt);
    EXPECT_EQ(r.out, c.out) << c.why;
    EXPECT_EQ(r.err, "") << c.why;
    EXPECT_EQ(r.status, 0) << c.why;
    EXPECT_EQ(ReadFile(dir / "f.wav"), c.fixed ? fixed : before) << c.why;
    EXPECT_EQ(ReadFile(dir / "g.wav"), before) << c.why;
  }
}

// `lines` as a terminal shows them, each ended with CR LF.
std::string OnTerminal(const std::string& lines) {
  std::string shown;
  for (const char c : lines) {
    if (c == '\n') shown += '\r';
    shown += c;
  }
  return shown;
}

// On a terminal, the control characters of a name (ESC, CR, DEL, the C1
// controls as UTF-8 writes them, C2 80 to C2 9F, and a raw byte 0x80 to 0x9F
// outside a well-formed UTF-8 sequence, such as 0x9B, the 8-bit CSI) show as one
// `?` each, so that a name cannot move the cursor or erase its own line; other
// bytes, C2 A0, C4 80 and a four-byte character among them, go out as they are.
// To a pipe or a file every byte goes out as it is.
TEST(SingleFile, ControlCharactersInNamesOnATerminal) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script (bsdutils) is not installed";
  TempDir dir;
  const std::string name = "a\x1b[2K\rb\xc2\x9b" "c\xc2\xa0\x7f\x9b" "1m\xc4\x80\xe0\x80\x9b\xf0\x9f\x8e\xb5\xed\xa0\x80.wav";
  const std::string shown = "a?[2K?b?c\xc2\xa0??1m\xc4\x80\xe0??\xf0\x9f\x8e\xb5\xed\xa0?.wav";
  const std::string list = "no\x1b]0;x\x07list";
  WriteFile(dir / name, Canonical(B("\x04\x00\x00\x00"), "abcd"));
  WriteFile(dir / "list.txt", name + "\n");
  struct Case {
    std::vector<std::string> args;
    bool terminal;
    std::string out;
  };
  const Case cases[] = {
      {{name}, false, Correct(name)},
      // The terminal ends each line with CR LF.
      {{name}, true, OnTerminal(Correct(shown))},
      {{"list.txt", ""}, true, OnTerminal(ListCount(1) + Correct(shown))},
      {{list, ""}, false, ListMissing(list)},
      {{list, ""}, true, OnTerminal(ListMissing("no?]0;x?list"))},
  };
  for (const auto& c : cases) {
    auto opt = support::RunOptions::InDir(dir.path());
    support::Result r;
    if (c.terminal) {
      // script gives the program a pseudo-terminal; the names reach it through
      // the environment, untouched by any quoting.
      std::string command = "exec";
      for (const auto& word : support::Wrapper()) command += " '" + word + "'";
      command += " '" + std::string(WAVLEN_BINARY) + "'";
      for (std::size_t i = 0; i < c.args.size(); ++i) {
        command += " \"$ARG" + std::to_string(i) + "\"";
        opt.env.emplace_back("ARG" + std::to_string(i), c.args[i]);
      }
      // Standard error stays apart, as a wrapper writes its own notes there.
      r = support::RunProgram("/usr/bin/script", {"-q", "-e", "-c", command + " 2>/dev/null", "/dev/null"}, opt);
    } else {
      r = Tool(c.args, opt);
    }
    const std::string why = (c.terminal ? "terminal, " : "pipe, ") + c.args[0];
    EXPECT_EQ(r.out, c.out) << why;
    EXPECT_EQ(r.status, c.args.size() == 2 && c.args[0] == list ? 1 : 0) << why;
  }
}

// A file that can be read but not written is checked all the same: a correct one
// is reported correct, and one that needs a fix is reported as not written and
// stays as it was. `opt` runs the program where the file cannot be written.
void CheckUnwritable(const TempDir& dir, const support::RunOptions& opt, const std::string& why) {
  const std::string correct = Canonical(B("\x64\x00\x00\x00"), std::string(100, 'a'));
  const std::string broken = Canonical(B("\x00\x00\x00\x00"), std::string(100, 'a'));
  const std::pair<std::string, std::string> cases[] = {
      {correct, texts::kCorrect},
      {broken, texts::kUnwritten},
  };
  for (const auto& [before, line] : cases) {
    const std::string path = dir / (before == correct ? "ok.wav" : "fix.wav");
    const auto r = Tool({path}, opt);
    EXPECT_EQ(r.out, Line(line, path)) << why;
    EXPECT_EQ(r.err, "") << why;
    EXPECT_EQ(r.status, 0) << why;
    EXPECT_EQ(ReadFile(path), before) << why;
  }
}

void WriteUnwritablePair(const TempDir& dir) {
  WriteFile(dir / "ok.wav", Canonical(B("\x64\x00\x00\x00"), std::string(100, 'a')));
  WriteFile(dir / "fix.wav", Canonical(B("\x00\x00\x00\x00"), std::string(100, 'a')));
}

TEST(SingleFile, FileWithoutWritePermissionIsStillChecked) {
  if (::geteuid() == 0 && !support::CanRunAsNobody()) GTEST_SKIP() << "root ignores permissions and setpriv is missing";
  TempDir dir;
  WriteUnwritablePair(dir);
  for (const char* name : {"ok.wav", "fix.wav"}) ASSERT_EQ(::chmod((dir / name).c_str(), 0444), 0);
  CheckUnwritable(dir, support::RunOptions::AsNobody(::geteuid() == 0), "mode 0444");
}

// Sets or clears the immutable flag (chattr +i); false where it cannot be.
bool SetImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST(SingleFile, ImmutableFileIsStillChecked) {
  TempDir dir;
  WriteUnwritablePair(dir);
  if (!SetImmutable(dir / "ok.wav", true)) GTEST_SKIP() << "chattr +i: needs root and a file system that has it";
  ASSERT_TRUE(SetImmutable(dir / "fix.wav", true));
  CheckUnwritable(dir, {}, "chattr +i");
  SetImmutable(dir / "ok.wav", false);
  SetImmutable(dir / "fix.wav", false);
}

// The words that run a command in a mount namespace of its own, where `dir` is
// bind-mounted read-only over itself.
std::vector<std::string> ReadOnlyMount(const std::string& dir) {
  return {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
          "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"", "sh", dir};
}

TEST(SingleFile, FileOnAReadOnlyMountIsStillChecked) {
  TempDir dir;
  WriteUnwritablePair(dir);
  auto words = ReadOnlyMount(dir.path());
  words.push_back("/bin/true");
  if (::geteuid() != 0 || support::RunProgram(words.front(), {words.begin() + 1, words.end()}).status != 0) {
    GTEST_SKIP() << "no mount namespace with bind mounts here (needs root and unshare)";
  }
  support::RunOptions opt;
  opt.prefix = ReadOnlyMount(dir.path());
  CheckUnwritable(dir, opt, "read-only bind mount");
}

}  // namespace

// wavlen --log and --undo, run as built on real files: the log's entries
// against the bytes written, an undo that leaves every file as it was before
// its repair, and what neither does where a file, or the log, is not as it
// should be.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support.h"
#include "wavlen/log_reader.h"

namespace {

using support::B;
using support::Canonical;
using support::Le32;
using support::NumberedName;
using support::ReadFile;
using support::RunOptions;
using support::TempDir;
using support::WriteFile;

namespace fs = std::filesystem;

support::Result Wavlen(const std::vector<std::string>& args, const RunOptions& opt = {}) {
  return support::Tool(args, opt);
}

std::string Be32(std::uint32_t n) { return support::Be32(n); }

const std::string kAudio(400, '\x11');
const std::string kPiped = Canonical(Le32(0), kAudio, 36);
const std::string kTry = "Try 'wavlen --help' for more information.\n";

// A RIFX file: every size big-endian, both left at 0.
std::string Rifx() {
  return "RIFX" + Be32(0) + "WAVE" + "fmt " + Be32(16) +
         B("\x00\x01\x00\x02\x00\x00\xac\x44\x00\x02\xb1\x10\x00\x04\x00\x10") + "data" + Be32(0) + kAudio;
}

// A plain RIFF file of 4 GiB and more, sparse, with a JUNK chunk where ds64
// will stand: a repair makes it RF64.
constexpr std::uint64_t kBigAudio = (1ULL << 32) + 400;
std::string BigHeader() {
  return "RIFF" + Le32(0) + "WAVE" + support::Chunk("JUNK", std::string(28, '\0')) + support::kFmt + "data" + Le32(0);
}
void WriteBig(const std::string& path) {
  WriteFile(path, BigHeader());
  fs::resize_file(path, BigHeader().size() + kBigAudio);
}
// What can differ in the big file: its size and its header.
std::string BigState(const std::string& path) {
  return std::to_string(fs::file_size(path)) + ":" + support::ReadAt(path, 0, 4096);
}

std::vector<wavlen::LoggedEntry> Entries(const std::string& log) {
  std::vector<wavlen::LoggedEntry> entries;
  const std::string text = ReadFile(log);
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    wavlen::LoggedEntry e;
    EXPECT_EQ(wavlen::ReadLogLine(std::string_view(text).substr(at, end - at), e), wavlen::LineFault::None)
        << text.substr(at, end - at);
    entries.push_back(std::move(e));
  }
  return entries;
}

// A take whose data chunk's ID stands at `at`, past a LIST of zeros, both sizes 0.
std::string DataAt(std::size_t at) {
  return "RIFF" + Le32(0) + "WAVE" + support::kFmt + support::Chunk("LIST", std::string(at - 44, '\0')) + "data" +
         Le32(0) + kAudio;
}

// The small files of the table, by name: each needs a repair.
std::map<std::string, std::string> SmallFiles() {
  return {
      {"zoom.wav", DataAt(393208)},   // the data chunk far past the first 128 KiB
      {"edge.wav", DataAt(131074)},   // its data size across the end of the first read
      {"both.wav", kPiped},
      {"rifx.wav", Rifx()},
      {"rf64.wav", support::Rf64(0, kAudio)},
      {"riffonly.wav", Canonical(Le32(400), kAudio, 100)},
      {"caf\xe9.wav", kPiped},
  };
}

// Each file of the table repaired with a log: each logged entry's writes,
// applied in order to the file before, give the file after; an undo (after an
// undo --check that writes nothing) puts every byte back, and a second undo
// says so and writes nothing.
TEST(WavlenLog, RepairsLoggedThenUndone) {
  TempDir dir;
  const auto files = SmallFiles();
  std::vector<std::string> args = {"--log=changes.log"};
  for (const auto& [name, bytes] : files) {
    WriteFile(dir / name, bytes);
    args.push_back(name);
  }
  WriteBig(dir / "big.wav");
  const std::string bigBefore = BigState(dir / "big.wav");
  args.push_back("big.wav");
  const auto opt = RunOptions::InDir(dir.path());
  const auto repair = Wavlen(args, opt);
  ASSERT_EQ(repair.status, 0) << repair.err;
  ASSERT_EQ(repair.err, "");
  const auto entries = Entries(dir / "changes.log");
  ASSERT_EQ(entries.size(), 2 * (files.size() + 1));
  for (std::size_t i = 0; i < entries.size(); i += 2) {
    const auto& e = entries[i];
    EXPECT_EQ(e.event, "repair");
    EXPECT_EQ(entries[i + 1].event, "outcome");
    EXPECT_EQ(e.realpath, fs::canonical(dir / e.path).string());
    if (e.path == "big.wav") {
      EXPECT_EQ(e.writes.size(), 8u);
      continue;
    }
    std::string bytes = files.at(e.path);
    for (const auto& w : e.writes) {
      EXPECT_EQ(bytes.substr(w.offset, w.length), std::string(w.oldBytes.begin(), w.oldBytes.end())) << e.path;
      bytes.replace(w.offset, w.length, std::string(w.newBytes.begin(), w.newBytes.end()));
    }
    EXPECT_EQ(bytes, ReadFile(dir / e.path)) << e.path;
    EXPECT_NE(bytes, files.at(e.path)) << e.path;
  }
  const std::string bigRepaired = BigState(dir / "big.wav");
  EXPECT_NE(bigRepaired, bigBefore);

  const auto check = Wavlen({"--undo=changes.log", "--check"}, opt);
  EXPECT_EQ(check.status, 1) << check.err;
  EXPECT_EQ(std::count(check.out.begin(), check.out.end(), '\n'), files.size() + 1) << check.out;
  EXPECT_NE(check.out.find("big.wav: would be restored\n"), std::string::npos) << check.out;
  EXPECT_EQ(BigState(dir / "big.wav"), bigRepaired);

  const auto undo = Wavlen({"--undo=changes.log", "--log=undo.log"}, opt);
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_NE(undo.out.find("caf\xe9.wav: restored\n"), std::string::npos) << undo.out;
  for (const auto& [name, bytes] : files) EXPECT_EQ(ReadFile(dir / name), bytes) << name;
  EXPECT_EQ(BigState(dir / "big.wav"), bigBefore);
  const auto undone = Entries(dir / "undo.log");
  ASSERT_EQ(undone.size(), 2 * (files.size() + 1));
  EXPECT_EQ(undone[0].event, "undo");
  EXPECT_EQ(undone[0].path, "big.wav");  // newest first
  EXPECT_EQ(undone[0].writes.front().field, "RIFF size");  // the reverse of the order written
  EXPECT_EQ(undone[0].writes.back().field, "ds64 RIFF size");

  const auto again = Wavlen({"--undo=changes.log", "--json"}, opt);
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("{\"path\":\"caf\\udce9.wav\",\"verdict\":\"already\"}\n"), std::string::npos)
      << again.out;
  EXPECT_EQ(std::count(again.out.begin(), again.out.end(), '\n'), files.size() + 1);
  for (const auto& [name, bytes] : files) EXPECT_EQ(ReadFile(dir / name), bytes) << name;
}

// Files changed after their repair are left as they are, each with its
// message; the others are restored. With NAMEs, only their entries are undone.
TEST(WavlenLog, FilesChangedSinceTheRepairAreLeftAsTheyAre) {
  TempDir dir;
  ::mkdir((dir / "sub").c_str(), 0777);
  const std::vector<std::string> names = {"edited.wav", "copied.wav", "cut.wav", "gone.wav", "same.wav",
                                          "sub/linked.wav"};
  for (const auto& name : names) WriteFile(dir / name, kPiped);
  std::vector<std::string> args = {"--log=changes.log"};
  args.insert(args.end(), names.begin(), names.end());
  const auto opt = RunOptions::InDir(dir.path());
  ASSERT_EQ(Wavlen(args, opt).status, 0);
  const std::string fixed = ReadFile(dir / "same.wav");
  const std::string edited = support::Patched(fixed, 40, Le32(12));
  WriteFile(dir / "edited.wav", edited);
  fs::copy_file(dir / "copied.wav", dir / "copy.tmp");
  fs::rename(dir / "copy.tmp", dir / "copied.wav");
  fs::resize_file(dir / "cut.wav", 100);
  fs::remove(dir / "gone.wav");
  fs::rename(dir / "sub", dir / "sub2");
  fs::create_directory_symlink("sub2", dir / "sub");
  const std::string err = "wavlen: sub/linked.wav: a symbolic link on the way\n"
                          "wavlen: gone.wav: No such file or directory\n"
                          "wavlen: cut.wav: not the same file\n"
                          "wavlen: copied.wav: not the same file\n"
                          "wavlen: edited.wav: changed since the repair, left as it is\n";
  // Where openat2 is refused, the walk of the path's components finds the same.
  if (::access("/usr/bin/strace", X_OK) == 0 && support::Wrapper().empty()) {
    auto traced = opt;
    traced.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    const auto walked = support::RunProgram(
        "/usr/bin/strace",
        {"-qq", "-o", "/dev/null", "-e", "inject=openat2:error=ENOSYS", WAVLEN_BINARY, "--undo=changes.log", "--check"},
        traced);
    EXPECT_EQ(walked.status, 2);
    EXPECT_EQ(walked.out, "same.wav: would be restored\n");
    EXPECT_EQ(walked.err, err);
  }
  const auto r = Wavlen({"--undo=changes.log"}, opt);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "same.wav: restored\n");
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(ReadFile(dir / "same.wav"), kPiped);
  EXPECT_EQ(ReadFile(dir / "edited.wav"), edited);
  EXPECT_EQ(ReadFile(dir / "copied.wav"), fixed);
  EXPECT_EQ(ReadFile(dir / "sub2/linked.wav"), fixed);

  TempDir two;
  WriteFile(two / "a.wav", kPiped);
  WriteFile(two / "b.wav", kPiped);
  const auto opt2 = RunOptions::InDir(two.path());
  ASSERT_EQ(Wavlen({"--log=changes.log", "a.wav", "b.wav"}, opt2).status, 0);
  const auto one = Wavlen({"--undo=changes.log", "b.wav"}, opt2);
  EXPECT_EQ(one.out, "b.wav: restored\n");
  EXPECT_EQ(ReadFile(two / "a.wav"), fixed);
  EXPECT_EQ(ReadFile(two / "b.wav"), kPiped);
}

// A run stopped by a signal: the log holds an entry for each file changed,
// and an undo restores each.
TEST(WavlenLog, ARunStoppedByASignalIsUndone) {
  TempDir dir;
  constexpr int kFiles = 300;
  std::string names;
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(dir / NumberedName(i), kPiped);
    names += NumberedName(i) + "\n";
  }
  auto opt = RunOptions::InDir(dir.path());
  opt.stdinText = names;
  opt.signal = SIGTERM;
  opt.signalWhenOutputFull = true;
  const auto r = Wavlen({"--from=-", "--log=changes.log"}, opt);
  ASSERT_TRUE(r.signalSent);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  const auto lines = std::count(r.out.begin(), r.out.end(), '\n');
  int changed = 0;
  for (int i = 0; i < kFiles; ++i) changed += ReadFile(dir / NumberedName(i)) != kPiped;
  EXPECT_EQ(changed, lines);
  EXPECT_EQ(Entries(dir / "changes.log").size(), 2u * static_cast<std::size_t>(changed));
  const auto undo = Wavlen({"--undo=changes.log", "-q"}, RunOptions::InDir(dir.path()));
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_EQ(std::count(undo.out.begin(), undo.out.end(), '\n'), changed);
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(ReadFile(dir / NumberedName(i)), kPiped) << i;
}

// An undo stopped by a signal: the files put back are exactly those with a
// line, and a second undo puts back the rest.
TEST(WavlenLog, AnUndoStoppedByASignal) {
  TempDir dir;
  constexpr int kFiles = 300;
  std::vector<std::string> args = {"--log=changes.log"};
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(dir / NumberedName(i), kPiped);
    args.push_back(NumberedName(i));
  }
  ASSERT_EQ(Wavlen(args, RunOptions::InDir(dir.path())).status, 0);
  auto opt = RunOptions::InDir(dir.path());
  opt.signal = SIGINT;
  opt.signalWhenOutputFull = true;
  const auto r = Wavlen({"--undo=changes.log"}, opt);
  ASSERT_TRUE(r.signalSent);
  EXPECT_EQ(r.status, 128 + SIGINT);
  int restored = 0;
  for (int i = 0; i < kFiles; ++i) {
    const bool back = ReadFile(dir / NumberedName(i)) == kPiped;
    restored += back ? 1 : 0;
    if (back) {
      EXPECT_NE(r.out.find(NumberedName(i) + ": restored\n"), std::string::npos) << i;
    }
  }
  EXPECT_EQ(restored, std::count(r.out.begin(), r.out.end(), '\n'));
  EXPECT_LT(restored, kFiles);
  const auto again = Wavlen({"--undo=changes.log", "-q"}, RunOptions::InDir(dir.path()));
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(std::count(again.out.begin(), again.out.end(), '\n'), kFiles - restored);
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(ReadFile(dir / NumberedName(i)), kPiped) << i;
}

// An undo whose line cannot be written names the file it put back, as a
// repair names the file it fixed; the run ends there.
TEST(WavlenLog, AFileRestoredWithoutItsLineIsNamed) {
  TempDir dir;
  for (const char* name : {"a.wav", "b.wav"}) WriteFile(dir / name, kPiped);
  auto opt = RunOptions::InDir(dir.path());
  ASSERT_EQ(Wavlen({"--log=changes.log", "a.wav", "b.wav"}, opt).status, 0);
  const std::string fixed = ReadFile(dir / "a.wav");
  opt.stdoutPath = "/dev/full";
  const auto r = Wavlen({"--undo=changes.log"}, opt);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "wavlen: b.wav: restored, but its line could not be written: No space left on device\n");
  EXPECT_EQ(ReadFile(dir / "b.wav"), kPiped);
  EXPECT_EQ(ReadFile(dir / "a.wav"), fixed);
}

// A file that is there and is not a change log is never taken as one: a take
// named as the log by mistake (`--log take.wav b.wav`, `--log=` left out) is
// left as it is, as are the files named.
TEST(WavlenLog, AFileThatIsNotAChangeLogIsNotAppendedTo) {
  const std::string correct = Canonical(Le32(400), kAudio);
  const struct {
    std::vector<std::string> args;
    std::string log;
    std::string bytes;
  } cases[] = {
      {{"--log", "take.wav", "f.wav"}, "take.wav", correct},
      {{"--log=take.wav", "take.wav"}, "take.wav", kPiped},
      {{"--log=notes.txt", "f.wav"}, "notes.txt", "a note\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "f.wav", kPiped);
    WriteFile(dir / c.log, c.bytes);
    const auto r = Wavlen(c.args, RunOptions::InDir(dir.path()));
    EXPECT_EQ(r.status, 2) << c.log;
    EXPECT_EQ(r.err, "wavlen: " + c.log + ": not a change log\n" + kTry) << c.log;
    EXPECT_EQ(r.out, "") << c.log;
    EXPECT_EQ(ReadFile(dir / c.log), c.bytes) << c.log;
    EXPECT_EQ(ReadFile(dir / "f.wav"), kPiped) << c.log;
  }
}

// A log that cannot be opened as one: a usage error, and nothing written,
// neither to the wave file nor through the name planted as the log's.
TEST(WavlenLog, ALogThatCannotBeWrittenKeepsEveryFileAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file as the log needs root";
  const struct {
    const char* why;
    std::string message;
  } cases[] = {
      {"link", "a symbolic link"},
      {"fifo", "not a regular file"},
      {"hardlink", "not a file of one link"},
      {"other", "owned by another user"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "f.wav", kPiped);
    WriteFile(dir / "victim", "root's own\n");
    const std::string log = dir / "changes.log";
    if (c.why == std::string("link")) {
      EXPECT_EQ(::symlink((dir / "victim").c_str(), log.c_str()), 0);
    }
    if (c.why == std::string("fifo")) ::mkfifo(log.c_str(), 0666);
    if (c.why == std::string("hardlink")) {
      EXPECT_EQ(::link((dir / "victim").c_str(), log.c_str()), 0);
    }
    if (c.why == std::string("other")) {
      WriteFile(log, "");
      ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
    }
    const auto r = Wavlen({"--log=changes.log", "f.wav"}, RunOptions::InDir(dir.path()));
    EXPECT_EQ(r.status, 2) << c.why;
    EXPECT_EQ(r.err, "wavlen: changes.log: " + c.message + "\n" + kTry) << c.why;
    EXPECT_EQ(r.out, "") << c.why;
    EXPECT_EQ(ReadFile(dir / "f.wav"), kPiped) << c.why;
    EXPECT_EQ(ReadFile(dir / "victim"), "root's own\n") << c.why;
    if (c.why == std::string("other")) {
      EXPECT_EQ(ReadFile(log), "") << c.why;
    }
  }
  if (!support::CanRunAsNobody()) return;
  // As an ordinary user: a folder it cannot write, and /dev/full.
  TempDir dir;
  ::mkdir((dir / "ro").c_str(), 0555);
  WriteFile(dir / "f.wav", kPiped);
  ::chmod((dir / "f.wav").c_str(), 0666);
  for (const auto& [log, message] : std::vector<std::pair<std::string, std::string>>{
           {"ro/changes.log", "Permission denied"}, {"/dev/full", "not a regular file"}}) {
    auto opt = RunOptions::InDir(dir.path());
    opt.asNobody = true;
    const auto r = Wavlen({"--log=" + log, "f.wav"}, opt);
    EXPECT_EQ(r.status, 2) << log;
    EXPECT_EQ(r.err, "wavlen: " + log + ": " + message + "\n" + kTry) << log;
    EXPECT_EQ(ReadFile(dir / "f.wav"), kPiped) << log;
  }
  // --check logs nothing: the log is not even made.
  const auto check = Wavlen({"--check", "--log=changes.log", "f.wav"}, RunOptions::InDir(dir.path()));
  EXPECT_EQ(check.status, 1);
  EXPECT_FALSE(fs::exists(dir / "changes.log"));
}

// As root, a log that another user owns or can write is not undone; an
// entry that names a field no repair writes, or at another offset, writes nothing.
TEST(WavlenLog, LogsThatAnUndoRefuses) {
  TempDir dir;
  WriteFile(dir / "f.wav", kPiped);
  const auto opt = RunOptions::InDir(dir.path());
  ASSERT_EQ(Wavlen({"--log=changes.log", "f.wav"}, opt).status, 0);
  const std::string fixed = ReadFile(dir / "f.wav");
  if (::geteuid() == 0) {
    for (const bool chowned : {true, false}) {
      fs::remove(dir / "bad.log");
      fs::copy_file(dir / "changes.log", dir / "bad.log");
      if (chowned) {
        ASSERT_EQ(::chown((dir / "bad.log").c_str(), 65534, 65534), 0);
      } else {
        ::chmod((dir / "bad.log").c_str(), 0620);
      }
      const auto r = Wavlen({"--undo=bad.log"}, opt);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, std::string("wavlen: bad.log: refused under the root rules: ") +
                           (chowned ? "owned by another user" : "writable by others") + "\n");
      EXPECT_EQ(ReadFile(dir / "f.wav"), fixed);
    }
  }
  std::string text = ReadFile(dir / "changes.log");
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"field\":\"data size\",\"offset\":40", "\"field\":\"data size\",\"offset\":24"},
           {"\"field\":\"RIFF size\"", "\"field\":\"sample rate\""}}) {
    std::string bad = text;
    bad.replace(bad.find(from), from.size(), to);
    WriteFile(dir / "bad.log", bad);
    ::chmod((dir / "bad.log").c_str(), 0600);
    EXPECT_EQ(::chown((dir / "bad.log").c_str(), 0, 0), 0);
    const auto r = Wavlen({"--undo=bad.log"}, opt);
    EXPECT_EQ(r.status, 2) << to;
    EXPECT_EQ(r.err, "wavlen: bad.log:1: not a field a repair writes\n") << to;
    EXPECT_EQ(ReadFile(dir / "f.wav"), fixed) << to;
  }
}

// A torn last line, a line that is not JSON and an entry whose old bytes do
// not fit: each named by its line, nothing written for it, the rest undone;
// and the next run with the log starts on a fresh line.
TEST(WavlenLog, BrokenLinesAreNamedAndTheRestUndone) {
  TempDir dir;
  for (const char* name : {"a.wav", "b.wav", "c.wav"}) WriteFile(dir / name, kPiped);
  const auto opt = RunOptions::InDir(dir.path());
  ASSERT_EQ(Wavlen({"--log=changes.log", "a.wav", "b.wav"}, opt).status, 0);
  const std::string fixed = ReadFile(dir / "a.wav");
  std::string text = ReadFile(dir / "changes.log");
  const std::string from = "\"old\":\"00000000\"";
  text.replace(text.rfind(from), from.size(), "\"old\":\"0000\"");  // b.wav's data size
  text += "this is not JSON\n{\"event\":\"repair\",\"path\":\"c.wav\"";
  WriteFile(dir / "changes.log", text);
  ::chmod((dir / "changes.log").c_str(), 0600);
  ASSERT_EQ(Wavlen({"--log=changes.log", "c.wav"}, opt).status, 0);
  const std::string after = ReadFile(dir / "changes.log");
  EXPECT_NE(after.find("\"path\":\"c.wav\"\n{\"event\":\"repair\",\"time\":"), std::string::npos) << after;
  WriteFile(dir / "changes.log", after + "{\"event\":\"rep");
  ::chmod((dir / "changes.log").c_str(), 0600);
  const auto r = Wavlen({"--undo=changes.log"}, opt);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "c.wav: restored\na.wav: restored\n");
  EXPECT_EQ(r.err, "wavlen: changes.log:9: a torn line\n"
                   "wavlen: changes.log:6: not JSON\n"  // the torn line that the c.wav run ended
                   "wavlen: changes.log:5: not JSON\n"
                   "wavlen: changes.log:3: bytes that do not fit their field\n");
  EXPECT_EQ(ReadFile(dir / "b.wav"), fixed);
  EXPECT_EQ(ReadFile(dir / "c.wav"), kPiped);
}

}  // namespace

namespace {

// A log that cannot take a file's entry (here the file size limit stops it):
// that file is not written, and has a trouble line; the run goes on.
TEST(WavlenLog, AnEntryThatCannotBeAppendedKeepsItsFileUnwritten) {
  if (!support::Wrapper().empty()) GTEST_SKIP() << "the wrapper cannot start under the limit";
  TempDir dir;
  for (const char* name : {"a.wav", "b.wav"}) WriteFile(dir / name, kPiped);
  WriteFile(dir / "changes.log", "{" + std::string(998, 'x') + "\n");
  ::chmod((dir / "changes.log").c_str(), 0600);
  auto opt = RunOptions::InDir(dir.path());
  opt.fileSizeLimit = 1000;
  const auto r = Wavlen({"--log=changes.log", "a.wav", "b.wav"}, opt);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "wavlen: a.wav: not written: the log: File too large\n"
                   "wavlen: b.wav: not written: the log: File too large\n");
  EXPECT_EQ(ReadFile(dir / "a.wav"), kPiped);
  EXPECT_EQ(ReadFile(dir / "b.wav"), kPiped);
  EXPECT_EQ(ReadFile(dir / "changes.log"), "{" + std::string(998, 'x') + "\n");
}

}  // namespace

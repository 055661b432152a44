// The change log's lines, read back; the write hook at the repair's seam, in
// order among the calls on the file; and an undo through the recording shell,
// of a repair whose writes failed partway.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fake_shell.h"
#include "shell/header_repair.h"
#include "support.h"
#include "wavlen/change_log.h"
#include "wavlen/log_reader.h"
#include "wavlen/undo.h"

namespace {

using support::Canonical;
using support::FakeShell;
using support::Le32;
using support::ReadFile;
using support::TempDir;
using support::WriteFile;
using namespace wavlen;

// Builds a field record for the tests. The length is taken from `newBytes` alone, and std::copy
// checks no bounds, so `oldBytes` must be as long as `newBytes` and both must fit the arrays they
// are copied into.
WrittenField Field(std::string_view name, std::uint64_t offset, const std::string& oldBytes, const std::string& newBytes) {
  WrittenField f;
  f.name = name;
  f.offset = offset;
  f.length = newBytes.size();
  std::copy(oldBytes.begin(), oldBytes.end(), f.oldBytes.begin());
  std::copy(newBytes.begin(), newBytes.end(), f.newBytes.begin());
  return f;
}

// Pins the exact bytes of both kinds of line. Sizes appear in file order, not as numbers: 36 is
// 0x24, so Le32(36) is logged as 24000000, and 40 becomes 28000000.
TEST(ChangeLog, TheLinesFieldByField) {
  const std::vector<WrittenField> fields = {Field("RIFF size", 4, Le32(36), Le32(40)),
                                            Field("data size", 40, Le32(0), Le32(4))};
  const LogEntry entry{"repair", 1797559739, "wavlen 1.01", "caf\xe9 \"1\".wav", "/srv/caf\xe9 \"1\".wav",
                       FileIdentity{65024, 42, 48, 1797559739123456789}, fields};
  EXPECT_EQ(EntryLine(entry),
            "\n{\"event\":\"repair\",\"time\":\"2026-12-18T02:08:59Z\",\"agent\":\"wavlen 1.01\","
            "\"path\":\"caf\\udce9 \\\"1\\\".wav\",\"realpath\":\"/srv/caf\\udce9 \\\"1\\\".wav\","
            "\"device\":65024,\"inode\":42,\"size\":48,\"mtime\":1797559739123456789,\"writes\":["
            "{\"field\":\"RIFF size\",\"offset\":4,\"length\":4,\"old\":\"24000000\",\"new\":\"28000000\"},"
            "{\"field\":\"data size\",\"offset\":40,\"length\":4,\"old\":\"00000000\",\"new\":\"04000000\"}]}\n");
  std::string line;
  StartOutcomeLine(line, "/srv/a.wav");
  // Read before any ending is appended, so that the last check covers both endings, including the
  // longer failed one, on the same reused string.
  const std::size_t room = line.capacity();
  // An error of 0 gives the outcome "fixed" with no count; the EIO call below gives "failed" with
  // the error's message and the number of writes made.
  FinishOutcomeLine(line, 2, 0);
  EXPECT_EQ(line, "\n{\"event\":\"outcome\",\"realpath\":\"/srv/a.wav\",\"outcome\":\"fixed\"}\n");
  StartOutcomeLine(line, "/srv/a.wav");
  FinishOutcomeLine(line, 1, EIO);
  EXPECT_EQ(line, "\n{\"event\":\"outcome\",\"realpath\":\"/srv/a.wav\",\"outcome\":\"failed\","
                  "\"message\":\"Input/output error\",\"written\":1}\n");
  EXPECT_EQ(line.capacity(), room) << "the end of the line fits in the room reserved";
}

TEST(ChangeLog, AnEntryReadsBackAsWritten) {
  // The eight zero bytes are built by count, because a string made from a plain literal would end
  // at the first zero.
  const std::vector<WrittenField> fields = {Field("form ID", 0, "RIFF", "RF64"),
                                            Field("ds64 data size", 28, std::string(8, '\0'), std::string(8, '\xff'))};
  // The name holds a byte that is not UTF-8 and a line feed. Both must be escaped, or the entry
  // would no longer be one line of valid JSON.
  const LogEntry entry{"repair", 0, "wavlen 1.01", "a\x80\n.wav", "/x/a\x80\n.wav", FileIdentity{1, 2, 3, 4}, fields};
  const std::string line = EntryLine(entry);
  LoggedEntry read;
  // EntryLine puts a line feed before and after the entry; starting at 1 and taking size - 2 bytes
  // drops both, since the reader is given the bare line.
  ASSERT_EQ(ReadLogLine(std::string_view(line).substr(1, line.size() - 2), read), LineFault::None);
  EXPECT_EQ(read.event, "repair");
  EXPECT_EQ(read.path, "a\x80\n.wav");
  EXPECT_EQ(read.realpath, "/x/a\x80\n.wav");
  EXPECT_EQ(read.device, 1u);
  EXPECT_EQ(read.inode, 2u);
  EXPECT_EQ(read.size, 3u);
  ASSERT_EQ(read.writes.size(), 2u);
  EXPECT_EQ(read.writes[0].field, "form ID");
  EXPECT_EQ(read.writes[1].offset, 28u);
  EXPECT_EQ(read.writes[1].newBytes, std::vector<unsigned char>(8, 0xff));
}

TEST(ChangeLog, LinesThatAreNotEntries) {
  // An entry left open inside its `writes` array, for the cases to close in good or bad ways. It
  // has no time, agent or mtime, and the first case still expects no fault, so the reader does not
  // demand them.
  const std::string good = R"({"event":"repair","path":"a","realpath":"/a","device":1,"inode":2,"size":3,"writes":[)";
  const struct {
    std::string line;
    LineFault fault;
  } cases[] = {
      {good + R"({"field":"data size","offset":40,"length":4,"old":"00000000","new":"04000000"}]})", LineFault::None},
      {R"({"event":"outcome","realpath":"/a","outcome":"fixed"})", LineFault::None},
      {"not json at all", LineFault::NotJson},
      {good + "]", LineFault::NotJson},
      {good + "]} trailing", LineFault::NotJson},
      {R"({"event":"repair"})", LineFault::NotAnEntry},
      {R"({"event":"rename","path":"a"})", LineFault::NotAnEntry},
      {R"(["event","repair"])", LineFault::NotJson},
      {good + R"({"field":"data size","offset":-40,"length":4,"old":"00000000","new":"04000000"}]})",
       LineFault::NotAnEntry},
      {good + R"({"field":"data size","offset":40,"length":4,"old":"000000","new":"04000000"}]})",
       LineFault::BytesDoNotFit},
      {good + R"({"field":"data size","offset":40,"length":4,"old":"0000000g","new":"04000000"}]})",
       LineFault::BytesDoNotFit},
      {R"({"event":"repair","path":"\udc41"})", LineFault::NotJson},
  };
  for (const auto& c : cases) {
    LoggedEntry entry;
    EXPECT_EQ(ReadLogLine(c.line, entry), c.fault) << c.line;
  }
}

// Every cut of an entry, and every byte of it replaced by a few others, reads
// as some fault or an entry, never past the line; so does deep nesting.
TEST(ChangeLog, AnyLineReadsWithoutHarm) {
  const std::vector<WrittenField> fields = {Field("data size", 40, Le32(0), Le32(4))};
  const LogEntry entry{"repair", 0, "wavlen 1.01", "a\x80.wav", "/a\x80.wav", FileIdentity{1, 2, 3, 4}, fields};
  const std::string line = EntryLine(entry).substr(1);
  for (std::size_t cut = 0; cut < line.size(); ++cut) {
    LoggedEntry e;
    // The result is not checked, because a changed line may still be a valid entry, as when a 9
    // replaces another digit.
    ReadLogLine(std::string_view(line).substr(0, cut), e);
    for (const char c : {'\0', '"', '\\', '{', ']', '9', '\xff'}) {
      std::string changed = line;
      changed[cut] = c;
      ReadLogLine(changed, e);
    }
  }
  LoggedEntry e;
  // A parser that called itself once for each bracket could run out of stack here.
  EXPECT_EQ(ReadLogLine(std::string(100000, '[') + std::string(100000, ']'), e), LineFault::NotJson);
  EXPECT_EQ(ReadLogLine("{\"event\":\"repair\",\"x\":\"\\u", e), LineFault::NotJson);
  // Twenty nines exceed the largest 64-bit value, about 1.8e19, but the line is well-formed JSON,
  // so the fault is NotAnEntry.
  EXPECT_EQ(ReadLogLine("{\"event\":\"repair\",\"size\":99999999999999999999}", e), LineFault::NotAnEntry);
}

TEST(ChangeLog, TheFieldsARepairWrites) {
  std::string file = Canonical(Le32(0), "abcd");
  // A view into `file`, which must stay alive and unchanged while the cases run.
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(file.data()), file.size());
  const struct {
    const char* field;
    std::uint64_t offset;
    std::uint64_t length;
    bool repairs;
  } cases[] = {
      {"form ID", 0, 4, true},           {"RIFF size", 4, 4, true},          {"ds64 ID", 12, 4, true},
      {"ds64 RIFF size", 20, 8, true},   {"ds64 data size", 28, 8, true},    {"ds64 sample count", 36, 8, true},
      {"ds64 table length", 44, 4, true}, {"data size", 40, 4, true},        {"RIFF size", 8, 4, false},
      {"form ID", 0, 8, false},          {"data size", 44, 4, false},        {"data size", 40, 8, false},
      {"sample rate", 24, 4, false},
  };
  for (const auto& c : cases) {
    // The old and new bytes are left empty: name, offset and length must all agree. "data size"
    // passes at 40 with 4 bytes, but not at 44, nor at 40 with 8.
    const LoggedWrite w{c.field, c.offset, c.length, {}, {}};
    EXPECT_EQ(IsRepairField(w, bytes), c.repairs) << c.field << " at " << c.offset;
  }
}

// A hook that records its calls among the shell's, and may refuse.
class RecordingHook final : public WriteHook {
 public:
  explicit RecordingHook(bool refuse) : refuse_(refuse) {}
  // The call is recorded before the answer is given, so a refusal shows up in `calls` too.
  bool BeforeWrites(FileShell&, std::string_view path, std::span<const WrittenField> fields) override {
    calls.push_back("hook-before " + std::string(path) + " " + std::to_string(fields.size()));
    if (refuse_) errno = ENOSPC;
    return !refuse_;
  }
  void AfterWrites(std::size_t made, int error) override {
    calls.push_back("hook-after " + std::to_string(made) + " " + std::to_string(error));
  }
  std::vector<std::string> calls;

 private:
  bool refuse_;
};

// These constants are initialised in the order written, and the next two read this one, so it must
// stay first.
const std::string kAudio(100, '\x11');
// A header whose sizes ignore the audio: RIFF size 36 and data size 0. With the 100 bytes counted,
// they become 136 and 100, as in kCorrect.
const std::string kPiped = Canonical(Le32(0), kAudio, 36);
const std::string kCorrect = Canonical(Le32(100), kAudio, 136);

TEST(ChangeLog, TheHookStandsBetweenTheOpenForWritingAndTheFirstWrite) {
  const struct {
    const char* why;
    bool refuse;
    const char* failAt;
    Result result;
    std::size_t made;
    std::string after;
  } cases[] = {
      {"recorded, then written", false, nullptr, Result::Fixed, 2, kCorrect},
      {"a hook that refuses: no write is made", true, nullptr, Result::Unwritten, 0, kPiped},
      {"the second write fails: the hook hears of the one made", false, "write 40", Result::Unwritten, 1,
       support::Patched(kPiped, 4, Le32(136))},
  };
  for (const auto& c : cases) {
    FakeShell shell(kPiped);
    if (c.failAt) shell.FailAt(c.failAt, EIO);
    RecordingHook hook(c.refuse);
    shell.SetWriteHook(&hook);
    const Outcome out = FIX_SIZE(shell, WaveTarget{"f.wav"});
    EXPECT_EQ(out.result, c.result) << c.why;
    EXPECT_EQ(out.made, c.made) << c.why;
    EXPECT_EQ(out.unlogged, c.refuse) << c.why;
    EXPECT_TRUE(out.held) << c.why;
    EXPECT_EQ(shell.bytes(), c.after) << c.why;
    const auto& calls = shell.calls();
    const auto at = std::find(calls.begin(), calls.end(), "before-first-write");
    ASSERT_NE(at, calls.end()) << c.why;
    // The call right after the marker shows that nothing came between: a refusal leads straight to
    // the close, otherwise 4 bytes are written at offset 4.
    EXPECT_EQ(at[1], c.refuse ? "close" : "write 4 4") << c.why;
    std::vector<std::string> hookCalls = {"hook-before f.wav 2"};
    // AfterWrites is expected only where the hook agreed. The "5" is EIO's number on Linux, the
    // error injected above.
    if (!c.refuse) hookCalls.push_back("hook-after " + std::to_string(c.made) + " " + (c.failAt ? "5" : "0"));
    EXPECT_EQ(hook.calls, hookCalls) << c.why;
  }
}

// A repair whose second write fails is logged with its writes and a failed
// outcome; an undo of the log, through a shell holding what the file then
// holds, puts back the first write's old bytes alone.
TEST(ChangeLog, ARepairThatFailedPartwayIsUndone) {
  TempDir dir;
  const std::string logPath = dir / "changes.log";
  // It has no line feed at its end; the one that starts each new entry keeps that entry from being
  // joined to this fragment.
  WriteFile(logPath, "{\"event\":\"repair\",\"ti");  // a line cut short
  ChangeLog log;
  ASSERT_EQ(log.Open(logPath.c_str()), "");
  LogHook hook(log, "wavlen 1.01");
  FakeShell shell(kPiped);
  shell.SetIdentity(FileIdentity{7, 8, kPiped.size(), 9}, "/srv/f.wav");
  shell.FailAt("write 40", EIO);
  shell.SetWriteHook(&hook);
  EXPECT_EQ(FIX_SIZE(shell, WaveTarget{"f.wav"}).result, Result::Unwritten);
  const std::string text = ReadFile(logPath);
  EXPECT_TRUE(text.starts_with("{\"event\":\"repair\",\"ti\n{\"event\":\"repair\",")) << text;
  EXPECT_TRUE(text.ends_with("\n{\"event\":\"outcome\",\"realpath\":\"/srv/f.wav\",\"outcome\":\"failed\","
                             "\"message\":\"Input/output error\",\"written\":1}\n")) << text;

  FakeShell after(shell.bytes());
  // Device, inode and size match the log, but the modification time is 10 where 9 was logged; the
  // undo must still go ahead.
  after.SetIdentity(FileIdentity{7, 8, kPiped.size(), 10}, "/srv/f.wav");
  std::vector<std::string> lines;
  const UndoRules rules{logPath.c_str(), {}, false, false, nullptr, -1};
  EXPECT_TRUE(Undo(after, rules, [&](const UndoReport& r) {
    lines.push_back(UndoTextLine(r, r.path));
    return true;
  }));
  // The unreadable first line is reported after the restored file, and Undo still returns true.
  EXPECT_EQ(lines, (std::vector<std::string>{"f.wav: restored\n", "wavlen: " + logPath + ":1: not JSON\n"}));
  // Only the RIFF size had changed, from 36 to 136, so putting back 36 restores the whole file;
  // the data size was still 0.
  EXPECT_EQ(after.bytes(), kPiped);
}

}  // namespace

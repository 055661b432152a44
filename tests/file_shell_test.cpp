// The repair of one file against a recording file shell: which calls are made,
// in which order, and what each failing call leads to. The real system is left
// to the tests that run the program.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fake_shell.h"
#include "shell/header_repair.h"
#include "support.h"

namespace {

using support::B;
using support::Canonical;
using support::FakeShell;
using support::Le32;

struct ShellCase {
  const char* why;
  std::string file;
  const char* failAt = nullptr;  // the call that fails
  int error = 0;                 // with this errno (a read with 0: one byte short)
  std::uint64_t sizeLimit = UINT64_MAX;
  Writing writing = Writing::Allowed;
  Result result;
  int expectError;
  std::vector<std::string> calls;
  std::string after;  // the file's bytes afterwards
};

const std::string kAudio(100, '\x11');
// RIFF size 136 and data size 100 are right for these 144 bytes.
const std::string kCorrect = Canonical(Le32(100), kAudio, 136);
// Both sizes wrong, as a writer to a pipe leaves them.
const std::string kPiped = Canonical(Le32(0), kAudio, 36);
const std::string kRiffWritten = support::Patched(kPiped, 4, Le32(136));

const std::vector<std::string> kRead = {"look f.wav", "open-read", "read 0 144"};

std::vector<std::string> With(std::vector<std::string> calls, const std::vector<std::string>& more) {
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

std::vector<ShellCase> Cases() {
  const std::vector<std::string> checks = With(kRead, {"limit 4 4", "limit 40 4"});
  return {
      {"a correct file is read and closed, never opened for writing", kCorrect, nullptr, 0, UINT64_MAX,
       Writing::Allowed, Result::Correct, 0, With(kRead, {"close"}), kCorrect},
      {"a repair checks every write against the size limit, opens for writing, then writes the RIFF size and the "
       "data size in order", kPiped, nullptr, 0, UINT64_MAX, Writing::Allowed, Result::Fixed, 0,
       With(checks, {"open-write", "before-first-write", "write 4 4", "write 40 4", "close"}), kCorrect},
      {"a second write past the size limit: nothing is opened for writing, nothing written", kPiped, nullptr, 0, 43,
       Writing::Allowed, Result::Unwritten, EFBIG, With(checks, {"close"}), kPiped},
      {"writes withheld: planned, never opened for writing", kPiped, nullptr, 0, UINT64_MAX, Writing::Withheld,
       Result::Withheld, 0, With(kRead, {"close"}), kPiped},
      {"the look finds nothing: nothing else is tried but the close", kPiped, "look", ENOENT, UINT64_MAX,
       Writing::Allowed, Result::NotFound, ENOENT, {"look f.wav", "close"}, kPiped},
      {"the read open is refused", kPiped, "open-read", EACCES, UINT64_MAX, Writing::Allowed, Result::NotFound,
       EACCES, {"look f.wav", "open-read", "close"}, kPiped},
      {"the read fails: nothing is decided or written", kPiped, "read", EIO, UINT64_MAX, Writing::Allowed,
       Result::Unreadable, EIO, With(kRead, {"close"}), kPiped},
      {"the read comes back short: the file changed, nothing is written", kPiped, "read", 0, UINT64_MAX,
       Writing::Allowed, Result::Unreadable, 0, With(kRead, {"close"}), kPiped},
      {"the write open is refused: no write", kPiped, "open-write", EROFS, UINT64_MAX, Writing::Allowed,
       Result::Unwritten, EROFS, With(checks, {"open-write", "close"}), kPiped},
      {"the first write fails: the second is not made", kPiped, "write 4", EIO, UINT64_MAX, Writing::Allowed,
       Result::Unwritten, EIO, With(checks, {"open-write", "before-first-write", "write 4 4", "close"}), kPiped},
      {"the second write fails: the first stays, and a rerun finishes the file", kPiped, "write 40", ENOSPC,
       UINT64_MAX, Writing::Allowed, Result::Unwritten, ENOSPC,
       With(checks, {"open-write", "before-first-write", "write 4 4", "write 40 4", "close"}), kRiffWritten},
      {"closing the written file reports a delayed error", kPiped, "close", EIO, UINT64_MAX, Writing::Allowed,
       Result::Unwritten, EIO,
       With(checks, {"open-write", "before-first-write", "write 4 4", "write 40 4", "close"}), kCorrect},
  };
}

TEST(FileShell, CallsInOrderAndWhatEachFailingCallLeadsTo) {
  for (const ShellCase& c : Cases()) {
    SCOPED_TRACE(c.why);
    FakeShell shell(c.file);
    if (c.failAt) shell.FailAt(c.failAt, c.error);
    shell.SetSizeLimit(c.sizeLimit);
    const Outcome out = FIX_SIZE(shell, WaveTarget{"f.wav"}, c.writing);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.error, c.expectError);
    EXPECT_EQ(shell.calls(), c.calls);
    EXPECT_EQ(shell.bytes(), c.after);
  }
}

// RF64 stopped cold, both sizes 0: the marker into the 32-bit data size first,
// then ds64's sizes; each failing write in turn leaves a file the next run finishes.
TEST(FileShell, AnRf64RepairWritesTheMarkerThenDs64) {
  const std::string before = support::Rf64(0, kAudio, "RF64", 0);
  const std::vector<std::string> start = {"look f.wav", "open-read", "read 0 180", "limit 76 4", "limit 20 24",
                                          "open-write", "before-first-write", "write 76 4"};
  struct Row {
    const char* failAt;
    Result result;
    std::vector<std::string> tail;
  };
  const Row rows[] = {
      {nullptr, Result::Fixed, {"write 20 24", "close"}},
      {"write 76", Result::Unwritten, {"close"}},
      {"write 20", Result::Unwritten, {"write 20 24", "close"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failAt ? row.failAt : "no failure");
    FakeShell shell(before);
    if (row.failAt) shell.FailAt(row.failAt, EIO);
    const Outcome out = FIX_SIZE(shell, WaveTarget{"f.wav"});
    EXPECT_EQ(out.result, row.result);
    EXPECT_TRUE(out.held);
    EXPECT_EQ(shell.calls(), With(start, row.tail));
    // Whatever was written, a second run on the file as it was left finishes it.
    FakeShell again(shell.bytes());
    const Outcome rerun = FIX_SIZE(again, WaveTarget{"f.wav"});
    EXPECT_TRUE(rerun.result == Result::Fixed || rerun.result == Result::Correct);
    FakeShell third(again.bytes());
    EXPECT_EQ(FIX_SIZE(third, WaveTarget{"f.wav"}).result, Result::Correct);
  }
}

TEST(FileShell, TheOutcomeHoldsWhatEachWriteReplaces) {
  FakeShell shell(kPiped);
  const Outcome out = FIX_SIZE(shell, WaveTarget{"f.wav"}, Writing::Withheld);
  ASSERT_EQ(out.decision.writeCount, 2u);
  EXPECT_EQ(out.Before()[0].offset, 4u);
  EXPECT_EQ(std::string(out.Before()[0].Bytes().begin(), out.Before()[0].Bytes().end()), Le32(36));
  EXPECT_EQ(out.Before()[1].offset, 40u);
  EXPECT_EQ(std::string(out.Before()[1].Bytes().begin(), out.Before()[1].Bytes().end()), Le32(0));
  EXPECT_EQ(out.order, ByteOrder::Little);
}

TEST(FileShell, AnUpgradeWritesTheDs64BodyTheMarkerTheIdAndTheFormInThatOrder) {
  // A take of 5 GiB with room for ds64 at 12 (a JUNK chunk of 28 bytes), its
  // data size 0, as a writer to a pipe leaves it.
  const std::string head = support::Wave(support::Chunk("JUNK", std::string(28, '\0')) + support::kFmt + "data" + Le32(0));
  FakeShell shell(head);
  shell.SetLength(5ULL << 30);
  const Outcome out = FIX_SIZE(shell, WaveTarget{"f.wav"});
  EXPECT_EQ(out.result, Result::Fixed);
  EXPECT_EQ(out.decision.verdict, Verdict::Upgrade);
  ASSERT_GE(shell.calls().size(), 11u);
  const std::vector<std::string> last(shell.calls().end() - 11, shell.calls().end());
  EXPECT_EQ(last, (std::vector<std::string>{"limit 20 28", "limit 76 4", "limit 12 4", "limit 0 8", "open-write",
                                            "before-first-write", "write 20 28", "write 76 4", "write 12 4",
                                            "write 0 8", "close"}));
}

}  // namespace

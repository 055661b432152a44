// In-process: how many workers a run keeps under its descriptor limit; the
// lines built before a file's first write; and the words of the component walk
// (where openat2 is not there) for a folder swapped for a link during a look.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "shell/file_access.h"
#include "support.h"
#include "wavlen/folder_walk.h"
#include "wavlen/pool_limits.h"
#include "wavlen/wavlen_cli.h"
#include "wavlen/written_lines.h"

namespace {

using support::Canonical;
using support::Le32;
using support::TempDir;
using support::WriteFile;

// Open descriptors + 20 for the main thread + 3 a worker stay within the limit;
// fewer than 2 workers is none.
TEST(WavlenLimits, WorkersKeepWithinTheDescriptorLimit) {
  struct Case {
    unsigned asked;
    std::uint64_t limit, open;
    unsigned workers;
  };
  const Case cases[] = {
      {8, 8, 5, 0},     {8, 20, 5, 0},   {8, 30, 5, 0},     {8, 31, 5, 2},   {8, 64, 6, 8},
      {256, 64, 6, 12}, {256, 1024, 6, 256}, {1, 1024, 6, 0}, {8, 4, 10, 0}, {2, 31, 5, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wavlen::WorkersWithin(c.asked, c.limit, c.open), c.workers)
        << c.asked << " asked, limit " << c.limit << ", " << c.open << " open";
  }
}

// The lines of a file being written, built before its first write: fixed; a
// write that failed (any errno, one the system has no text for too); its line
// lost. In text with a name shown for a terminal, and in JSON.
TEST(WavlenLimits, TheLinesOfAFileBeingWritten) {
  wavlen::FileReport fixed;
  fixed.path = "a\x1b.wav";
  fixed.verdict = wavlen::Verdict::Fixed;
  wavlen::WrittenLines lines;
  lines.Prepare({false, true, false}, fixed);
  EXPECT_EQ(lines.Fixed(), "a?.wav: fixed: \n");
  EXPECT_EQ(lines.Failed(ENOSPC), "wavlen: a\x1b.wav: No space left on device\n");
  EXPECT_EQ(lines.Failed(4321), "wavlen: a\x1b.wav: Unknown error 4321\n");
  EXPECT_EQ(lines.Lost(EIO, true), "wavlen: a\x1b.wav: fixed, but its line could not be written: Input/output error\n");
  EXPECT_EQ(lines.Lost(EIO, false), "wavlen: write error: Input/output error\n");
  lines.Prepare({true, false, false}, fixed);
  EXPECT_EQ(lines.Fixed(), R"({"path":"a\u001b.wav","verdict":"fixed","writes":[]})" "\n");
  EXPECT_EQ(lines.Failed(EFBIG),
            R"({"path":"a\u001b.wav","verdict":"error","writes":[],"message":"File too large"})" "\n");
}

// Where the path is walked one folder at a time, a folder that is swapped for
// a link just before its open, and back just after, is refused under the root
// rules, as openat2 refuses it; a regular file on the way is not a directory,
// as with openat2.
TEST(WavlenLimits, TheWalkRefusesAFolderSwappedForALinkAndBack) {
  static TempDir* dir = nullptr;
  TempDir scratch;
  dir = &scratch;
  ::mkdir((scratch / "sub").c_str(), 0755);
  WriteFile(scratch / "sub/fix.wav", Canonical(Le32(0), "abcd"));
  WriteFile(scratch / "file.wav", Canonical(Le32(0), "abcd"));
  const int folder = ::open(scratch.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  wavlen::RunRules rules;
  rules.check = true;
  rules.rootRules = true;
  rules.workingFolder = folder;
  DiskShell shell;
  const auto check = [&](const char* name) {
    wavlen::NameStream::Name n;
    n.text = name;
    return wavlen::CheckName(shell, rules, n, true);
  };
  gWalkStepHook = [](const char* name, bool opened) {
    if (std::string(name) != "sub") return;
    if (!opened) {
      ::rename((*dir / "sub").c_str(), (*dir / "real").c_str());
      EXPECT_EQ(::symlink("real", (*dir / "sub").c_str()), 0);
    } else {
      ::unlink((*dir / "sub").c_str());
      ::rename((*dir / "real").c_str(), (*dir / "sub").c_str());
    }
  };
  EXPECT_EQ(check("sub/fix.wav").message, "refused under the root rules: a symbolic link on the way");
  EXPECT_EQ(check("file.wav/x.wav").message, "Not a directory");
  gWalkStepHook = [](const char*, bool) {};
  EXPECT_EQ(check("sub/fix.wav").verdict, wavlen::Verdict::NeedsRepair);
  gWalkStepHook = nullptr;
  EXPECT_EQ(check("file.wav/x.wav").message, "Not a directory");
  EXPECT_EQ(check("sub/fix.wav").verdict, wavlen::Verdict::NeedsRepair);
  ::close(folder);
}

// A folder swapped for a link after its listing, before the walk enters it:
// the same words whether it is opened beneath the folder above (-j 1) or by
// its path beneath the walked folder (the readers of -j N, and the deeper
// folders), and nothing beneath the link is taken.
TEST(WavlenLimits, AWalkedFolderSwappedForALinkHasTheSameWordsAtAnyJobs) {
  TempDir dir;
  ::mkdir((dir / "T").c_str(), 0755);
  ::mkdir((dir / "T/a").c_str(), 0755);
  ::mkdir((dir / "elsewhere").c_str(), 0755);
  WriteFile(dir / "elsewhere/x.wav", Canonical(Le32(0), "abcd"));
  const auto top = std::make_shared<const Fd>(::open((dir / "T").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  wavlen::FolderWalk walk(top, "T");
  ::rmdir((dir / "T/a").c_str());
  ASSERT_EQ(::symlink("../elsewhere", (dir / "T/a").c_str()), 0);
  wavlen::WalkItem item;
  ASSERT_TRUE(walk.Next(item));
  EXPECT_EQ(item.path, "T/a");
  EXPECT_EQ(item.error, ELOOP);
  errno = 0;
  const Fd beneath{OpenBeneath(top->get(), "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  EXPECT_EQ(errno, item.error);
  EXPECT_FALSE(walk.Next(item));
}

}  // namespace

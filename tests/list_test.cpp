#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support.h"
#include "wavlen_32bit/frontend.h"

namespace {

using support::B;
using Entries = std::vector<std::string>;

struct ListCase {
  const char* why;
  std::string text;
  std::size_t max;
  Entries entries;
  std::size_t bytes = NAMELEN;  // the most bytes kept of an entry
};

// Splits `text` fed as the given pieces, the way the list reader feeds it.
Entries Split(const std::vector<std::string_view>& pieces, std::size_t max, std::size_t bytes = NAMELEN) {
  Entries table;
  std::string partial;
  for (const auto piece : pieces) {
    if (TakeListText(table, partial, piece, max, bytes)) return table;
  }
  EndListText(table, partial, max);
  return table;
}

TEST(ListText, Shapes) {
  std::string many;
  Entries first512;
  for (int i = 0; i < 600; ++i) {
    many += support::NumberedName(i) + "\n";
    if (i < 512) first512.push_back(support::NumberedName(i));
  }
  const std::string longName(300, 'n');
  const ListCase cases[] = {
      {"one name a line", "a.wav\nb.wav\n", 512, {"a.wav", "b.wav"}},
      {"no final line feed", "a.wav\nb.wav", 512, {"a.wav", "b.wav"}},
      {"blank lines, leading and trailing line feeds", "\n\na.wav\n\n\nb.wav\n\n", 512, {"a.wav", "b.wav"}},
      {"carriage returns stay in the entry", "a.wav\r\nb.wav\r\n", 512, {"a.wav\r", "b.wav\r"}},
      {"a line of a carriage return alone is blank", "a.wav\r\n\r\n\r\nb.wav\r\n\r", 512, {"a.wav\r", "b.wav\r"}},
      {"two carriage returns are an entry", "\r\r\n\ra\n", 512, {"\r\r", "\ra"}},
      {"spaces and tabs stay in the entry", " a.wav\t\n\t\n", 512, {" a.wav\t", "\t"}},
      {"a zero byte ends the text", B("a.wav\n\0b.wav\n"), 512, {"a.wav"}},
      {"a zero byte ends the entry it stands in", B("a.wav\nb.w\0av\nc.wav\n"), 512, {"a.wav", "b.w"}},
      {"empty text", "", 512, {}},
      {"line feeds only", "\n\n\n", 512, {}},
      {"the same name twice is two entries", "a.wav\na.wav\n", 512, {"a.wav", "a.wav"}},
      {"600 entries give the first 512", many, 512, first512},
      {"no room at all", "a.wav\n", 0, {}},
      {"an entry longer than 255 bytes is kept whole", longName + "\n", 512, {longName}},
      {"an entry of PATH_MAX bytes is kept whole", std::string(4096, 'p') + "\n", 512, {std::string(4096, 'p')}},
      {"a longer one keeps its first PATH_MAX bytes; the next entry follows",
       std::string(4096, 'p') + "qqq\nb.wav\n", 512, {std::string(4096, 'p'), "b.wav"}},
      {"past the width kept the entry is skipped to its line feed", "abcdefgh\nxy\nabcd", 512, {"abc", "xy", "abc"}, 3},
      {"a zero byte in the skipped part still ends the text", B("abcdefgh\0ij\nkl\n"), 512, {"abc"}, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split({c.text}, c.max, c.bytes), c.entries) << c.why;
    // Wherever the reader's buffer cuts the text, the entries are the same.
    for (std::size_t cut = 0; cut <= c.text.size(); cut += 1 + c.text.size() / 64) {
      const std::string_view text = c.text;
      EXPECT_EQ(Split({text.substr(0, cut), text.substr(cut)}, c.max, c.bytes), c.entries)
          << c.why << ", cut at " << cut;
    }
  }
}

TEST(ListText, CompleteOnceTheTableIsFullOrAZeroByteIsMet) {
  Entries table;
  std::string partial;
  // The second entry is complete only at its line feed: more text may follow.
  EXPECT_FALSE(TakeListText(table, partial, "a\nb", 2, NAMELEN));
  EXPECT_TRUE(TakeListText(table, partial, "c\nthe rest is never needed", 2, NAMELEN));
  EXPECT_EQ(table, (Entries{"a", "bc"}));

  table.clear();
  partial.clear();
  EXPECT_TRUE(TakeListText(table, partial, B("a\0b\n"), 512, NAMELEN));
  EXPECT_EQ(table, Entries{"a"});
}

// However many pieces an entry runs over, no more than NAMELEN bytes of it are held.
TEST(ListText, EndlessEntryIsHeldToNAMELENBytes) {
  Entries table;
  std::string partial;
  const std::string piece(65536, 'a');
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(TakeListText(table, partial, piece, 512, NAMELEN));
    ASSERT_EQ(partial.size(), NAMELEN);
  }
  EXPECT_FALSE(TakeListText(table, partial, "aaa\nb.wav\n", 512, NAMELEN));
  EXPECT_EQ(table, (Entries{std::string(NAMELEN, 'a'), "b.wav"}));
}

// What follows the 512th entry: a further entry, or only blank lines to the end.
TEST(ListText, FurtherEntryAfterTheLastTaken) {
  struct Case {
    const char* why;
    std::vector<std::string> pieces;
    Further further;
  };
  const Case cases[] = {
      {"nothing", {""}, Further::Unknown},
      {"blank lines", {"\n\n"}, Further::Unknown},
      {"a name", {"\nc.wav\n"}, Further::Yes},
      {"a zero byte ends the list", {B("\n\0c.wav\n")}, Further::No},
      {"a carriage return alone on its line is blank", {"\r\n\r\n"}, Further::Unknown},
      {"a carriage return then a zero byte", {B("\r\0c.wav")}, Further::No},
      {"a carriage return that starts a name", {"\rc.wav"}, Further::Yes},
      {"a carriage return at a piece's end, then a line feed", {"\r", "\n"}, Further::Unknown},
      {"a carriage return at a piece's end, then a name", {"\r", "c"}, Further::Yes},
  };
  for (const auto& c : cases) {
    bool pendingCr = false;
    Further further = Further::Unknown;
    for (const auto& piece : c.pieces) {
      if (further == Further::Unknown) further = FurtherEntryIn(piece, pendingCr);
    }
    EXPECT_EQ(further, c.further) << c.why;
  }
}

// What is left of the text once the table is full is what a further entry is looked for in.
TEST(ListText, TextLeftOnceTheTableIsFull) {
  Entries table;
  std::string partial;
  std::string_view left;
  EXPECT_TRUE(TakeListText(table, partial, "a\nb\nc\n", 2, NAMELEN, &left));
  EXPECT_EQ(left, "c\n");
  table.clear();
  const std::string zero = B("a\n\0b\n");
  EXPECT_TRUE(TakeListText(table, partial, zero, 2, NAMELEN, &left));
  EXPECT_EQ(left, B("\0b\n"));
}

TEST(ListText, TwoAudioFilesForAListAndADirectory) {
  struct Case {
    std::string first;
    bool audio;
  };
  const Case cases[] = {
      {B("RIFF\x24\x00\x00\x00WAVE"), true}, {B("RIFX\x00\x00\x00\x24WAVE"), true},
      {B("RF64\xff\xff\xff\xffWAVE"), true}, {B("BW64\xff\xff\xff\xffWAVE"), true},
      {B("FORM\x00\x00\x00\x2e" "AIFF"), true}, {B("FORM\x00\x00\x00\x2e" "AIFC"), true},
      {B("RIFF\x24\x00\x00\x00AVI "), false},  // a RIFF file, but no audio of these forms
      {"RIFF1234WAV", false},                     // 11 bytes: a list of one name
      {"FORM1234AIFX", false}, {"riff1234WAVE", false}, {"take1.wav\ntake2.wav\n", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksLikeAudio(c.first), c.audio) << c.first;
}

// The whole reader on real lists: a list that cannot be taken comes back to the
// caller with its problem and no names, never ending the process.
TEST(ListFile, ProblemsComeBackToTheCaller) {
  support::TempDir dir;
  struct Case {
    const char* why;
    const char* name;
    std::string text;  // written to `name`, unless it is to be missing or a folder
    ListProblem problem;
    Entries entries;
  };
  const Case cases[] = {
      {"a list", "list.txt", "a.wav\r\n\xEF\xBB\xBF" "b.wav\n", ListProblem::None, {"a.wav\r", "\xEF\xBB\xBF" "b.wav"}},
      {"an empty list", "empty.txt", "", ListProblem::None, {}},
      {"a missing list", "missing.txt", "", ListProblem::Unreadable, {}},
      {"a folder", "folder", "", ListProblem::Unreadable, {}},
      {"a WAVE file", "take.wav", B("RIFF\x24\x00\x00\x00WAVEfmt "), ListProblem::Audio, {}},
      {"UTF-16 little-endian", "le.txt", B("\xFF\xFE" "a\0\n\0"), ListProblem::Utf16, {}},
      {"UTF-16 big-endian", "be.txt", B("\xFE\xFF\0a\0\n"), ListProblem::Utf16, {}},
  };
  ::mkdir((dir / "folder").c_str(), 0755);
  for (const auto& c : cases) {
    if (c.problem != ListProblem::Unreadable) support::WriteFile(dir / c.name, c.text);
    Entries table{"left from before"};
    ListRest rest;
    ListProblem problem = ListProblem::None;
    const int count = ReadList(table, (dir / c.name).c_str(), MAXFILES, rest, problem);
    EXPECT_EQ(problem, c.problem) << c.why;
    EXPECT_EQ(table, c.entries) << c.why;
    EXPECT_EQ(count, static_cast<int>(c.entries.size())) << c.why;
  }
}

// A batch whose list cannot be taken returns status 1 to its caller, with the
// line that says why, and nothing else.
TEST(CommandLine, ListProblemsReturnStatus1) {
  support::TempDir dir;
  support::WriteFile(dir / "le.txt", "\xFF\xFE");
  support::WriteFile(dir / "take.wav", B("RIFF\x24\x00\x00\x00WAVEfmt "));
  support::WriteFile(dir / "empty.txt", "");
  const std::string missing = dir / "missing.txt";
  const std::string utf16 = dir / "le.txt";
  const std::string audio = dir / "take.wav";
  const std::string empty = dir / "empty.txt";
  struct Case {
    std::string list;
    std::string out;  // a prefix of standard output
    std::string err;
  };
  const Case cases[] = {
      {missing, "List called " + missing + " does not exist\n", ""},
      {utf16, "", "wavlen_32bit: " + utf16 + ": a UTF-16 text; save the list as UTF-8\n"},
      {audio, "\nWavlen " WAVLEN_VERSION " by Orvatek\n", ""},
      {empty, "Read a list containing 0 files\n", ""},
  };
  for (const auto& c : cases) {
    const char* argv[] = {"wavlen_32bit", c.list.c_str(), "/nonexistent/", nullptr};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunCommandLine(3, argv), 1) << c.list;
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.list;
    EXPECT_EQ(out.rfind(c.out, 0), 0u) << c.list << ": " << out;
    if (c.list != audio) {
      EXPECT_EQ(out, c.out) << c.list;
    }
  }
}

// No program name at all: nothing is done or printed. More than two arguments:
// the usage text, and status 1.
TEST(CommandLine, EmptyArgumentVectorDoesNothingAndExtraArgumentsShowUsage) {
  const char* none[] = {nullptr};
  const char* four[] = {"wavlen_32bit", "/nonexistent/a.wav", "b", "c", nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunCommandLine(0, none), 0);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunCommandLine(4, four), 1);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("\nWavlen " WAVLEN_VERSION " by Orvatek\n", 0), 0u);
}

}  // namespace

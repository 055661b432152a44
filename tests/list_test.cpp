#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frontend.h"
#include "support.h"

namespace {

using support::B;
using Entries = std::vector<std::string>;

struct ListCase {
  const char* why;
  std::string text;
  std::size_t max;
  Entries entries;
};

// Splits `text` fed as the given pieces, the way the list reader feeds it.
Entries Split(const std::vector<std::string_view>& pieces, std::size_t max) {
  Entries table;
  std::string partial;
  for (const auto piece : pieces) {
    if (TakeListText(table, partial, piece, max)) return table;
  }
  EndListText(table, partial, max);
  return table;
}

TEST(ListText, Shapes) {
  std::string many;
  Entries first512;
  for (int i = 0; i < 600; ++i) {
    many += "f" + std::to_string(i) + ".wav\n";
    if (i < 512) first512.push_back("f" + std::to_string(i) + ".wav");
  }
  const std::string longName(300, 'n');
  const ListCase cases[] = {
      {"one name a line", "a.wav\nb.wav\n", 512, {"a.wav", "b.wav"}},
      {"no final line feed", "a.wav\nb.wav", 512, {"a.wav", "b.wav"}},
      {"blank lines, leading and trailing line feeds", "\n\na.wav\n\n\nb.wav\n\n", 512, {"a.wav", "b.wav"}},
      {"carriage returns stay in the entry", "a.wav\r\nb.wav\r\n", 512, {"a.wav\r", "b.wav\r"}},
      {"spaces and tabs stay in the entry", " a.wav\t\n\t\n", 512, {" a.wav\t", "\t"}},
      {"a zero byte ends the text", B("a.wav\n\0b.wav\n"), 512, {"a.wav"}},
      {"a zero byte ends the entry it stands in", B("a.wav\nb.w\0av\nc.wav\n"), 512, {"a.wav", "b.w"}},
      {"empty text", "", 512, {}},
      {"line feeds only", "\n\n\n", 512, {}},
      {"the same name twice is two entries", "a.wav\na.wav\n", 512, {"a.wav", "a.wav"}},
      {"600 entries give the first 512", many, 512, first512},
      {"no room at all", "a.wav\n", 0, {}},
      {"an entry longer than 255 bytes is kept whole", longName + "\n", 512, {longName}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split({c.text}, c.max), c.entries) << c.why;
    // Wherever the reader's buffer cuts the text, the entries are the same.
    for (std::size_t cut = 0; cut <= c.text.size(); cut += 1 + c.text.size() / 64) {
      const std::string_view text = c.text;
      EXPECT_EQ(Split({text.substr(0, cut), text.substr(cut)}, c.max), c.entries) << c.why << ", cut at " << cut;
    }
  }
}

TEST(ListText, CompleteOnceTheTableIsFullOrAZeroByteIsMet) {
  Entries table;
  std::string partial;
  // The second entry is complete only at its line feed: more text may follow.
  EXPECT_FALSE(TakeListText(table, partial, "a\nb", 2));
  EXPECT_TRUE(TakeListText(table, partial, "c\nthe rest is never needed", 2));
  EXPECT_EQ(table, (Entries{"a", "bc"}));

  table.clear();
  partial.clear();
  EXPECT_TRUE(TakeListText(table, partial, B("a\0b\n"), 512));
  EXPECT_EQ(table, Entries{"a"});
}

// No program name at all, or more than two arguments: nothing is done or printed.
TEST(CommandLine, EmptyArgumentVectorAndExtraArgumentsDoNothing) {
  const char* none[] = {nullptr};
  const char* four[] = {"wavlen_32bit", "/nonexistent/a.wav", "b", "c", nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunCommandLine(0, none), 0);
  EXPECT_EQ(RunCommandLine(4, four), 0);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace

// wavlen's texts as pure functions: the fields a repair writes, named, with
// their old and new values and offsets; the text lines; the JSON objects and
// their strings; and the names split from a list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fake_shell.h"
#include "shell/header_repair.h"
#include "support.h"
#include "wavlen/wavlen_text.h"

namespace {

using support::B;
using support::Be32;
using support::Canonical;
using support::Chunk;
using support::FakeShell;
using support::Le32;
using wavlen::FieldChange;
using wavlen::FileReport;

// The 1ULL keeps products such as 5 * GiB in 64 bits. Five of these are 5368709120 bytes, past the
// 4294967295 that a 32-bit size field can hold, which is what the upgrade and too-large cases rely
// on.
constexpr std::uint64_t GiB = 1ULL << 30;

// Builds the expected change for a four-character ID, where the other fields have numbers. Taking
// references to arrays of five chars means that only literals of four characters and their
// terminator compile.
FieldChange Id(std::string_view name, std::uint64_t offset, const char (&was)[5], const char (&now)[5]) {
  FieldChange f{name, offset};
  f.id = true;
  // Copies four characters and leaves the literal's closing NUL behind, since an ID in the file
  // has none.
  std::copy_n(was, 4, f.oldId.begin());
  std::copy_n(now, 4, f.newId.begin());
  return f;
}

// What a check (writes withheld) of a file of `length` bytes that begins with `head` comes to.
Outcome Checked(const std::string& head, std::uint64_t length = 0) {
  // The head alone is the whole file unless a length is given. An overriding length lets a test
  // judge a 5 GiB file from a header of a few dozen bytes.
  FakeShell shell(head);
  if (length) shell.SetLength(length);
  // With writes withheld, a file in need of repair comes back as Result::Withheld with its planned
  // writes still in the outcome. The tests below read those writes or change the result by hand.
  return FIX_SIZE(shell, WaveTarget{"f.wav"}, Writing::Withheld);
}

// Each head goes through Checked and ChangesOf, and the changes are then compared twice: as the
// text a user sees, and as fields. Both are needed, because the text leaves out the offsets, while
// the words "RF64 upgrade" have no entry among the fields.
TEST(WavlenText, EachWriteIsNamedFieldByFieldWithItsOldAndNewValue) {
  const std::string hundred(100, '\x11');
  // The body is 16 big-endian bytes: format 1, 2 channels, rate 0xAC44 (44100), 176400 bytes a
  // second, 4 bytes a frame, 16 bits. It goes through B because a plain literal turned into a
  // string would end at its first zero byte.
  const std::string rifxFmt = "fmt " + Be32(16) + B("\x00\x01\x00\x02\x00\x00\xac\x44\x00\x02\xb1\x10\x00\x04\x00\x10");
  // The 28-byte JUNK chunk at offset 12 is the room that an upgrade turns into ds64. It ends at 12
  // + 8 + 28 = 48, fmt takes 24 bytes up to 72, and the data header ends at 80, so the data size
  // field is at 76 and the audio of a 5 GiB file is 5 * GiB - 80 bytes.
  const std::string longTake = support::Wave(Chunk("JUNK", std::string(28, '\0')) + support::kFmt + "data" + Le32(0));
  // Offset 20 is the first field in the body of ds64, its 64-bit RIFF size. The data size of 100
  // stays right, so the RIFF size is the one value left to repair: 80 header bytes + 100 - 8 =
  // 172.
  const std::string rf64RiffSize0 = support::Patched(support::Rf64(100, hundred), 20, support::Le64(0));
  struct Case {
    const char* why;
    std::string head;
    // Handed to Checked, where 0 means the head's own length.
    std::uint64_t length;
    std::string text;
    std::vector<FieldChange> fields;
  };
  // Expected fields stand in the order of the writes, not of their offsets. Sizes follow from the
  // file length: a 44-byte header with 8 bytes of audio gives RIFF size 44 + 8 - 8 = 44. The RIFX
  // case has 102 bytes of audio in frames of 4, so the data size is cut to 100, and the RIFF size
  // is 44 + 100 - 8 = 136. Sample counts are the data size over the frame size, 100 / 4 = 25.
  const Case cases[] = {
      {"a RIFF file from a pipe: the RIFF size, then the data size", Canonical(Le32(0), "abcdefgh"), 0,
       "RIFF size 36 -> 44, data size 0 -> 8", {{"RIFF size", 4, 36, 44}, {"data size", 40, 0, 8}}},
      {"RIFX: the sizes read and written big-endian",
       "RIFX" + Be32(0xFFFFFFFF) + "WAVE" + rifxFmt + "data" + Be32(0) + hundred + "\x11\x11", 0,
       "RIFF size 4294967295 -> 136, data size 0 -> 100",
       {{"RIFF size", 4, 0xFFFFFFFF, 136}, {"data size", 40, 0, 100}}},
      {"RF64 with frames known: one ds64 write of 24 bytes is three fields", support::Rf64(0, hundred), 0,
       "ds64 RIFF size 72 -> 172, ds64 data size 0 -> 100, ds64 sample count 0 -> 25",
       {{"ds64 RIFF size", 20, 72, 172}, {"ds64 data size", 28, 0, 100}, {"ds64 sample count", 36, 0, 25}}},
      {"RF64 with a 32-bit size: the marker first, then ds64", support::Rf64(0, hundred, "RF64", 0), 0,
       "data size 0 -> 4294967295, ds64 RIFF size 72 -> 172, ds64 data size 0 -> 100, ds64 sample count 0 -> 25",
       {{"data size", 76, 0, 0xFFFFFFFF},
        {"ds64 RIFF size", 20, 72, 172},
        {"ds64 data size", 28, 0, 100},
        {"ds64 sample count", 36, 0, 25}}},
      {"RF64 with frames unknown: one ds64 write of 16 bytes is two fields",
       support::Rf64(0, hundred, "BW64", 0xFFFFFFFF, support::Fmt(0x55, 1, 1, 0)), 0,
       "ds64 RIFF size 72 -> 172, ds64 data size 0 -> 100",
       {{"ds64 RIFF size", 20, 72, 172}, {"ds64 data size", 28, 0, 100}}},
      {"RF64 with a right data size: ds64's RIFF size alone", rf64RiffSize0, 0, "ds64 RIFF size 0 -> 172",
       {{"ds64 RIFF size", 20, 0, 172}}},
      {"RF64 with a 32-bit size and a right data size: the marker, then ds64's RIFF size",
       support::Patched(rf64RiffSize0, 76, Le32(100)), 0, "data size 100 -> 4294967295, ds64 RIFF size 0 -> 172",
       {{"data size", 76, 100, 0xFFFFFFFF}, {"ds64 RIFF size", 20, 0, 172}}},
      {"an upgrade: every field, the IDs and ds64's table length too", longTake, 5 * GiB,
       "RF64 upgrade, ds64 RIFF size 0 -> 5368709112, ds64 data size 0 -> 5368709040, ds64 sample count 0 -> "
       "1342177260, ds64 table length 0 -> 0, data size 0 -> 4294967295, ds64 ID JUNK -> ds64, form ID RIFF -> "
       "RF64, RIFF size 72 -> 4294967295",
       {{"ds64 RIFF size", 20, 0, 5 * GiB - 8},
        {"ds64 data size", 28, 0, 5 * GiB - 80},
        {"ds64 sample count", 36, 0, (5 * GiB - 80) / 4},
        {"ds64 table length", 44, 0, 0},
        {"data size", 76, 0, 0xFFFFFFFF},
        Id("ds64 ID", 12, "JUNK", "ds64"),
        Id("form ID", 0, "RIFF", "RF64"),
        {"RIFF size", 4, 72, 0xFFFFFFFF}}},
  };
  for (const auto& c : cases) {
    const Outcome out = Checked(c.head, c.length);
    // An assertion, not an expectation: any other result means the fields below would not be those
    // of a planned repair, so the test stops here and names the case.
    ASSERT_EQ(out.result, Result::Withheld) << c.why;
    // Kept in a variable because the begin and end taken below must come from one and the same
    // object.
    const wavlen::Changes changes = wavlen::ChangesOf(out);
    EXPECT_EQ(wavlen::ChangesText(changes), c.text) << c.why;
    // Copied into a vector so that one comparison covers the number of fields, their order and
    // every value.
    EXPECT_EQ(std::vector<FieldChange>(changes.Fields().begin(), changes.Fields().end()), c.fields) << c.why;
  }
}

// Outcomes are turned into reports by Judge, or made directly by Refused, and each report is then
// rendered both ways. Verdicts about a good or repairable file begin with the name; everything
// else begins with "wavlen: " and carries a message in JSON.
TEST(WavlenText, EachOutcomeHasItsVerdictLineAndJsonObject) {
  const std::string hundred(100, '\x11');
  struct Case {
    const char* why;
    FileReport report;
    std::string text;  // as shown on its stream
    std::string json;
  };
  // The check flag matters for a withheld outcome: with it the file "needs repair", without it the
  // same outcome means that the write was refused because of hard links.
  const auto judged = [](const Outcome& out, bool check) { return wavlen::Judge("a.wav", out, check); };
  // Checked never writes, so a real list of changes is taken from it and the result is set by hand
  // to what a completed repair would report.
  Outcome fixed = Checked(Canonical(Le32(0), "abcdefgh"));
  fixed.result = Result::Fixed;
  Outcome failed;
  failed.error = ENOENT;
  // Left as constructed, with no error set. That alone sets it apart from the failed look above,
  // which has the same result but an errno to put into words.
  Outcome notRegular;
  // Still holds its planned writes, so the case proves that a failed write reports an empty list
  // and does not claim changes that were not made.
  Outcome unwritable = Checked(Canonical(Le32(0), "abcdefgh"));
  unwritable.result = Result::Unwritten;
  unwritable.error = EACCES;
  Outcome tooBig = unwritable;
  tooBig.error = EFBIG;
  // Unreadable without an errno means that fewer bytes came than expected, shown as "changed while
  // being read". The copy below adds EIO and gets the system's text instead.
  Outcome shortRead;
  shortRead.result = Result::Unreadable;
  Outcome readError = shortRead;
  readError.error = EIO;
  const Outcome upgrade =
      Checked(support::Wave(Chunk("JUNK", std::string(28, '\0')) + support::kFmt + "data" + Le32(0)), 5 * GiB);
  // Shared by the fixed and the needs-repair cases, whose JSON differs in the verdict alone.
  const std::string writes =
      "[{\"field\":\"RIFF size\",\"offset\":4,\"old\":36,\"new\":44},"
      "{\"field\":\"data size\",\"offset\":40,\"old\":0,\"new\":8}]";
  // Some cases hang on small details of the head. The incomplete header ends after two of the four
  // bytes of its data size. The too-large file has the same 5 GiB as the upgrade but no JUNK chunk
  // to turn into ds64. The "upgrade" key appears in the upgrade's object and in no other.
  const Case cases[] = {
      {"correct", judged(Checked(Canonical(Le32(8), "abcdefgh", 44)), false), "a.wav: correct\n",
       R"({"path":"a.wav","verdict":"correct","writes":[]})"},
      {"fixed", judged(fixed, false), "a.wav: fixed: RIFF size 36 -> 44, data size 0 -> 8\n",
       R"({"path":"a.wav","verdict":"fixed","writes":)" + writes + "}"},
      {"needs repair, with --check", judged(Checked(Canonical(Le32(0), "abcdefgh")), true),
       "a.wav: needs repair: RIFF size 36 -> 44, data size 0 -> 8\n",
       R"({"path":"a.wav","verdict":"needs repair","writes":)" + writes + "}"},
      {"an upgrade, with --check", judged(upgrade, true),
       "a.wav: needs repair: RF64 upgrade, ds64 RIFF size 0 -> 5368709112, ds64 data size 0 -> 5368709040, ds64 "
       "sample count 0 -> 1342177260, ds64 table length 0 -> 0, data size 0 -> 4294967295, ds64 ID JUNK -> ds64, "
       "form ID RIFF -> RF64, RIFF size 72 -> 4294967295\n",
       R"({"path":"a.wav","verdict":"needs repair","writes":[)"
       R"({"field":"ds64 RIFF size","offset":20,"old":0,"new":5368709112},)"
       R"({"field":"ds64 data size","offset":28,"old":0,"new":5368709040},)"
       R"({"field":"ds64 sample count","offset":36,"old":0,"new":1342177260},)"
       R"({"field":"ds64 table length","offset":44,"old":0,"new":0},)"
       R"({"field":"data size","offset":76,"old":0,"new":4294967295},)"
       R"({"field":"ds64 ID","offset":12,"old":"JUNK","new":"ds64"},)"
       R"({"field":"form ID","offset":0,"old":"RIFF","new":"RF64"},)"
       R"({"field":"RIFF size","offset":4,"old":72,"new":4294967295}],"upgrade":true})"},
      {"withheld without --check: the root rules' hard-link refusal", judged(Checked(Canonical(Le32(0), "abcdefgh")), false),
       "wavlen: a.wav: not written: hard links are not protected\n",
       R"({"path":"a.wav","verdict":"error","writes":[],"message":"not written: hard links are not protected"})"},
      {"not a WAVE file", judged(Checked("RIFFxxxxAVI LIST"), false), "wavlen: a.wav: not a WAVE file\n",
       R"({"path":"a.wav","verdict":"not wave","writes":[],"message":"not a WAVE file"})"},
      {"no data chunk", judged(Checked(support::Wave(support::kFmt + Chunk("LIST", "ab"))), false),
       "wavlen: a.wav: no data chunk\n",
       R"({"path":"a.wav","verdict":"no data","writes":[],"message":"no data chunk"})"},
      {"header incomplete", judged(Checked(support::Wave(support::kFmt + "data" + B("\x01\x00"))), false),
       "wavlen: a.wav: header incomplete\n",
       R"({"path":"a.wav","verdict":"incomplete","writes":[],"message":"header incomplete"})"},
      {"too large", judged(Checked(support::Wave(support::kFmt + "data" + Le32(0)), 5 * GiB), false),
       "wavlen: a.wav: too large for a 32-bit header\n",
       R"({"path":"a.wav","verdict":"too large","writes":[],"message":"too large for a 32-bit header"})"},
      {"a failed look", judged(failed, false), "wavlen: a.wav: No such file or directory\n",
       R"({"path":"a.wav","verdict":"error","writes":[],"message":"No such file or directory"})"},
      {"not a regular file", judged(notRegular, false), "wavlen: a.wav: not a regular file\n",
       R"({"path":"a.wav","verdict":"error","writes":[],"message":"not a regular file"})"},
      {"a short read", judged(shortRead, false), "wavlen: a.wav: changed while being read\n",
       R"({"path":"a.wav","verdict":"error","writes":[],"message":"changed while being read"})"},
      {"a read error", judged(readError, false), "wavlen: a.wav: Input/output error\n",
       R"({"path":"a.wav","verdict":"error","writes":[],"message":"Input/output error"})"},
      {"a failed write: nothing is listed", judged(unwritable, false), "wavlen: a.wav: Permission denied\n",
       R"({"path":"a.wav","verdict":"error","writes":[],"message":"Permission denied"})"},
      {"the size-limit precheck", judged(tooBig, false), "wavlen: a.wav: File too large\n",
       R"({"path":"a.wav","verdict":"error","writes":[],"message":"File too large"})"},
      {"under the root rules: a link", wavlen::Refused("a.wav", wavlen::Refusal::RootLink),
       "wavlen: a.wav: refused under the root rules: a symbolic link on the way\n",
       R"({"path":"a.wav","verdict":"error","writes":[],"message":"refused under the root rules: a symbolic link on the way"})"},
      {"under the root rules: a '..'", wavlen::Refused("../a.wav", wavlen::Refusal::RootDotDot),
       "wavlen: ../a.wav: refused under the root rules: a '..' in a name from a list\n",
       R"({"path":"../a.wav","verdict":"error","writes":[],"message":"refused under the root rules: a '..' in a name from a list"})"},
      {"under the root rules: an absolute name", wavlen::Refused("/a.wav", wavlen::Refusal::RootAbsolute),
       "wavlen: /a.wav: refused under the root rules: an absolute name outside the working folder (run from the "
       "folder, with names relative to it)\n",
       R"({"path":"/a.wav","verdict":"error","writes":[],"message":"refused under the root rules: an absolute name )"
       R"x(outside the working folder (run from the folder, with names relative to it)"})x"},
      {"a name with a NUL byte", wavlen::Refused("a.wav", wavlen::Refusal::InvalidName),
       "wavlen: a.wav: invalid name\n",
       R"({"path":"a.wav","verdict":"error","writes":[],"message":"invalid name"})"},
  };
  for (const auto& c : cases) {
    // The name to show is an argument of its own, so that a caller can pass a form fit for a
    // terminal. These names need no such change, and the path itself is passed.
    EXPECT_EQ(wavlen::TextLine(c.report, c.report.path), c.text) << c.why;
    EXPECT_EQ(wavlen::JsonLine(c.report), c.json + "\n") << c.why;
  }
}

TEST(WavlenText, JsonStringsKeepUtf8AndEscapeEverythingElse) {
  struct Case {
    std::string bytes;
    std::string json;
  };
  const Case cases[] = {
      {"plain.wav", R"("plain.wav")"},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {B("nl\n tab\t nul\0 esc\x1b del\x7f"), R"("nl\u000a tab\u0009 nul\u0000 esc\u001b del\u007f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5 \xF4\x8F\xBF\xBF", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5 \xF4\x8F\xBF\xBF\""},
      {"C1 \xC2\x80 \xC2\x9F, not C1 \xC2\xA0", "\"C1 \\u0080 \\u009f, not C1 \xC2\xA0\""},
      {"latin1 \xE9 alone", R"("latin1 \udce9 alone")"},
      {"overlong \xC0\xAF \xE0\x80\xAF", R"("overlong \udcc0\udcaf \udce0\udc80\udcaf")"},
      {"surrogate \xED\xA0\x80", R"("surrogate \udced\udca0\udc80")"},
      {"past U+10FFFF \xF4\x90\x80\x80 \xF5\x80", R"("past U+10FFFF \udcf4\udc90\udc80\udc80 \udcf5\udc80")"},
      {"cut \xE2\x82", R"("cut \udce2\udc82")"},
      {"lone \x80\xBF", R"("lone \udc80\udcbf")"},
  };
  for (const auto& c : cases) EXPECT_EQ(wavlen::JsonString(c.bytes), c.json) << c.json;
}

// Runs every list through the stream in three piece sizes, since a name, its end or a CR may fall
// on either side of a read and the names must come out the same.
TEST(WavlenText, NamesAreSplitAsTheyStreamInWhateverPiecesTheyCome) {
  struct Case {
    const char* why;
    std::string list;
    bool nul;
    std::vector<std::string> names;  // "!" after a name: it held a NUL byte; "+": it was too long
  };
  // Longer than the limit of 4096 given to the stream below, so 904 characters are dropped, and
  // the next name must still start cleanly after the newline.
  const std::string longName(5000, 'x');
  // Empty names are skipped in both modes, but a line holding just a NUL byte is not empty: it is
  // returned and marked. A CR counts as blank only when it is alone on its line and lines end with
  // a newline; after other text it belongs to the name.
  const Case cases[] = {
      {"an empty list", "", false, {}},
      {"lines, the last without its end", "a.wav\nb c.wav\nlast", false, {"a.wav", "b c.wav", "last"}},
      {"blank lines and lines of a lone CR are skipped", "\n\na\n\r\n\nb\n\n", false, {"a", "b"}},
      {"CR LF ends and a byte order mark stay in the names", "\xEF\xBB\xBF" "a\r\nb\r\n", false,
       {"\xEF\xBB\xBF" "a\r", "b\r"}},
      {"a NUL byte in a line makes it invalid", B("a\0b\nc\n\0\n"), false, {B("a\0b") + "!", "c", B("\0") + "!"}},
      {"with -z, names end with NUL and are taken as they are", B("a\nb\0 c\r\0\0d"), true,
       {"a\nb", " c\r", "d"}},
      {"a name past the limit is cut, and said to be", longName + "\nz\n", false, {std::string(4096, 'x') + "+", "z"}},
  };
  for (const auto& c : cases) {
    // One byte at a time splits at every possible place, 7 splits inside names, and 65536 offers
    // each list whole.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      // Declared outside the reader, which holds it by reference, and started anew for each piece
      // size so that every pass reads the list from its beginning.
      std::size_t at = 0;
      wavlen::NameStream names(
          [&](char* buf, std::size_t count) -> long long {
            // Bounded by the room in the buffer, the piece size and what is left. Once the list is
            // used up this is 0, which means the end, as with read().
            const std::size_t n = std::min({count, piece, c.list.size() - at});
            std::memcpy(buf, c.list.data() + at, n);
            at += n;
            return static_cast<long long>(n);
          },
          c.nul, 4096);
      std::vector<std::string> got;
      wavlen::NameStream::Name name;
      bool firstSeen = false;
      while (names.Next(name) == wavlen::NameStream::Got::Name) {
        // Expected true for the first name returned, not the first line read: in the list that
        // opens with blank lines, "a" is still the first.
        EXPECT_EQ(name.first, !firstSeen) << c.why;
        firstSeen = true;
        // The flags are folded into the text, so that one comparison of vectors checks names,
        // order and marks together.
        got.push_back(name.text + (name.hasNul ? "!" : "") + (name.tooLong ? "+" : ""));
      }
      EXPECT_EQ(got, c.names) << c.why << ", in pieces of " << piece;
    }
  }
}

// A reader that returns -1 must yield Failed and not look like an empty list, which would pass for
// a run with nothing to do.
TEST(WavlenText, AListThatCannotBeReadSaysSo) {
  wavlen::NameStream names([](char*, std::size_t) -> long long {
    errno = EISDIR;
    return -1;
  }, false, 4096);
  wavlen::NameStream::Name name;
  EXPECT_EQ(names.Next(name), wavlen::NameStream::Got::Failed);
  // The reader's errno has to survive Next, because it is the only thing that tells the caller why
  // the list could not be read.
  EXPECT_EQ(errno, EISDIR);
}

}  // namespace

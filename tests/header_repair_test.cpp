/*
 * Checks which bytes of a WAVE-family header are to be rewritten when the sizes stored in it
 * disagree with the length of the file. Table functions build HeaderCase rows in memory, and
 * ExpectDecisions hands each image to DecideHeader with a separate length and compares the
 * verdict, the place of the data chunk, the payload and the ordered writes with the row. Keeping
 * the length apart from the bytes lets a row of a few dozen bytes describe a file of several GiB.
 * The same rows then serve to check the field names given to each write, and those held whole also
 * go through CachedBytes in small reads. The last tests use failing or recording read callbacks to
 * see what a decision does without its bytes and how many reads it costs.
 */
#include "shell/header_repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/write_fields.h"
#include "support.h"

namespace {

using support::B;
using support::Be32;
using support::Chunk;
using support::kFmt;
using support::Le32;
using support::Le64;
using support::Rf64;
using support::Wave;
using Bytes = std::array<unsigned char, 4>;

// One integer and the four bytes it stands for. The test uses each row in both directions, so the
// two members must describe the same value.
struct CodecCase {
  std::int32_t n;
  Bytes bytes;  // least significant first
};

TEST(Codec, Decon4WritesTwosComplementLittleEndianAndAssem4ReadsItBack) {
  // The rows take in zero, values that fill one byte or carry into the next, and both ends of the
  // range. -256 is 0xFFFFFF00, so its first byte is 0 and the rest are 0xFF; INT32_MIN has only
  // the top bit set, which puts 0x80 in the last byte.
  const CodecCase cases[] = {
      {0, {0x00, 0x00, 0x00, 0x00}},
      {255, {0xFF, 0x00, 0x00, 0x00}},
      {256, {0x00, 0x01, 0x00, 0x00}},
      {100, {0x64, 0x00, 0x00, 0x00}},
      {INT32_MAX, {0xFF, 0xFF, 0xFF, 0x7F}},
      {-1, {0xFF, 0xFF, 0xFF, 0xFF}},
      {-256, {0x00, 0xFF, 0xFF, 0xFF}},
      {-16777216, {0x00, 0x00, 0x00, 0xFF}},
      {INT32_MIN, {0x00, 0x00, 0x00, 0x80}},
  };
  for (const auto& c : cases) {
    // 0xAA stands in none of the rows, so a byte that Decon4 left unwritten would show up as a
    // mismatch instead of passing for a zero.
    Bytes out{0xAA, 0xAA, 0xAA, 0xAA};
    Decon4(c.n, out);
    EXPECT_EQ(out, c.bytes) << "Decon4(" << c.n << ")";
    // Reads the row's bytes, not `out`, so a byte order reversed in both functions could not
    // cancel out and pass.
    EXPECT_EQ(Assem4(c.bytes), c.n) << "Assem4 of the bytes of " << c.n;
  }
}

// A write the decision asks for: bytes at an offset.
struct W {
  std::uint64_t offset;
  // A std::string may hold zero bytes, and two of them compare by length and content, so a write
  // of zeros is checked like any other.
  std::string bytes;
};

// A file image: `bytes` are its first bytes, `length` its whole length (the rest
// reads as zeros, as in a sparse file).
struct HeaderCase {
  // Printed with each failed check: one test runs a whole table, and the place of the failure in
  // the source is the same for all its rows.
  const char* why;
  std::string bytes;
  // May also be smaller than `bytes`: one row passes 200 bytes with a length of 43, which cuts off
  // the last byte of the data size field at 40 to 43.
  std::uint64_t length;
  // Fix goes with writes into fields that exist, Upgrade with the four writes that turn a RIFF
  // file into RF64, and the other verdicts with no writes. NoTag rows leave `h` and `payload` at
  // 0.
  Verdict verdict;
  // Offset of the data chunk's ID, with the 32-bit size at h + 4 and the payload from h + 8. A
  // form of 12 bytes and a fmt chunk of 24 give 36; another chunk of 36 bytes before fmt gives 72.
  std::uint64_t h = 0;
  // Everything from h + 8 to the end of the file, chunks after the audio included: 100 bytes of
  // audio and a LIST of 26 in a file of 170 give 170 - 44 = 126. It can therefore be larger than
  // the data size that gets written. It stays 0 where the file ends inside the size field.
  std::uint64_t payload = 0;
  std::vector<W> writes = {};  // Fix and Upgrade: in their order
};

// Overwrites zeros rather than inserting, so the result has `total` bytes as long as `text` ends
// within them. A longer text would make the string grow, and an offset past `total` throws.
std::string At(std::size_t offset, const std::string& text, std::size_t total) {
  std::string s(total, '\0');
  s.replace(offset, text.size(), text);
  return s;
}

// A WAVE file of `total` bytes whose walk breaks at once (zeros at 12, and a
// RIFF size of 0), holding `text` at `offset`: only the search finds a tag.
std::string BrokenWave(std::size_t offset, const std::string& text, std::size_t total) {
  std::string s = At(offset, text, total);
  // The form goes in last and covers the first 12 bytes, so `text` has to start at 12 or later to
  // survive.
  s.replace(0, 12, B("RIFF\0\0\0\0WAVE"));
  return s;
}

// `file` with its RIFF size field replaced.
std::string RiffSize(const std::string& file, std::uint32_t size) { return support::Patched(file, 4, Le32(size)); }

// 0xFFFFFFFF, the same in either byte order. In RF64 and BW64 it says that the true size is in the
// ds64 chunk. In a plain RIFF file it can be a placeholder or the real size of a payload of
// exactly 2^32 - 1 bytes, and the rows below hold both cases.
const std::string kMarker = "\xFF\xFF\xFF\xFF";

// In the usual layout the form takes bytes 0 to 11, fmt 12 to 35 and the data header 36 to 43, and
// the audio starts at 44, so the two size fields of a plain file are at 4 and 40. Three tests call
// this function, so a changed row changes what all three check.
std::vector<HeaderCase> HeaderCases() {
  using support::Canonical;
  using support::Fmt;
  using support::kFmt8;
  using support::Le16;
  // 25 frames of 4 bytes. The value is neither zero nor a letter, so this audio looks neither like
  // zero fill nor like a chunk ID.
  const std::string hundred(100, '\x11');
  const std::string d100 = B("data\x64\x00\x00\x00");
  // 64 bits wide, so that products such as 5 * GiB (0x140000000) do not overflow.
  const std::uint64_t GiB = 1ULL << 30;
  // With its 8-byte header the chunk takes 26 bytes, so a file of 144 bytes with this chunk after
  // it has a length of 170.
  const std::string list = Chunk("LIST", B("INFOINAM\x06\x00\x00\x00Take 1"));  // 18 bytes of body
  const std::string ok = Canonical(B("\x64\x00\x00\x00"), hundred);  // its RIFF size, 36, is too small
  const std::string zero = B("\x00\x00\x00\x00");
  // A RIFF size of 136 and a data size of 100, written 4 and 40.
  const std::vector<W> fix100 = {{4, B("\x88\x00\x00\x00")}, {40, B("\x64\x00\x00\x00")}};
  // 124 bytes of audio, 31 frames, the 2 bytes left after it: a RIFF size of 160.
  const std::vector<W> fix124 = {{4, B("\xa0\x00\x00\x00")}, {40, B("\x7c\x00\x00\x00")}};
  const std::vector<W> fix132 = {{4, B("\xa8\x00\x00\x00")}, {40, B("\x84\x00\x00\x00")}};
  // An odd data size (99) of 8-bit audio with its pad byte, then a LIST chunk.
  const std::string odd = Wave(kFmt8 + "data" + Le32(99) + std::string(99, '\x11') + std::string(1, '\0'));
  // A LIST chunk before the audio whose text holds "data" at an even offset (60).
  const std::string title = Wave(kFmt + Chunk("LIST", B("INFOINAM\x0a\x00\x00\x00has data!\x00")) + d100 + hundred);
  // An empty chunk of 8 bytes is repeated up to the limit, so the expected payload is 100 + 8 *
  // kMaxTrailingChunks. Although the chunks still reach the end of the file, the row expects no
  // write.
  std::string manyChunks = ok;
  for (int i = 0; i < kMaxTrailingChunks; ++i) manyChunks += Chunk("JUNK", "");
  // 12 bytes of form, 36 of ds64, 24 of fmt, 8 of data header and 100 of audio make 180. The data
  // chunk is at 72, its 32-bit size at 76, and the sizes in ds64 start at 20.
  const std::string rf64 = Rf64(100, hundred);
  // ds64 of an RF64 file of 180 bytes holding 100 bytes of audio, 25 frames.
  const std::vector<W> ds64For100 = {{20, Le64(172) + Le64(100) + Le64(25)}};
  // A complete file: its RIFF size states its end, with a LIST chunk after the audio.
  const std::string complete = Wave(kFmt + "data" + Le32(100) + hundred + list);
  const std::string tag = "TAG" + std::string(125, ' ');  // an ID3v1 tag
  // A header last written when the take held 100 bytes.
  const std::string midTake = Wave(kFmt + "data" + Le32(100) + hundred);
  // 8-bit audio of 8001 samples without its pad byte, then a smpl chunk; at the
  // padded position "mpl$" and a size of 0 happen to stand as a header.
  const std::string padless = Wave(kFmt8 + "data" + Le32(8001) + std::string(8001, '\x11') + Chunk("smpl", std::string(36, '\0')));
  // Mono ADPCM in blocks of 256 bytes. A block is not one sample frame, so nothing is rounded to
  // frames: the row with 1001 bytes expects all 1001 (0x3E9) to be written.
  const std::string adpcm = Fmt(2, 1, 256, 4);
  const std::string mismatched = Fmt(1, 2, 6, 16);  // 16-bit stereo frames are 4 bytes, not 6
  // WAVE_FORMAT_EXTENSIBLE, 24-bit stereo: sub-format PCM, and ADPCM.
  const auto extensible = [](std::uint16_t sub) {
    // The extension adds 24 bytes to the basic 16, so the fmt chunk takes 48 and the data chunk
    // starts at 60. `sub` fills the first two bytes of the sub-format: with 1 a payload of 100 is
    // cut to 96, which is 16 frames of 6, and with 2 it is written as 100.
    return Fmt(0xFFFE, 2, 6, 24, Le16(22) + Le16(24) + Le32(3) + Le16(sub) + B("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"));
  };
  // The size and the fields are big-endian, but the chunk still takes 24 bytes, so the offsets are
  // those of the little-endian rows. Its frames are 4 bytes, so a payload of 102 is written as
  // 100.
  const std::string rifxFmt = "fmt " + Be32(16) + B("\x00\x01\x00\x02\x00\x00\xac\x44\x00\x02\xb1\x10\x00\x04\x00\x10");
  // A long take with room for ds64 at 12, as ffmpeg -rf64 auto writes it to a pipe.
  const std::string junk28 = Chunk("JUNK", std::string(28, '\0'));
  // 12 + 36 + 24 puts the data chunk at 72 and the audio at 80. The image itself is only 80 bytes
  // long; the rows pass it with a length of 5 GiB, so all the audio lies in the part that reads as
  // zeros.
  const std::string longTake = Wave(junk28 + kFmt + "data" + Le32(0));
  // The values for a file of 5 GiB: the length less 8, the payload (the length less 80), a quarter
  // of the payload as the number of 4-byte frames, and a table length of 0. Together they take 28
  // bytes, exactly the body of the JUNK chunk.
  const std::string ds64Body = Le64(0x13FFFFFF8) + Le64(0x13FFFFFB0) + Le64(0x4FFFFFEC) + Le32(0);
  // The order keeps the file a RIFF file until the last write. The JUNK body is filled while
  // readers still skip it, then the 32-bit data size becomes the marker, then the chunk gets the
  // ID ds64, and only then does the form change. A file left after any of the first three steps
  // must get the same four writes again, which the rows with afterStep1 to afterStep3 check.
  const std::vector<W> upgrade = {{20, ds64Body}, {76, kMarker}, {12, "ds64"}, {0, "RF64" + kMarker}};
  // Each image copies the one before and applies one more write, so the four have to be built in
  // this order. 20 is the body of the chunk at 12, and 76 the size field of the data chunk at 72.
  // The last image is a finished upgrade and must come out as Correct.
  std::string afterStep1 = longTake;
  afterStep1.replace(20, 28, ds64Body);
  std::string afterStep2 = afterStep1;
  afterStep2.replace(76, 4, kMarker);
  std::string afterStep3 = afterStep2;
  afterStep3.replace(12, 4, "ds64");
  std::string afterStep4 = afterStep3;
  afterStep4.replace(0, 8, "RF64" + kMarker);
  // An example of the arithmetic, from the chain that stops short: three stray bytes after the
  // LIST make a payload of 173 - 44 = 129, whole frames of 4 leave 128 (0x80), and the RIFF size
  // becomes 36 + 128 = 164 (0xA4). In the RF64 rows, ds64 sizes close to 2^64 exercise a sum that
  // would wrap in 64 bits: 80 + (2^64 - 2) would come out as 78 and look like a position inside
  // the file.
  return {
      {"stored size equals the payload", ok, 144, Verdict::Correct, 36, 100},
      {"stored size zero, as a pipe leaves it: the RIFF size first, then the data size", Canonical(zero, hundred), 144,
       Verdict::Fix, 36, 100, fix100},
      {"stored size 0xFFFFFFFF placeholder", Canonical(kMarker, hundred), 144, Verdict::Fix, 36, 100, fix100},
      {"a placeholder larger than the file counts a chunk after the audio, in whole frames",
       Canonical("\x00\xF0\xFF\x7F", hundred) + list, 170, Verdict::Fix, 36, 126, fix124},
      {"stored size with the top bit set is never correct", Canonical(B("\x64\x00\x00\x80"), hundred), 144,
       Verdict::Fix, 36, 100, fix100},
      {"a RIFF size that is already right is not written", Wave(kFmt + "data" + Le32(0) + hundred), 144, Verdict::Fix,
       36, 100, {{40, B("\x64\x00\x00\x00")}}},
      {"a RIFF size too large is written", RiffSize(Canonical(zero, hundred), 0x7FFFF000), 144, Verdict::Fix, 36, 100,
       fix100},
      {"a RIFF size of 0 is written", RiffSize(Canonical(zero, hundred), 0), 144, Verdict::Fix, 36, 100, fix100},
      {"a RIFF size past 32 bits is written as 0xFFFFFFFF", Wave(kFmt8 + "data" + Le32(0)), 44 + 0xFFFFFFFFULL,
       Verdict::Fix, 36, 0xFFFFFFFFULL, {{4, kMarker}, {40, kMarker}}},

      // Chunks after the audio.
      {"a LIST chunk after the audio reaches the end: correct", ok + list, 170, Verdict::Correct, 36, 126},
      {"a chain of chunks after the audio", ok + list + Chunk("id3 ", "ID3") + Chunk("_PMX", "<x/>"), 194,
       Verdict::Correct, 36, 150},
      {"size 0 and a LIST chunk: a real empty data chunk", Canonical(zero, "") + list, 70, Verdict::Correct, 36, 26},
      {"size 0 before the audio and a LIST after it: the audio ends where the LIST begins",
       Canonical(zero, hundred) + list, 170, Verdict::Fix, 36, 126, {{4, Le32(162)}, {40, Le32(100)}}},
      {"a chain that stops short of the end", ok + list + "xyz", 173, Verdict::Fix, 36, 129,
       {{4, B("\xa4\x00\x00\x00")}, {40, B("\x80\x00\x00\x00")}}},
      {"a LIST chunk cut inside its body: a copy cut short, correct", ok + "LIST" + Le32(27) + std::string(26, 'a'), 178,
       Verdict::Correct, 36, 134},
      {"a LIST chunk cut inside its size field", ok + "LIST" + B("\x12\x00"), 150, Verdict::Correct, 36, 106},
      {"a chunk of no known trailing kind cut inside its body counts", ok + "abcd" + Le32(27) + std::string(26, 'a'),
       178, Verdict::Fix, 36, 134, fix132},
      {"a chunk of no known trailing kind cut inside its size field counts", ok + "abcd" + B("\x12\x00"), 150,
       Verdict::Fix, 36, 106, {{4, B("\x8c\x00\x00\x00")}, {40, B("\x68\x00\x00\x00")}}},
      {"one zero byte after the chain", ok + list + zero.substr(0, 1), 171, Verdict::Correct, 36, 127},
      {"seven zero bytes after the chain", ok + list + std::string(7, '\0'), 177, Verdict::Correct, 36, 133},
      {"eight zero bytes after the chain, past no end the RIFF size states", ok + list + std::string(8, '\0'), 178,
       Verdict::Fix, 36, 134, fix132},
      {"a non-zero byte after the chain", ok + list + "\x01", 171, Verdict::Fix, 36, 127, fix124},
      {"odd chunk without its pad byte, then another", ok + Chunk("LIST", "abc", false) + list, 181, Verdict::Correct,
       36, 137},
      {"odd chunk that ends the file without its pad byte", ok + Chunk("LIST", "abc", false), 155, Verdict::Correct,
       36, 111},
      {"odd data size with its pad byte, then LIST", odd + list, odd.size() + list.size(), Verdict::Correct, 36, 126},
      {"odd data size without its pad byte, then LIST", odd.substr(0, odd.size() - 1) + list,
       odd.size() - 1 + list.size(), Verdict::Correct, 36, 125},
      {"a writer without pad bytes: the padded walk breaks one chunk on, the unpadded one reaches the end", padless,
       padless.size(), Verdict::Correct, 36, 8045},
      {"a size one byte short of an even payload is not whole frames", Canonical(Le32(99), hundred), 144,
       Verdict::Fix, 36, 100, fix100},
      {"a second RIFF file joined on is not a chunk", ok + ok, 288, Verdict::Fix, 36, 244,
       {{4, B("\x18\x01\x00\x00")}, {40, B("\xf4\x00\x00\x00")}}},
      {"after 4096 chunks the file is left as it is", manyChunks, manyChunks.size(), Verdict::Correct, 36,
       100 + 8ULL * kMaxTrailingChunks},
      {"a chunk of nearly 4 GiB after the audio reaches the end", ok + "JUNK" + Le32(0xFFFFFFF0), 144 + 8 + 0xFFFFFFF0ULL,
       Verdict::Correct, 36, 100 + 8 + 0xFFFFFFF0ULL},
      {"a JUNK chunk of nearly 4 GiB one byte short of the end is cut metadata", ok + "JUNK" + Le32(0xFFFFFFF0),
       144 + 8 + 0xFFFFFFEFULL, Verdict::Correct, 36, 100 + 8 + 0xFFFFFFEFULL},
      {"a chunk of no known kind one byte short of the end: the audio would pass 4 GiB", ok + "abcd" + Le32(0xFFFFFFF0),
       144 + 8 + 0xFFFFFFEFULL, Verdict::TooLarge, 36, 100 + 8 + 0xFFFFFFEFULL},
      {"8 zero bytes after the end the RIFF size states", complete + std::string(8, '\0'), 178, Verdict::Correct, 36,
       134},
      {"100 zero bytes after the end the RIFF size states", complete + std::string(100, '\0'), 270, Verdict::Correct,
       36, 226},
      {"an ID3v1 tag after the end the RIFF size states", complete + tag, 298, Verdict::Correct, 36, 254},
      {"65535 zero bytes after the end the RIFF size states", complete, 170 + 65535, Verdict::Correct, 36, 126 + 65535},
      {"65536 zero bytes after the LIST that ends where the RIFF size says: not audio either", complete, 170 + 65536,
       Verdict::Correct, 36, 126 + 65536},
      {"a header last updated mid-take, then audio: the audio counts", midTake + std::string(100, '\x22'), 244,
       Verdict::Fix, 36, 200, {{4, B("\xec\x00\x00\x00")}, {40, B("\xc8\x00\x00\x00")}}},
      {"a header last updated mid-take, then zeros as a recorder preallocates them", midTake, 244, Verdict::Correct, 36,
       200},
      {"0xFFFFFFFF is a placeholder even with 3 zero bytes after it", Canonical(kMarker, ""), 44 + 0x100000002ULL,
       Verdict::TooLarge, 36, 0x100000002ULL},

      // Finding the data chunk.
      {"walked: data text in a LIST chunk before the audio is not the tag", title, title.size(), Verdict::Correct,
       title.size() - 108, 100},
      {"walked: the chain breaks after the LIST chunk; the search starts at the break",
       Wave(kFmt + Chunk("LIST", B("INFOINAM\x0a\x00\x00\x00has data!\x00")) + "\x01\x02\x03\x04") + d100 + hundred,
       title.size() + 4, Verdict::Correct, title.size() - 104, 100},
      {"walked: an intact chain past 131072 meets the data chunk there; the RIFF size ended before it",
       Wave(kFmt + Chunk("JUNK", std::string(140000, 'j'))) + d100 + hundred, 140152, Verdict::Fix, 140044, 100,
       {{4, Le32(140144)}}},
      {"walked: no data chunk before the end", Wave(kFmt), 36, Verdict::NoTag},
      {"found by the search: no frame size and no RIFF size, only the data size",
       BrokenWave(36, B("data\0\0\0\0") + hundred + "\x11\x11", 146), 146, Verdict::Fix, 36, 102,
       {{40, B("\x66\x00\x00\x00")}}},
      {"a walk broken before the fmt chunk: found by the search, the whole payload",
       Wave("\x01\x02\x03\x04" + kFmt + "data" + Le32(0) + std::string(102, '\x11')), 150, Verdict::Fix, 40, 102,
       {{44, B("\x66\x00\x00\x00")}}},
      {"capital DATA is not the tag", BrokenWave(36, "DATA", 144), 144, Verdict::NoTag},
      {"data at an odd offset is not probed", BrokenWave(37, "data", 144), 144, Verdict::NoTag},
      {"dat at the very end is not a whole tag", BrokenWave(20, "dat", 23), 23, Verdict::NoTag},
      {"tag at the last probe, 131072", BrokenWave(131072, "data", 131080), 131080, Verdict::Correct, 131072, 0},
      {"tag beyond the last probe", BrokenWave(131074, "data", 131082), 131082, Verdict::NoTag},
      {"file ends right after the tag", BrokenWave(36, "data", 40), 40, Verdict::Incomplete, 36},
      {"file ends inside the size field", BrokenWave(36, B("data\x64\x00\x00"), 43), 43, Verdict::Incomplete, 36},
      {"walked file ends inside the size field", ok.substr(0, 42), 42, Verdict::Incomplete, 36},
      {"size field whole, no payload", BrokenWave(36, B("data\0\0\0\0"), 44), 44, Verdict::Correct, 36, 0},
      {"bytes past the length are not in the file", BrokenWave(36, d100, 200), 43, Verdict::Incomplete, 36},
      {"no tag in the whole window of a long file", BrokenWave(0, "", 12), 200 * 1024, Verdict::NoTag},
      {"walked: an unpadded data header at exactly 131072",
       Wave(kFmt + Chunk("abcd", "x", false) + "JUNK" + Le32(131019) + std::string(131019, 'j')) + "data" + Le32(206) +
           std::string(200, '\x11'),
       131280, Verdict::Fix, 131072, 200, {{4, B("\xc8\x00\x02\x00")}, {131076, B("\xc8\x00\x00\x00")}}},
      {"a size that would make a broken header before the tag stand is not written",
       Wave(kFmt) + "xxdata" + Le32(0x7FFFF000) + std::string(65536, '\x01'), 65582, Verdict::Incomplete, 38, 65536},

      // Only WAVE files are examined.
      {"not WAVE: empty file", "", 0, Verdict::NoTag},
      {"not WAVE: shorter than its form", "RIFF", 4, Verdict::NoTag},
      {"not WAVE: a RIFF file of another form with data text", B("RIFF\0\0\0\0AVI INFO\x0c\0\0\0mydata!!") + d100 +
       hundred, 136, Verdict::NoTag},
      {"not WAVE: Wave64, whose chunks are GUIDs",
       B("riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00\xc8\x00\x00\x00\x00\x00\x00\x00wave\xf3\xac\xd3\x11"
         "\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a") + "data" + B("\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a") + Le64(0) +
           hundred,
       164, Verdict::NoTag},
      {"not WAVE: CAF", "caff" + B("\x00\x01\x00\x00") + "data" + Le64(0) + hundred, 124, Verdict::NoTag},
      {"not WAVE: AIFF", "FORM" + Be32(112) + "AIFF" + "SSND" + Be32(0) + "data" + hundred, 124, Verdict::NoTag},
      {"not WAVE: Ogg with a title holding data", "OggS" + std::string(24, '\0') + "TITLE=metadata" + hundred, 142,
       Verdict::NoTag},
      {"not WAVE: a list of names with data at an even offset", "session1/take_1.wav\ndata/take_02.wav\n", 37,
       Verdict::NoTag},
      {"not WAVE: a file that begins with data", d100 + hundred, 108, Verdict::NoTag},

      // Frames of the format the fmt chunk states.
      {"ADPCM: frames unknown, the whole payload", Wave(adpcm + "data" + Le32(0) + std::string(1001, '\x11')), 1045, Verdict::Fix, 36, 1001,
       {{40, B("\xe9\x03\x00\x00")}}},
      {"a block align that does not match its channels and bits: the whole payload",
       Wave(mismatched + "data" + Le32(0) + std::string(1001, '\x11')), 1045, Verdict::Fix, 36, 1001,
       {{40, B("\xe9\x03\x00\x00")}}},
      {"WAVE_FORMAT_EXTENSIBLE PCM, 24-bit stereo: whole frames of 6", Wave(extensible(1) + "data" + Le32(0) + hundred), 168,
       Verdict::Fix, 60, 100, {{4, B("\x9c\x00\x00\x00")}, {64, B("\x60\x00\x00\x00")}}},
      {"WAVE_FORMAT_EXTENSIBLE ADPCM: the whole payload", Wave(extensible(2) + "data" + Le32(0) + hundred), 168,
       Verdict::Fix, 60, 100, {{64, B("\x64\x00\x00\x00")}}},
      {"the first of two fmt chunks tells the frame size", Wave(kFmt + kFmt8 + "data" + Le32(0) + hundred + "\x11\x11"), 170, Verdict::Fix,
       60, 102, {{4, B("\xa0\x00\x00\x00")}, {64, B("\x64\x00\x00\x00")}}},

      // Sizes past 32 bits.
      {"3 GiB payload fits 32 bits", Canonical(zero, ""), 3 * GiB, Verdict::Fix, 36, 3 * GiB - 44,
       {{4, B("\xF8\xFF\xFF\xBF")}, {40, B("\xD4\xFF\xFF\xBF")}}},
      {"largest payload 2^32-1, stored so", Canonical(kMarker, ""), 44 + 0xFFFFFFFFULL, Verdict::Correct, 36,
       0xFFFFFFFFULL},
      {"payload of 4 GiB cannot be stated", Canonical(zero, ""), 44 + 4 * GiB, Verdict::TooLarge, 36, 4 * GiB},
      {"5 GiB file", Canonical(zero, ""), 5 * GiB, Verdict::TooLarge, 36, 5 * GiB - 44},

      // RF64 and BW64: the sizes that count are ds64's.
      {"RF64 complete", rf64, rf64.size(), Verdict::Correct, 72, 100},
      {"RF64 with a LIST chunk after the audio", Rf64(100, hundred + list), rf64.size() + list.size(),
       Verdict::Correct, 72, 126},
      {"RF64 with its ds64 data size zeroed: RIFF size, data size and sample count", Rf64(0, hundred), rf64.size(),
       Verdict::Fix, 72, 100, ds64For100},
      {"RF64 with a ds64 data size too big", Rf64(0xFFFFFFFFFFFFFFFFULL, hundred), rf64.size(), Verdict::Fix, 72, 100,
       ds64For100},
      {"RF64 with a ds64 data size of 2^64-2", Rf64(0xFFFFFFFFFFFFFFFEULL, hundred), rf64.size(), Verdict::Fix, 72, 100,
       ds64For100},
      {"RF64 cut short mid-frame", Rf64(100, hundred).substr(0, 150), 150, Verdict::Fix, 72, 70,
       {{20, Le64(142) + Le64(68) + Le64(17)}}},
      {"RF64 over 4 GiB cut short: no 4 GiB refusal", Rf64(6 * GiB, ""), 5 * GiB, Verdict::Fix, 72, 5 * GiB - 80,
       {{20, Le64(0x13FFFFFF8) + Le64(0x13FFFFFB0) + Le64(0x4FFFFFEC)}}},
      {"RF64 over 4 GiB, complete", Rf64(5 * GiB - 80, ""), 5 * GiB, Verdict::Correct, 72, 5 * GiB - 80},
      {"BW64 with its ds64 data size zeroed", Rf64(0, hundred, "BW64"), rf64.size(), Verdict::Fix, 72, 100,
       ds64For100},
      {"RF64 of ADPCM: no sample count", Rf64(0, hundred, "RF64", 0xFFFFFFFF, adpcm), rf64.size(), Verdict::Fix, 72, 100,
       {{20, Le64(172) + Le64(100)}}},
      {"RF64 whose ds64 is right and 32-bit size 0: only the marker", Rf64(100, hundred, "RF64", 0), rf64.size(),
       Verdict::Fix, 72, 100, {{76, kMarker}}},
      {"RF64 whose ds64 and 32-bit size are both right", Rf64(100, hundred, "RF64", 100), rf64.size(), Verdict::Correct,
       72, 100},
      {"RF64 stopped cold, both sizes 0: the marker, then ds64", Rf64(0, hundred, "RF64", 0), rf64.size(), Verdict::Fix,
       72, 100, {{76, kMarker}, ds64For100[0]}},
      {"RF64 whose 32-bit size is right and ds64's 0", Rf64(0, hundred, "RF64", 100), rf64.size(), Verdict::Fix, 72,
       100, {{76, kMarker}, ds64For100[0]}},
      {"RF64 marker without a ds64 chunk: the marker is never rewritten",
       Wave(kFmt + "data" + Le32(0xFFFFFFFF) + hundred, "RF64"), 144, Verdict::Incomplete, 36, 100},
      {"RF64 with a ds64 chunk too small to hold the data size",
       Wave(Chunk("ds64", Le64(0) + Le64(100)) + kFmt + "data" + Le32(0xFFFFFFFF) + hundred, "RF64"), 168,
       Verdict::Incomplete, 60, 100},
      {"RF64 handled like RIFF cannot be given the marker as a size", Wave(kFmt8 + "data" + Le32(1000), "RF64"),
       44 + 0xFFFFFFFFULL, Verdict::TooLarge, 36, 0xFFFFFFFFULL},
      {"RF64 without ds64 and a 32-bit size: that size alone, never offset 4",
       Wave(kFmt + "data" + Le32(0) + hundred, "RF64"), 144, Verdict::Fix, 36, 100, {{40, B("\x64\x00\x00\x00")}}},

      // RIFX: every size big-endian.
      {"RIFX correct", "RIFX" + Be32(136) + "WAVE" + rifxFmt + "data" + Be32(100) + hundred, 144, Verdict::Correct, 36,
       100},
      {"RIFX with wrong sizes gets big-endian ones, in whole frames",
       "RIFX" + Be32(0xFFFFFFFF) + "WAVE" + rifxFmt + "data" + Be32(0) + hundred + "\x11\x11", 146, Verdict::Fix, 36,
       102, {{4, B("\x00\x00\x00\x88")}, {40, B("\x00\x00\x00\x64")}}},
      {"RIFX with a chunk after the audio",
       "RIFX" + Be32(146) + "WAVE" + rifxFmt + "data" + Be32(100) + hundred + "LIST" + Be32(2) + "xy", 154,
       Verdict::Correct, 36, 110},
      {"RIFX over 4 GiB, even with room at 12", "RIFX" + Be32(0) + "WAVE" + "JUNK" + Be32(28) + std::string(28, '\0') +
       rifxFmt + "data" + Be32(0), 5 * GiB, Verdict::TooLarge, 72, 5 * GiB - 80},

      // A RIFF file of 4 GiB or more with room for ds64 at 12 becomes RF64.
      {"a long take with a JUNK chunk of 28 at 12", longTake, 5 * GiB, Verdict::Upgrade, 72, 5 * GiB - 80, upgrade},
      {"a long take with a JUNK chunk of 4060 at 12", Wave(Chunk("JUNK", std::string(4060, '\0')) + kFmt + "data" +
       Le32(0)), 5 * GiB, Verdict::Upgrade, 4104, 5 * GiB - 4112,
       {{20, Le64(0x13FFFFFF8) + Le64(0x13FFFEFF0) + Le64(0x4FFFFBFC) + Le32(0)}, {4108, kMarker}, {12, "ds64"},
        {0, "RF64" + kMarker}}},
      {"an upgrade cut short after the ds64 body", afterStep1, 5 * GiB, Verdict::Upgrade, 72, 5 * GiB - 80, upgrade},
      {"an upgrade cut short after the marker", afterStep2, 5 * GiB, Verdict::Upgrade, 72, 5 * GiB - 80, upgrade},
      {"an upgrade cut short after the ds64 ID", afterStep3, 5 * GiB, Verdict::Upgrade, 72, 5 * GiB - 80, upgrade},
      {"an upgrade that was finished", afterStep4, 5 * GiB, Verdict::Correct, 72, 5 * GiB - 80},
      {"a RIFF size and data size that wrapped past 4 GiB",
       RiffSize(Wave(junk28 + kFmt + "data" + Le32(0x3FFFFFB0)), 0x3FFFFFF8), 5 * GiB, Verdict::Upgrade, 72,
       5 * GiB - 80, upgrade},
      {"a JUNK chunk of 32 at 12", Wave(Chunk("JUNK", std::string(32, '\0')) + kFmt + "data" + Le32(0)), 5 * GiB,
       Verdict::Upgrade, 76, 5 * GiB - 84,
       {{20, Le64(0x13FFFFFF8) + Le64(0x13FFFFFAC) + Le64(0x4FFFFFEB) + Le32(0)}, {80, kMarker}, {12, "ds64"},
        {0, "RF64" + kMarker}}},
      {"a JUNK chunk of 30 would make a ds64 that libsndfile refuses",
       Wave(Chunk("JUNK", std::string(30, '\0')) + kFmt + "data" + Le32(0)), 5 * GiB, Verdict::TooLarge, 74,
       5 * GiB - 82},
      {"a JUNK chunk of odd size would make a ds64 that no reader opens",
       Wave(Chunk("JUNK", std::string(29, '\0')) + kFmt + "data" + Le32(0)), 5 * GiB, Verdict::TooLarge, 74,
       5 * GiB - 82},
      {"24-bit mono past 4 GiB by a partial frame, with room: 0xFFFFFFFF is no size, the take becomes RF64",
       Wave(junk28 + Fmt(1, 1, 3, 24) + "data" + Le32(0)), 80 + 0x100000001ULL, Verdict::Upgrade, 72, 0x100000001ULL,
       {{20, Le64(0x100000049) + Le64(0xFFFFFFFF) + Le64(0x55555555) + Le32(0)}, {76, kMarker}, {12, "ds64"},
        {0, "RF64" + kMarker}}},
      {"24-bit mono past 4 GiB by a partial frame, no room: too large", Wave(Fmt(1, 1, 3, 24) + "data" + Le32(0)),
       44 + 0x100000001ULL, Verdict::TooLarge, 36, 0x100000001ULL},
      {"0xFFFFFFFF stored there, a partial frame short of the payload, is not right either",
       Wave(Fmt(1, 1, 3, 24) + "data" + kMarker), 44 + 0x100000001ULL, Verdict::TooLarge, 36, 0x100000001ULL},
      {"24-bit mono of exactly 0xFFFFFFFF bytes: the whole payload, written so", Wave(Fmt(1, 1, 3, 24) + "data" + Le32(0)),
       44 + 0xFFFFFFFFULL, Verdict::Fix, 36, 0xFFFFFFFFULL, {{4, kMarker}, {40, kMarker}}},
      {"a JUNK chunk smaller than 28 leaves no room", Wave(Chunk("JUNK", std::string(26, '\0')) + kFmt + "data" +
       Le32(0)), 5 * GiB, Verdict::TooLarge, 70, 5 * GiB - 78},
      {"a JUNK chunk that is not at 12 leaves no room", Wave(kFmt + junk28 + "data" + Le32(0)), 5 * GiB,
       Verdict::TooLarge, 72, 5 * GiB - 80},
  };
}

// Runs each row with its bytes held in memory. The checks are EXPECTs throughout, so a failing row
// does not keep the rows after it from being tested.
void ExpectDecisions(const std::vector<HeaderCase>& cases) {
  for (const auto& c : cases) {
    // Holds the row's bytes and nothing more; whatever lies between its size and c.length is known
    // to DecideHeader from the length alone. The copy also turns char into unsigned char, so bytes
    // from 0x80 up are not negative.
    const std::vector<unsigned char> head(c.bytes.begin(), c.bytes.end());
    const Decision d = DecideHeader(head, c.length);
    // Cast to int so that a failure prints the two verdicts as numbers.
    EXPECT_EQ(static_cast<int>(d.verdict), static_cast<int>(c.verdict)) << c.why;
    EXPECT_EQ(d.h, c.h) << c.why;
    EXPECT_EQ(d.payload, c.payload) << c.why;
    std::vector<W> writes;
    // Copies each write into a W so that it compares directly with the row. The two iterators come
    // from two calls of Bytes(), which works because both calls refer to the same storage.
    for (const FieldWrite& w : d.Writes()) writes.push_back({w.offset, std::string(w.Bytes().begin(), w.Bytes().end())});
    EXPECT_EQ(writes.size(), c.writes.size()) << c.why;
    // Runs to the shorter of the two lists: after a wrong count the writes that have a partner are
    // still compared, and neither list is read past its end.
    for (std::size_t i = 0; i < std::min(writes.size(), c.writes.size()); ++i) {
      EXPECT_EQ(writes[i].offset, c.writes[i].offset) << c.why << ", write " << i;
      EXPECT_EQ(writes[i].bytes, c.writes[i].bytes) << c.why << ", write " << i;
    }
  }
}

TEST(DecideHeader, Table) { ExpectDecisions(HeaderCases()); }

// Beside a right data size, the RIFF size (ds64's in RF64 and BW64) is right
// where the end it states lies from the end of the audio to the end of the
// file; otherwise it alone is written, to end the file, the last whole chunk
// after the audio, or the audio.
std::vector<HeaderCase> RiffSizeCases() {
  using support::Canonical;
  using support::kFmt8;
  const std::string hundred(100, '\x11');
  // The third argument is the RIFF size to store. The data size of 100 is right in a file of 144
  // bytes, so the RIFF size is the one thing that varies between these rows.
  const auto withRiff = [](std::uint32_t riff) { return Canonical(Le32(100), std::string(100, '\x11'), riff); };
  // 144 - 8. It is expected as the sole write: the data size at 40 is right and must not be
  // written again.
  const std::vector<W> to136 = {{4, Le32(136)}};
  const std::string list = Chunk("LIST", B("INFOINAM\x06\x00\x00\x00Take 1"));  // 26 bytes
  const std::string complete = Wave(kFmt + "data" + Le32(100) + hundred + list);  // 170 bytes
  const std::string rifxFmt = "fmt " + Be32(16) + B("\x00\x01\x00\x02\x00\x00\xac\x44\x00\x02\xb1\x10\x00\x04\x00\x10");
  // The stored data size is 99, the payload to the end of the file is 100 with the pad byte, and
  // the RIFF size that ends the file is 136. A stored 135, which leaves the pad byte out, is
  // accepted as well.
  const std::string oddPadded = Wave(kFmt8 + "data" + Le32(99) + std::string(99, '\x11') + std::string(1, '\0'));
  const std::string tag = "TAG" + std::string(125, ' ');
  // 8-bit mono, 99 samples without a pad byte, and what follows: the RIFF size ends at the audio (143).
  const auto padless = [](const std::string& after) {
    // The RIFF size is fixed at 135 and does not count `after`, so the stated end stays at 143
    // whatever follows. With a tag of 128 bytes the file has 271 bytes and a payload of 227, and
    // nothing is written.
    return "RIFF" + Le32(135) + "WAVE" + kFmt8 + "data" + Le32(99) + std::string(99, '\x11') + after;
  };
  const std::string rf64 = support::Rf64(100, hundred);  // 180 bytes
  // Replaces the RIFF size in ds64, 64 bits wide at 20 (a form of 12 bytes and a chunk header of
  // 8); the right value is 180 - 8 = 172. `size32` goes into the field at 76. Where that is 0, the
  // marker is expected as a write of its own, ahead of the one in ds64.
  const auto rf64Riff = [&](std::uint64_t riff, const char* form = "RF64", std::uint32_t size32 = 0xFFFFFFFF) {
    return support::Patched(support::Rf64(100, hundred, form, size32), 20, Le64(riff));
  };
  // Two rows traced: with a LIST up to 170, a RIFF size of 150 ends at 158, between the end of the
  // audio (144) and the end of the file, and is left alone, while 36 ends at 44, before the audio,
  // and becomes 162. In the copy cut at 190 the first LIST ends at 170 but the second chunk is not
  // whole, so 162 is written there too.
  return {
      {"RIFF size 0", withRiff(0), 144, Verdict::Fix, 36, 100, to136},
      {"RIFF size 4", withRiff(4), 144, Verdict::Fix, 36, 100, to136},
      {"RIFF size 8", withRiff(8), 144, Verdict::Fix, 36, 100, to136},
      {"RIFF size 0xFFFFFFFF", withRiff(0xFFFFFFFF), 144, Verdict::Fix, 36, 100, to136},
      {"RIFF size 8 past the end", withRiff(144), 144, Verdict::Fix, 36, 100, to136},
      {"RIFF size 4 short: it ends inside the audio", withRiff(132), 144, Verdict::Fix, 36, 100, to136},
      {"RIFF size ending at the data chunk's header, as a pipe leaves it", withRiff(36), 144, Verdict::Fix, 36, 100,
       to136},
      {"RIFF size ending at the audio's end: right", withRiff(136), 144, Verdict::Correct, 36, 100},
      {"RIFX with RIFF size 0", "RIFX" + Be32(0) + "WAVE" + rifxFmt + "data" + Be32(100) + hundred, 144,
       Verdict::Fix, 36, 100, {{4, Be32(136)}}},
      {"8-bit odd data with its pad byte, RIFF size 0: the pad byte counts", RiffSize(oddPadded, 0), 144,
       Verdict::Fix, 36, 100, to136},
      {"a LIST after the audio, RIFF size 0: the whole file", RiffSize(complete, 0), 170, Verdict::Fix, 36, 126,
       {{4, Le32(162)}}},
      {"a LIST after the audio, the RIFF size ending at the data chunk", RiffSize(complete, 36), 170, Verdict::Fix,
       36, 126, {{4, Le32(162)}}},
      {"a LIST after the audio, the RIFF size ending inside it: left alone", RiffSize(complete, 150), 170,
       Verdict::Correct, 36, 126},
      {"a LIST after the audio, then six zero bytes, RIFF size 0: the end of the LIST",
       RiffSize(complete, 0) + std::string(6, '\0'), 176, Verdict::Fix, 36, 132, {{4, Le32(162)}}},
      {"a copy cut inside the LIST, the RIFF size stating the whole file: the end of the audio",
       complete.substr(0, 160), 160, Verdict::Fix, 36, 116, to136},
      {"a copy cut inside a second chunk: the end of the first", Wave(kFmt + "data" + Le32(100) + hundred + list +
       Chunk("id3 ", std::string(40, '\0'))).substr(0, 190), 190, Verdict::Fix, 36, 146, {{4, Le32(162)}}},
      {"two bytes that begin no ID stay audio", Wave(support::Fmt(1, 1, 2, 16) + "data" + Le32(100) + hundred) + "\x01\x02", 146, Verdict::Fix, 36, 102,
       {{4, Le32(138)}, {40, Le32(102)}}},
      {"a cut header after a pad byte that is not zero stays audio",
       Wave(kFmt8 + "data" + Le32(99) + std::string(100, '\x11') + "LI"), 146, Verdict::Fix, 36, 102,
       {{40, Le32(102)}}},
      {"a second fmt chunk after the audio, the RIFF size ending inside the audio: written to end the audio",
       RiffSize(Wave(kFmt + "data" + Le32(100) + hundred + Chunk("fmt ", std::string(6, '\x01'))), 36), 158,
       Verdict::Fix, 36, 114, to136},
      {"a second data chunk after the audio: the same", RiffSize(Wave(kFmt + "data" + Le32(100) + hundred +
       Chunk("data", std::string(40, '\x01'))), 36), 192, Verdict::Fix, 36, 148, to136},
      {"a second data chunk after odd audio and its pad byte: the RIFF size ends after the pad byte",
       RiffSize(Wave(kFmt8 + "data" + Le32(99) + std::string(99, '\x11') + std::string(1, '\0') +
                     Chunk("data", std::string(40, '\x01'))), 100), 192, Verdict::Fix, 36, 148, to136},
      {"a second data chunk after the audio, the RIFF size ending at the audio: left as it is",
       RiffSize(Wave(kFmt + "data" + Le32(100) + hundred + Chunk("data", std::string(40, '\x01'))), 136), 192,
       Verdict::Correct, 36, 148},
      {"a second fmt chunk after the audio, the RIFF size taking it in: left as it is",
       Wave(kFmt + "data" + Le32(100) + hundred + Chunk("fmt ", std::string(6, '\x01'))), 158, Verdict::Correct, 36,
       114},
      {"RF64 with ds64's RIFF size 0", rf64Riff(0), 180, Verdict::Fix, 72, 100, {{20, Le64(172)}}},
      {"RF64 with ds64's RIFF size past the end", rf64Riff(180), 180, Verdict::Fix, 72, 100, {{20, Le64(172)}}},
      {"RF64 with ds64's RIFF size 0 and 0 in the 32-bit data size: the marker, then ds64's RIFF size",
       rf64Riff(0, "RF64", 0), 180, Verdict::Fix, 72, 100, {{76, kMarker}, {20, Le64(172)}}},
      {"BW64 with ds64's RIFF size 0", rf64Riff(0, "BW64"), 180, Verdict::Fix, 72, 100, {{20, Le64(172)}}},
      {"RF64 without ds64: nothing to write the RIFF size in", "RF64" + Le32(0) + "WAVE" + kFmt + "data" + Le32(100) +
       hundred, 144, Verdict::Correct, 36, 100},
      {"data found by the search, RIFF size 0: the chunks before it are not known",
       BrokenWave(40, B("data\x64\x00\x00\x00") + hundred, 148), 148, Verdict::Correct, 40, 100},
      {"8-bit odd data without a pad byte, then an ID3v1 tag, the RIFF size ending at the audio", padless(tag),
       271, Verdict::Correct, 36, 227},
      {"8-bit odd data without a pad byte, then zeros, the RIFF size ending at the audio",
       padless(std::string(6, '\0')), 149, Verdict::Correct, 36, 105},
      {"odd data with its pad byte, the RIFF size leaving it out", RiffSize(oddPadded, 135), 144, Verdict::Correct,
       36, 100},
      {"an odd-sized chunk after the audio and its pad byte, RIFF size 0: the pad byte counts",
       RiffSize(Wave(kFmt + "data" + Le32(100) + hundred + Chunk("LIST", "abc")), 0), 156, Verdict::Fix, 36, 112,
       {{4, Le32(148)}}},
  };
}

TEST(DecideHeader, RiffSizeBesideARightDataSize) { ExpectDecisions(RiffSizeCases()); }

// The walk from 12 meets the data chunk wherever it stands, reading at most 64
// headers from 131072 on; what it meets past the window is treated as inside.
std::vector<HeaderCase> FarDataCases() {
  using support::Fmt;
  const std::uint64_t audio = 176400;  // 44,100 frames of 16-bit stereo: zeros, as the sparse rest reads
  // fmt, then `before` chunks, then a data chunk of `size` with `riff` at 4.
  const auto take = [&](const std::string& before, std::uint32_t size, std::optional<std::uint32_t> riff = {}) {
    // The image stops after the data header. The audio is not stored but follows from the length
    // that the row gives beside it.
    const std::string head = Wave(kFmt + before + "data" + Le32(size));
    // Without `riff` the size states the end of the audio, which lies `audio` bytes past the
    // image. The optional keeps an explicit 0, as a broken header would hold, apart from no value
    // at all.
    return RiffSize(head, riff ? *riff : static_cast<std::uint32_t>(head.size() - 8 + audio));
  };
  // As a Zoom recorder writes its takes: fmt, then a LIST of zeros; the data chunk at 0x5FFF8.
  const std::string zoomList = Chunk("LIST", std::string(393164, '\0'));
  // 12 + 24 + 8 + 393164 = 393208, which is 0x5FFF8, so the audio starts at 0x60000. That is far
  // past 131072, the last place where the search looks for a tag, so only the walk from chunk to
  // chunk can get here.
  const std::uint64_t zoomH = 0x5FFF8;
  const std::uint64_t zoomLength = zoomH + 8 + audio;
  // The RIFF size comes first and the data size second, though the second field lies nearly
  // 400,000 bytes into the file.
  const std::vector<W> zoomFix = {{4, Le32(static_cast<std::uint32_t>(zoomLength - 8))},
                                  {zoomH + 4, Le32(static_cast<std::uint32_t>(audio))}};
  const std::string mib(1 << 20, '\0');
  // The form and fmt take 36 bytes, then come the header and the 1 MiB body of the large chunk.
  // The offset is the same for axml, JUNK and id3, since these rows differ only in the ID.
  const std::uint64_t mibH = 36 + 8 + (1 << 20);
  // The file ends at mibH + 8 + audio and the RIFF size leaves out the first 8 bytes, so the two
  // eights cancel and mibH + audio remains.
  const std::vector<W> mibFix = {{4, Le32(static_cast<std::uint32_t>(mibH + audio))},
                                 {mibH + 4, Le32(static_cast<std::uint32_t>(audio))}};
  // Small chunks from 131072 on: a JUNK chunk to reach it, then `count` empty ones.
  const auto smallChunks = [](int count) {
    // The body is sized so that the chunk, which starts at 36 after fmt, ends exactly at 131072:
    // 36 + 8 + 131028.
    std::string s = Chunk("JUNK", std::string(131072 - 36 - 8, '\0'));
    // An empty chunk is 8 bytes of header, so the data chunk ends up at 131072 + 8 * count. With
    // 63 it is the 64th header from there and is found; with 70 it would be the 71st, and the
    // verdict is NoTag.
    for (int i = 0; i < count; ++i) s += Chunk("JUNK", "");
    return s;
  };
  // The ds64 body is all zeros, while the 32-bit data size already holds the marker. So one write
  // of 24 bytes at 20 is expected: the length less 8, the audio size, and audio / 4 = 44,100
  // frames.
  const std::string rf64 = Wave(Chunk("ds64", std::string(28, '\0')) + kFmt + Chunk("JUNK", mib) + "data" + kMarker,
                                "RF64");
  // 72 as in the short RF64 files, plus the header and body of the JUNK chunk that stands between
  // fmt and the data here.
  const std::uint64_t rf64H = 72 + 8 + (1 << 20);
  // The row with a LIST after the audio spells out its zeros, because the LIST has to stand behind
  // them. Its payload is audio + 26, while the data size to write is `audio` alone.
  return {
      {"a Zoom take, whole", take(zoomList, audio), zoomLength, Verdict::Correct, zoomH, audio},
      {"a Zoom take, both sizes 0", take(zoomList, 0, 0), zoomLength, Verdict::Fix, zoomH, audio, zoomFix},
      {"a Zoom take, both sizes 0xFFFFFFFF", take(zoomList, 0xFFFFFFFF, 0xFFFFFFFF), zoomLength, Verdict::Fix,
       zoomH, audio, zoomFix},
      {"a Zoom take, both sizes 0, a LIST after the audio: the audio ends where the LIST begins",
       take(zoomList, 0, 0) + std::string(audio, '\0') + Chunk("LIST", B("INFOINAM\x06\x00\x00\x00Take 1")),
       zoomLength + 26, Verdict::Fix, zoomH, audio + 26,
       {{4, Le32(static_cast<std::uint32_t>(zoomLength + 26 - 8))}, {zoomH + 4, Le32(static_cast<std::uint32_t>(audio))}}},
      {"1 MiB of axml before the data, whole", take(Chunk("axml", mib), audio), mibH + 8 + audio, Verdict::Correct,
       mibH, audio},
      {"1 MiB of axml before the data, sizes 0", take(Chunk("axml", mib), 0, 0), mibH + 8 + audio, Verdict::Fix, mibH,
       audio, mibFix},
      {"a 1 MiB JUNK reserve, whole", take(Chunk("JUNK", mib), audio), mibH + 8 + audio, Verdict::Correct, mibH,
       audio},
      {"a 1 MiB JUNK reserve, sizes 0", take(Chunk("JUNK", mib), 0, 0), mibH + 8 + audio, Verdict::Fix, mibH, audio,
       mibFix},
      {"1 MiB of cover art in id3 , whole", take(Chunk("id3 ", mib), audio), mibH + 8 + audio, Verdict::Correct, mibH,
       audio},
      {"1 MiB of cover art in id3 , sizes 0", take(Chunk("id3 ", mib), 0, 0), mibH + 8 + audio, Verdict::Fix, mibH,
       audio, mibFix},
      {"RF64 with a 1 MiB JUNK and ds64's sizes 0", rf64, rf64H + 8 + audio, Verdict::Fix, rf64H, audio,
       {{20, Le64(rf64H + audio) + Le64(audio) + Le64(audio / 4)}}},
      {"63 small chunks past 131072, then the data chunk: the 64th header read there", take(smallChunks(63), audio),
       131072 + 63 * 8 + 8 + audio, Verdict::Correct, 131072 + 63 * 8, audio},
      {"70 small chunks past 131072 before the data chunk: the walk stops at 64", take(smallChunks(70), audio),
       131072 + 70 * 8 + 8 + audio, Verdict::NoTag},
      {"a header past the window that cannot be one", take(Chunk("JUNK", std::string(140000, '\0')) + B("\x01\x02\x03\x04\0\0\0\0"), audio),
       36 + 8 + 140000 + 8 + 8 + audio, Verdict::NoTag},
  };
}

TEST(DecideHeader, TheWalkMeetsTheDataChunkPastTheWindow) { ExpectDecisions(FarDataCases()); }

// Tags as taggers append them to WAVE files.
std::string Syncsafe(std::size_t n) {
  std::string s(4, '\0');
  // Seven bits go into each byte, most significant first, and the top bit of each stays clear: 300
  // is 2 * 128 + 44 and becomes 00 00 02 2C. Only the low 28 bits of `n` fit; higher ones are
  // dropped.
  for (int i = 3; i >= 0; --i, n >>= 7) s[static_cast<std::size_t>(i)] = static_cast<char>(n & 0x7F);
  return s;
}
// A header of 10 bytes, the body and, if asked for, a footer of 10 bytes that repeats the header
// under the ID 3DI. The size counts the body alone, so "xyz" gives a size of 3 in a tag of 13
// bytes.
std::string Id3v2(char major, const std::string& body, bool footer = false) {
  // Bit 0x10 announces the footer. The flag and the footer follow the same parameter, so they
  // cannot disagree.
  const std::string flags(1, footer ? '\x10' : '\0');
  // The zero after the major version is appended as a char, since a "\0" literal would be taken as
  // an empty string and the tag would come out one byte short.
  const std::string rest = std::string(1, major) + '\0' + flags + Syncsafe(body.size());
  return "ID3" + rest + body + (footer ? "3DI" + rest : "");
}
// 3 + 125 = 128 bytes, the fixed length of an ID3v1 tag.
const std::string kId3v1 = "TAG" + std::string(125, ' ');
// An optional header, the items and a footer, in which header and footer are the same frame of 32
// bytes but for one flag. With the default items the tag takes 104 bytes with its header and 72
// without.
std::string Ape(bool header, std::uint32_t version = 2000, const std::string& items = std::string(40, 'i')) {
  // Counts the items and the footer but not the header, so it is 72 for the default items either
  // way. Going back this far from the end of the footer leads to the first item; the row that
  // patches in 73 lands one byte too early and is no tag.
  const auto size = static_cast<std::uint32_t>(items.size() + 32);
  // Bit 31 says that the tag has a header, and it is set in the footer as well as in the header.
  const std::uint32_t flags = header ? 1U << 31 : 0;
  const auto frame = [&](std::uint32_t f) {
    // 8 bytes of ID, four 32-bit fields and 8 zero bytes make the 32 that `size` adds for the
    // footer.
    return "APETAGEX" + Le32(version) + Le32(size) + Le32(1) + Le32(f) + std::string(8, '\0');
  };
  // Bit 29 marks a frame as the header, the one thing that tells it from the footer of the same
  // tag.
  return (header ? frame(flags | 1U << 29) : "") + items + frame(flags);
}

// Where the bytes after the audio are a proven tail, they are not audio; the
// rest stays audio. The first tails follow a right data size (written 100, or
// 99 of 8-bit audio); the stored sizes of the last lead nowhere, and the audio
// ends where the tail begins.
std::vector<HeaderCase> ProvenTailCases() {
  using support::Fmt;
  using support::kFmt8;
  const std::string hundred(100, '\x11');
  const std::string list = Chunk("LIST", B("INFOINAM\x06\x00\x00\x00Take 1"));  // 26 bytes
  const std::string complete = Wave(kFmt + "data" + Le32(100) + hundred + list);  // the RIFF size ends the LIST
  const std::string audio = Wave(kFmt + "data" + Le32(100) + hundred);  // the RIFF size ends the audio, at 144
  const std::string odd = Wave(kFmt8 + "data" + Le32(99) + std::string(99, '\x11') + std::string(1, '\0'));
  // The file and its RIFF size both end at 143, so a tail appended to it begins at an odd offset
  // with no pad byte before it.
  const std::string padless = Wave(kFmt8 + "data" + Le32(99) + std::string(99, '\x11'));
  // A file of `bytes`, held whole.
  const auto whole = [](const char* why, const std::string& bytes, Verdict v, std::vector<W> writes = {}) {
    // Takes the first "data" after the form. This holds as long as no chunk before the data chunk
    // contains that text; in these images fmt is the only chunk before it.
    const std::size_t h = bytes.find("data", 12);
    return HeaderCase{why, bytes, bytes.size(), v, h, bytes.size() - h - 8, std::move(writes)};
  };
  // A tail must fit exactly. With a size of 299 for 300 bytes the ID3v2 tag ends one byte before
  // the file does, so its 310 bytes count as audio: 410 is cut to 408 in whole frames, and the
  // RIFF size becomes 36 + 408 = 444. In the same way 70,000 zeros are left out behind a LIST that
  // ends where the RIFF size says, but are audio where they follow the audio directly.
  std::vector<HeaderCase> cases = {
      whole("a LIST ending where the RIFF size says, then 3 bytes", complete + "abc", Verdict::Correct),
      whole("a LIST ending where the RIFF size says, then 70,000 zeros", complete + std::string(70000, '\0'),
            Verdict::Correct),
      whole("a LIST, then ID3v1", complete + kId3v1, Verdict::Correct),
      whole("a LIST, then APEv2 and ID3v1", complete + Ape(true) + kId3v1, Verdict::Correct),
      whole("a LIST, then ID3v1, which the RIFF size covers", Wave(kFmt + "data" + Le32(100) + hundred + list + kId3v1),
            Verdict::Correct),
      whole("APEv2 with its header", audio + Ape(true), Verdict::Correct),
      whole("APEv2 without a header", audio + Ape(false), Verdict::Correct),
      whole("APEv1", audio + Ape(false, 1000), Verdict::Correct),
      whole("APEv2, then ID3v1", audio + Ape(true) + kId3v1, Verdict::Correct),
      whole("APEv2 without a header, then ID3v1", audio + Ape(false) + kId3v1, Verdict::Correct),
      whole("APEv2 without a header, then ID3v2.3", audio + Ape(false) + Id3v2(3, "xyz"), Verdict::Correct),
      whole("APEv2 without a header, ID3v2.3, then ID3v1", audio + Ape(false) + Id3v2(3, "xyz") + kId3v1,
            Verdict::Correct),
      whole("ID3v2.3, APEv1, then ID3v2.4 without its footer",
            audio + Id3v2(3, "xyz") + Ape(false, 1000) + Id3v2(4, "xyz"), Verdict::Correct),
      whole("odd 8-bit audio without a pad byte, then APEv2 without a header and ID3v2.3",
            padless + Ape(false) + Id3v2(3, "xyz"), Verdict::Correct),
      whole("ID3v2.3", audio + Id3v2(3, std::string(300, 'x')), Verdict::Correct),
      whole("ID3v2.4 with its footer", audio + Id3v2(4, std::string(300, 'x'), true), Verdict::Correct),
      whole("ID3v1, then ID3v2.4", audio + kId3v1 + Id3v2(4, std::string(300, 'x')), Verdict::Correct),
      whole("odd 8-bit audio and its pad byte, then ID3v2.3", odd + Id3v2(3, "xyz"), Verdict::Correct),
      whole("odd 8-bit audio and its pad byte, then APEv2", odd + Ape(true), Verdict::Correct),
      whole("odd 8-bit audio without a pad byte, then ID3v2.3", padless + Id3v2(3, "xyz"), Verdict::Correct),
      whole("odd 8-bit audio without a pad byte, then APEv2 and ID3v1", padless + Ape(true) + kId3v1,
            Verdict::Correct),
      whole("16-bit mono, 801 bytes, size 801, its pad byte and a LIST: readers read 400 frames and the LIST",
            Wave(Fmt(1, 1, 2, 16) + "data" + Le32(801) + std::string(801, '\x11') + std::string(1, '\0') + list),
            Verdict::Correct),
      // Stays audio.
      whole("an ID3v2 size one byte short", audio + B("ID3\x03\0\0") + Syncsafe(299) + std::string(300, 'x'),
            Verdict::Fix, {{4, Le32(444)}, {40, Le32(408)}}),
      whole("an APEv2 size one byte too far back", audio + support::Patched(Ape(false), 40 + 12, Le32(73)),
            Verdict::Fix, {{4, Le32(136 + 72)}, {40, Le32(172)}}),
      whole("1,000 bytes of 0xFF", audio + std::string(1000, '\xFF'), Verdict::Fix,
            {{4, Le32(1136)}, {40, Le32(1100)}}),
      whole("70,000 zeros right after the audio, no chunk", audio + std::string(70000, '\0'), Verdict::Fix,
            {{4, Le32(70136)}, {40, Le32(70100)}}),
  };
  // 16-bit stereo, 100 bytes of audio, then a tail; the stored size leads nowhere.
  const auto stored = [](std::uint64_t n) { return static_cast<std::uint32_t>(n); };
  // The second member is the RIFF size expected as a write, with 0 for none. A LIST or an id3
  // chunk is part of the RIFF, and Wave has already stated the end after it; an APE tag is no
  // chunk, so the RIFF size has to come back to 136, the end of the audio.
  for (const auto& [tail, riff] : std::vector<std::pair<std::string, std::uint32_t>>{
           {list, 0}, {list + Chunk("id3 ", Id3v2(3, "xyz")), 0}, {Ape(true), 136}}) {
    const std::uint64_t length = 144 + tail.size();
    // 102 and 104 end inside the tail, 98 inside the last frame, 0 before any audio, and `length`
    // runs 44 bytes past the end of the file. None of them ends at the tail, which starts after
    // 100 bytes.
    for (const std::uint64_t n : std::vector<std::uint64_t>{102, 98, 104, 0, 0xFFFFFFFF, length}) {
      std::vector<W> writes;
      if (riff) writes.push_back({4, Le32(riff)});
      // Whatever was stored, the audio ends where the tail begins, so 100 is expected each time,
      // after the RIFF size if that is written too.
      writes.push_back({40, Le32(100)});
      cases.push_back(whole("16-bit stereo, a stored size that leads nowhere, then a tail",
                            Wave(kFmt + "data" + Le32(stored(n)) + hundred + tail), Verdict::Fix, writes));
    }
  }
  const std::string adpcm = Fmt(2, 1, 256, 4);  // blocks of 256 bytes: frames not known
  // Taken from the size of the fmt chunk, so the expected offset of the data size follows whatever
  // length Fmt gives this format.
  const std::size_t adpcmH = 12 + adpcm.size();
  // In the first row the LIST begins 802 bytes after the start of the audio. That is a whole
  // number of 2-byte frames, so the pad byte counts as part of frame 401. With 8-bit audio the
  // zero before the LIST is left out and 99 is written. The LIST of 70,000 bytes is not taken as a
  // tail, so the size becomes 100 + 8 + 70000 = 70108.
  cases.insert(cases.end(), {
      whole("a partial frame with a wrong size field, its pad byte and a LIST: 401 frames",
            Wave(Fmt(1, 1, 2, 16) + "data" + Le32(0) + std::string(801, '\x11') + std::string(1, '\0') + list),
            Verdict::Fix, {{40, Le32(802)}}),
      whole("odd 8-bit audio, its pad byte of zero and a LIST, size 0",
            Wave(kFmt8 + "data" + Le32(0) + std::string(99, '\x11') + std::string(1, '\0') + list), Verdict::Fix,
            {{40, Le32(99)}}),
      whole("ADPCM, an even block and APEv2, size 0: no byte dropped",
            Wave(adpcm + "data" + Le32(0) + std::string(256, '\x11')) + Ape(true), Verdict::Fix,
            {{adpcmH + 4, Le32(256)}}),
      whole("an unknown chunk ID after the audio, size 0: all of it counts",
            Wave(kFmt + "data" + Le32(0) + hundred + Chunk("abcd", "xyzw")), Verdict::Fix, {{40, Le32(112)}}),
      whole("a LIST of 70,000 bytes after the audio, size 0: longer than the part searched",
            Wave(kFmt + "data" + Le32(0) + hundred + Chunk("LIST", std::string(70000, 'L'))), Verdict::Fix,
            {{40, Le32(70108)}}),
  });
  return cases;
}

TEST(DecideHeader, ProvenTails) { ExpectDecisions(ProvenTailCases()); }

// The table of written fields names every byte each decision writes, field by
// field in the order written, each field whole inside one write and holding
// the bytes that write puts there.
TEST(DecideHeader, TheFieldsNamedAreExactlyTheBytesWritten) {
  // Gathers the rows of all four tables, so a row added to any of them is checked here without
  // further work.
  std::vector<HeaderCase> cases = HeaderCases();
  for (HeaderCase& c : RiffSizeCases()) cases.push_back(std::move(c));
  for (HeaderCase& c : FarDataCases()) cases.push_back(std::move(c));
  for (HeaderCase& c : ProvenTailCases()) cases.push_back(std::move(c));
  // string_view compares by content, so a field name matches by its text and not by the address of
  // the constant.
  const std::set<std::string_view> names = {kFormIdField,         kRiffSizeField,        kDs64IdField,
                                            kDs64RiffSizeField,   kDs64DataSizeField,    kDs64SampleCountField,
                                            kDs64TableLengthField, kDataSizeField};
  for (const auto& c : cases) {
    const std::vector<unsigned char> head(c.bytes.begin(), c.bytes.end());
    const Decision d = DecideHeader(head, c.length);
    const WrittenFields fields = FieldsOf(d, {});
    EXPECT_EQ(fields.unnamedBytes, 0U) << c.why;
    // Not reset for each write: it runs through the fields of the whole decision, so the fields
    // must come in the same order as the writes.
    std::size_t at = 0;
    for (const FieldWrite& w : d.Writes()) {
      // `pos` moves on by the length of the field just matched, so the fields must follow each
      // other without gap or overlap. A field of length 0 would not move it, and the loop would
      // then end at the first ASSERT once the fields run out.
      for (std::uint64_t pos = w.offset; pos < w.offset + w.length; ++at) {
        // An ASSERT because the next line indexes the array with `at`. It leaves the test, so the
        // rows after such a failure are not checked in that run.
        ASSERT_LT(at, fields.count) << c.why << ": the write at " << w.offset << " is not all named";
        const WrittenField& f = fields.fields[at];
        EXPECT_TRUE(names.count(f.name)) << c.why << ": " << f.name;
        // Holds in both directions: the field at h + 4 must bear this name, and no other field
        // may. The data size inside ds64 therefore needs a name of its own.
        EXPECT_EQ(f.name == kDataSizeField, f.offset == d.h + 4) << c.why;
        ASSERT_EQ(f.offset, pos) << c.why;
        // Has to hold before the subspan below, which would otherwise reach past the bytes of the
        // write.
        ASSERT_LE(f.offset + f.length, w.offset + w.length) << c.why;
        const auto written = w.Bytes().subspan(static_cast<std::size_t>(pos - w.offset), f.length);
        // The form of std::equal with four iterators compares the lengths too, so New() must hold
        // exactly f.length bytes.
        EXPECT_TRUE(std::equal(written.begin(), written.end(), f.New().begin(), f.New().end())) << c.why;
        pos += f.length;
      }
    }
    // No field may be left over. The four writes of an upgrade, for example, take eight fields:
    // four in the ds64 body, the data size, the ds64 ID, and the form ID with the RIFF size.
    EXPECT_EQ(at, fields.count) << c.why;
  }
}

// A copy that ends 1, 2, 3 or 5 bytes into the header of a chunk after the
// audio: those bytes are not audio, and only the RIFF size is written, to end
// at the audio (and its pad byte of zero); two bytes that begin no ID stay audio.
TEST(DecideHeader, ACutChunkHeaderIsNotAudio) {
  using support::Fmt;
  struct Format {
    const char* name;
    std::string fmt;
    std::uint32_t frames;
    std::uint32_t frame;
  };
  // The audio comes to 4001, 800, 1600 and 1203 bytes, so the first and the last format need a pad
  // byte and the other two do not.
  const Format formats[] = {{"8-bit mono", Fmt(1, 1, 1, 8), 4001, 1},
                            {"16-bit mono", Fmt(1, 1, 2, 16), 400, 2},
                            {"16-bit stereo", Fmt(1, 2, 4, 16), 400, 4},
                            {"24-bit mono", Fmt(1, 1, 3, 24), 401, 3}};
  for (const Format& f : formats) {
    for (const char* id : {"LIST", "id3 ", "levl", "cue "}) {
      // Cuts of 1 to 3 bytes leave only part of the ID, down to its first letter; 5 leaves the
      // whole ID and one byte of the size.
      for (const std::size_t cut : {1u, 2u, 3u, 5u}) {
        const std::uint32_t size = f.frames * f.frame;
        const std::string audio(size, '\x11');
        const std::string pad = size % 2 ? std::string(1, '\0') : "";
        // Wave states the size of the file before the cut, so in the shortened copy the RIFF size
        // points past the end and has to be written.
        const std::string head = Wave(f.fmt + "data" + Le32(size) + audio + pad + Chunk(id, std::string(64, 'x')));
        // Includes the pad byte: for 8-bit mono it is 44 + 4001 + 1 = 4046, and the expected RIFF
        // size is 4038.
        const std::uint64_t audioEnd = 44 + size + pad.size();
        const std::string file = head.substr(0, audioEnd + cut);
        const std::vector<unsigned char> bytes(file.begin(), file.end());
        const Decision d = DecideHeader(bytes, file.size());
        const std::string why = std::string(f.name) + ", cut " + std::to_string(cut) + " bytes into " + id;
        EXPECT_EQ(d.verdict, Verdict::Fix) << why;
        // An ASSERT because writes[0] is read next. A count of one also shows that the data size,
        // which is right, was not written again.
        ASSERT_EQ(d.writeCount, 1u) << why;
        EXPECT_EQ(d.writes[0].offset, 4u) << why;
        const auto riff = d.writes[0].Bytes();
        EXPECT_EQ(std::string(riff.begin(), riff.end()), Le32(static_cast<std::uint32_t>(audioEnd - 8))) << why;
      }
    }
  }
}

// Chunks of the audio definition model and other production data, cut 30
// bytes in: not audio.
TEST(DecideHeader, ProductionChunksCutInsideTheirBodyAreNotAudio) {
  const std::string hundred(100, '\x11');
  // Each of these IDs has to be recognised as something that follows audio. An unknown ID such as
  // abcd, cut in the same way in the first table, is counted as audio and changes the data size.
  for (const char* id : {"chna", "bxml", "sxml", "dbmd", "umid", "minf", "elm1", "regn", "DGDA", "ResU", "strc",
                         "MD5 ", "axml", "levl"}) {
    // 174 is 44 + 100 + 30, so the chunk keeps its 8-byte header and 22 of its 200 bytes. The RIFF
    // size still states an end at 352, and 136, the end of the audio, is expected in its place.
    const std::string file = Wave(kFmt + "data" + Le32(100) + hundred + Chunk(id, std::string(200, 'x'))).substr(0, 174);
    const std::vector<unsigned char> bytes(file.begin(), file.end());
    const Decision d = DecideHeader(bytes, file.size());
    EXPECT_EQ(d.verdict, Verdict::Fix) << id;
    ASSERT_EQ(d.writeCount, 1u) << id;
    EXPECT_EQ(d.writes[0].offset, 4u) << id;
    EXPECT_EQ(std::string(d.writes[0].Bytes().begin(), d.writes[0].Bytes().end()), Le32(136)) << id;
  }
}

// WAVE_FORMAT_EXTENSIBLE in RIFX: the sub-format's first field is 32-bit and
// big-endian, and sox writes a 16-bit code first; either way 24-bit stereo PCM
// has frames of 6, and a partial frame stays out of the data size.
TEST(DecideHeader, RifxExtensibleInBothLayouts) {
  const std::string hundred(100, '\x11');
  // The 12 bytes that both layouts share; `first` supplies the four in front of them, for the 16
  // of a sub-format GUID.
  const std::string guidRest = B("\x00\x00\x00\x10\x80\x00\x00\xaa\x00\x38\x9b\x71");
  // The code 1 as a 32-bit number, then as a 16-bit number followed by two zero bytes.
  for (const std::string& first : {B("\x00\x00\x00\x01"), B("\x00\x01\x00\x00")}) {
    const std::string body = B("\xff\xfe\x00\x02\x00\x00\x1f\x40\x00\x00\xbb\x80\x00\x06\x00\x18") +
                             B("\x00\x16\x00\x18\x00\x00\x00\x03") + first + guidRest;
    // The fmt body of 40 bytes puts the data chunk at 60. Both sizes are stored as 0, so both have
    // to be written, the RIFF size first.
    const std::string file = "RIFX" + Be32(0) + "WAVE" + "fmt " + Be32(40) + body + "data" + Be32(0) + hundred;
    const std::vector<unsigned char> bytes(file.begin(), file.end());
    const Decision d = DecideHeader(bytes, file.size());
    EXPECT_EQ(d.frame, 6u);
    ASSERT_EQ(d.writeCount, 2u);
    // 100 bytes hold 16 frames of 6, which is 96, and the 4 bytes left over stay out. This is the
    // second write, hence the ASSERT on the count before it.
    EXPECT_EQ(std::string(d.writes[1].Bytes().begin(), d.writes[1].Bytes().end()), Be32(96));
  }
}

// A frame of b bytes (1 to 24) and r bytes (0 to b - 1) left after the last
// whole frame: the data size is the whole frames; the RIFF size ends the chunk
// after its pad byte where the data size is odd and a byte follows it.
TEST(DecideHeader, WholeFrames) {
  using support::Fmt;
  for (std::uint16_t bytesPerSample = 1; bytesPerSample <= 4; ++bytesPerSample) {
    // Up to 24, 12, 8 and 6 channels for samples of 1, 2, 3 and 4 bytes.
    for (std::uint16_t channels = 1; channels * bytesPerSample <= 24; ++channels) {
      const std::uint32_t b = channels * bytesPerSample;
      for (std::uint32_t r = 0; r < b; ++r) {
        const std::uint32_t size = 3 * b;  // three frames; odd where b is
        // The block align and the bits per sample agree with each other, which the frame size
        // depends on: where they differ, as in one row of the first table, the whole payload is
        // written instead.
        const std::string file =
            Wave(Fmt(1, channels, static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(8 * bytesPerSample)) + "data" +
                 Le32(0) + std::string(size + r, '\x11'));
        // The place of the pad byte is the first of the bytes left over, so there is one only if r
        // > 0. With b = 3 and r = 2 the data size is 9, the pad 1 and the RIFF size 36 + 9 + 1 =
        // 46, where Wave had stored 47.
        const std::uint32_t pad = size % 2 == 1 && r > 0 ? 1 : 0;
        const Decision d = DecideHeader(std::vector<unsigned char>(file.begin(), file.end()), file.size());
        const std::string why = "b " + std::to_string(b) + ", r " + std::to_string(r);
        ASSERT_EQ(static_cast<int>(d.verdict), static_cast<int>(Verdict::Fix)) << why;
        EXPECT_EQ(d.frame, b) << why;
        // The RIFF size as written by Wave() is 36 + size + r: rewritten unless it already ends the chunk.
        const auto last = d.Writes().back();
        EXPECT_EQ(last.offset, 40u) << why;
        EXPECT_EQ(std::string(last.Bytes().begin(), last.Bytes().end()), Le32(size)) << why;
        // With nothing left over, or with the pad byte alone, the RIFF size from Wave already ends
        // the chunk and only the data size is written.
        if (r == pad) {
          EXPECT_EQ(d.writeCount, 1u) << why;
        } else {
          ASSERT_EQ(d.writeCount, 2u) << why;
          EXPECT_EQ(std::string(d.writes[0].Bytes().begin(), d.writes[0].Bytes().end()), Le32(36 + size + pad)) << why;
        }
      }
    }
  }
}

// Through the shell's cache, however small its reads, every file gets the same
// decision as when it is held whole in memory.
TEST(DecideHeader, TheDecisionDoesNotDependOnHowReadsAreCut) {
  for (const auto& c : HeaderCases()) {
    if (c.length != c.bytes.size()) continue;  // only files held whole
    const std::vector<unsigned char> file(c.bytes.begin(), c.bytes.end());
    const Decision whole = DecideHeader(file, c.length);
    // In the usual layout a first read of 1 or 12 bytes ends before the fmt chunk, and one of 40
    // ends between the ID and the size of the data chunk.
    for (const std::size_t first : {std::size_t{1}, std::size_t{12}, std::size_t{40}, kFirstRead}) {
      // 8 is the length of one chunk header, and 13 is no multiple of it, so headers in a row do
      // not line up with the reads.
      for (const std::size_t tailSize : {std::size_t{8}, std::size_t{13}, kTailRead}) {
        // New buffers for each pair of sizes, so no bytes from an earlier run can help a later
        // one. They are declared before the cache that works in them and so outlive it.
        std::vector<unsigned char> window(kWindow), tail(tailSize);
        int reads = 0;
        CachedBytes cached([&](unsigned char* buf, std::size_t count, std::uint64_t offset) -> long long {
          ++reads;
          // The offset is clamped first so that the unsigned subtraction cannot wrap; a read that
          // starts at the end of the file returns 0 bytes.
          const auto n = std::min<std::uint64_t>(count, file.size() - std::min<std::uint64_t>(offset, file.size()));
          std::copy_n(file.begin() + static_cast<long>(offset), n, buf);
          return static_cast<long long>(n);
        }, c.length, window, first, tail);
        const Decision d = DecideHeader(cached, c.length);
        EXPECT_EQ(static_cast<int>(d.verdict), static_cast<int>(whole.verdict)) << c.why << ", first " << first;
        EXPECT_EQ(d.h, whole.h) << c.why;
        // Compares the writes themselves, in order, so a decision with the right verdict but other
        // bytes still fails.
        EXPECT_TRUE(std::ranges::equal(d.Writes(), whole.Writes())) << c.why;
      }
    }
  }
}

// A read that fails, or comes back short of the length the file had when it was
// opened, never leads to a write.
TEST(DecideHeader, AFailedReadDecidesNothing) {
  // With all its bytes readable this file would be a Fix, as its data size is 0. A read error that
  // was taken for data could therefore lead to a write.
  const std::string ok = support::Canonical(B("\x00\x00\x00\x00"), std::string(100, '\x11'));
  // Nothing can be read at all, the bytes stop inside the fmt chunk, or they stop one byte before
  // the end of the data size field at 40 to 43.
  for (const std::size_t readable : {std::size_t{0}, std::size_t{20}, std::size_t{43}}) {
    std::vector<unsigned char> window(kWindow), tail(kTailRead);
    CachedBytes cached([&](unsigned char* buf, std::size_t count, std::uint64_t offset) -> long long {
      // The callback fails in two ways: a read that starts past the limit returns -1, and one that
      // starts before it returns fewer bytes than were asked for.
      if (offset >= readable) return -1;
      const auto n = std::min<std::uint64_t>(count, readable - offset);
      std::copy_n(ok.begin() + static_cast<long>(offset), n, buf);
      return static_cast<long long>(n);
    }, ok.size(), window, kFirstRead, tail);
    EXPECT_EQ(static_cast<int>(DecideHeader(cached, ok.size()).verdict), static_cast<int>(Verdict::Unreadable))
        << readable << " bytes readable";
  }
}

// A correct file with chunks after 100 MiB of audio: one read of the start and
// one at the end of the audio, never a read of the audio itself.
// A file of `length` bytes, zeros but for `pieces` (offset and bytes), read
// through the shell's cache; every read it makes is recorded.
struct SparseFile {
  // The callback given to `cached` holds `this`, so the object has to stay where it was built: a
  // copy would still read from the first one and record its reads there.
  SparseFile(std::uint64_t length, std::vector<std::pair<std::uint64_t, std::string>> pieces)
      : pieces_(std::move(pieces)),
        window_(kWindow),
        tail_(kTailRead),
        cached([this](unsigned char* buf, std::size_t count, std::uint64_t offset) { return Read(buf, count, offset); },
               length, window_, kFirstRead, tail_) {}

  long long Read(unsigned char* buf, std::size_t count, std::uint64_t offset) {
    // Records the range as it was asked for, so the tests can check the exact offset and count of
    // each read.
    reads.emplace_back(offset, count);
    std::fill_n(buf, count, 0);
    for (const auto& [at, bytes] : pieces_) {
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A piece may overlap the read only in part, so each of its bytes is placed on its own and
        // those outside the range are skipped.
        if (at + i >= offset && at + i < offset + count) buf[at + i - offset] = static_cast<unsigned char>(bytes[i]);
      }
    }
    // Reports the full count even if the range runs past the file; the length is told to `cached`
    // alone.
    return static_cast<long long>(count);
  }

  std::vector<std::pair<std::uint64_t, std::string>> pieces_;
  std::vector<unsigned char> window_, tail_;
  std::vector<std::pair<std::uint64_t, std::size_t>> reads;
  // Declared last because members are built in the order of declaration: the pieces, the buffers
  // and the record of reads exist before the cache that uses them, and are destroyed after it.
  CachedBytes cached;
};

// A file whose RIFF size alone is wrong is decided twice, on its bytes and on
// the bytes the write would leave; the second decision reads nothing again,
// however far apart the headers after the audio lie.
TEST(DecideHeader, TheSecondDecisionReadsNothingMore) {
  // 204,800 bytes. The second read is expected to start at the axml header, which presumes that
  // the first read ends before it.
  const std::uint64_t audio = 200 << 10;
  // The data size is right and the RIFF size is 0, so the write at 4 is the only one to be made.
  const std::string head = support::Canonical(Le32(static_cast<std::uint32_t>(audio)), "", 0);
  // Only the header is given; the 100,000 bytes of the body are not among the pieces and read as
  // zeros.
  const std::string axml = "axml" + Le32(100000);
  const std::string list = Chunk("LIST", B("INFOINAM\x06\x00\x00\x00Take 1"));
  const std::uint64_t axmlAt = head.size() + audio;
  const std::uint64_t listAt = axmlAt + 8 + 100000;
  // The axml header stands at 44 + 204,800 = 204,844, the LIST at 304,852, and the file ends at
  // 304,878.
  const std::uint64_t length = listAt + list.size();
  SparseFile file(length, {{0, head}, {axmlAt, axml}, {listAt, list}});
  CachedBytes& cached = file.cached;
  const auto& reads = file.reads;
  const Decision d = DecideHeader(cached, length);
  EXPECT_EQ(d.verdict, Verdict::Fix);
  ASSERT_EQ(d.writeCount, 1u);
  EXPECT_EQ(d.writes[0].offset, 4u);
  // The start, then the chunks after the audio: the axml header in one read,
  // and the LIST header, past that read, in another (which starts a header's
  // length early, for a pad byte before it).
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0], (std::pair<std::uint64_t, std::size_t>{0, kFirstRead}));
  EXPECT_EQ(reads[1].first, axmlAt);
  EXPECT_EQ(reads[2].first, listAt - 8);
}

// The pad byte before a cut chunk header is read with the header's bytes, so a
// correct file whose last chunks lie past the first read after the audio costs
// one read there, not two.
TEST(DecideHeader, APadByteBeforeACutHeaderCostsNoReadOfItsOwn) {
  const std::uint64_t audio = 200 << 10;
  const std::uint64_t axmlAt = 44 + audio;
  // The axml body has an odd size, so its pad byte stands at cutAt - 1, and two bytes of the next
  // header end the file.
  const std::uint64_t cutAt = axmlAt + 8 + 100001 + 1;  // past the pad byte
  const std::uint64_t length = cutAt + 2;
  // The RIFF size states the whole file, the cut header in it: the walk breaks there.
  const std::string head = support::Canonical(Le32(static_cast<std::uint32_t>(audio)), "",
                                              static_cast<std::uint32_t>(length - 8));
  const std::string axml = "axml" + Le32(100001);
  SparseFile file(length, {{0, head}, {axmlAt, axml}, {cutAt, "LI"}});
  CachedBytes& cached = file.cached;
  const auto& reads = file.reads;
  EXPECT_EQ(DecideHeader(cached, length).verdict, Verdict::Correct);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[1].first, axmlAt);
  // Together the two bounds say that this read takes in the pad byte and both bytes of the cut
  // header, which is why no fourth read is needed.
  EXPECT_LE(reads[2].first, cutAt - 1);
  EXPECT_GE(reads[2].first + reads[2].second, length);
}

// Only the first 44 bytes and the chunks at the end hold anything; the callback gives zeros for
// the 100 MiB between. The record of reads shows that the length of the audio adds none.
TEST(DecideHeader, ChunksAfterTheAudioCostOneRead) {
  const std::uint64_t audio = 100ULL << 20;
  const std::string head = support::Canonical(Le32(static_cast<std::uint32_t>(audio)), "");
  // 26 + 12 = 38 bytes: the body "ID3" has an odd length of 3 and takes a pad byte.
  const std::string trail = Chunk("LIST", B("INFOINAM\x06\x00\x00\x00Take 1")) + Chunk("id3 ", "ID3");
  const std::uint64_t length = head.size() + audio + trail.size();
  std::vector<std::pair<std::uint64_t, std::size_t>> reads;
  std::vector<unsigned char> window(kWindow), tail(kTailRead);
  CachedBytes cached([&](unsigned char* buf, std::size_t count, std::uint64_t offset) -> long long {
    reads.emplace_back(offset, count);
    std::fill_n(buf, count, 0);
    // Copies the whole header, so a read from 0 has to be at least 44 bytes long.
    if (offset == 0) std::copy(head.begin(), head.end(), buf);
    // Copies `count` bytes from the matching place in `trail`, so a read that starts there must
    // not run past the end of the file.
    if (offset >= length - trail.size()) std::copy_n(trail.begin() + static_cast<long>(offset - (length - trail.size())), count, buf);
    return static_cast<long long>(count);
  }, length, window, kFirstRead, tail);
  EXPECT_EQ(static_cast<int>(DecideHeader(cached, length).verdict), static_cast<int>(Verdict::Correct));
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0], (std::pair<std::uint64_t, std::size_t>{0, kFirstRead}));
  // The read starts at the first byte after the audio, 104,857,644, and its 38 bytes end exactly
  // with the file.
  EXPECT_EQ(reads[1], (std::pair<std::uint64_t, std::size_t>{44 + audio, trail.size()}));
}

}  // namespace

#include "header_repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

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

struct CodecCase {
  std::int32_t n;
  Bytes bytes;  // least significant first
};

TEST(Codec, Decon4WritesTwosComplementLittleEndianAndAssem4ReadsItBack) {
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
    Bytes out{0xAA, 0xAA, 0xAA, 0xAA};
    Decon4(c.n, out);
    EXPECT_EQ(out, c.bytes) << "Decon4(" << c.n << ")";
    EXPECT_EQ(Assem4(c.bytes), c.n) << "Assem4 of the bytes of " << c.n;
  }
}

// A file image: `bytes` are its first bytes, `length` its whole length (the rest
// reads as zeros, as in a sparse file).
struct HeaderCase {
  const char* why;
  std::string bytes;
  std::uint64_t length;
  Verdict verdict;
  std::uint64_t h = 0;
  std::uint64_t payload = 0;
  std::uint64_t fieldOffset = 0;  // Fix: where the new size goes
  std::string field = "";         // Fix: the bytes written there
};

std::string At(std::size_t offset, const std::string& text, std::size_t total) {
  std::string s(total, '\0');
  s.replace(offset, text.size(), text);
  return s;
}

std::vector<HeaderCase> HeaderCases() {
  using support::Canonical;
  const std::string hundred(100, '\x11');
  const std::string d100 = B("data\x64\x00\x00\x00");
  const std::uint64_t GiB = 1ULL << 30;
  const std::string list = Chunk("LIST", B("INFOINAM\x06\x00\x00\x00Take 1"));  // 18 bytes of body
  const std::string ok = Canonical(B("\x64\x00\x00\x00"), hundred);
  const std::string zero = B("\x00\x00\x00\x00");
  // An odd data size (99) with its pad byte, then a LIST chunk.
  const std::string odd = Wave(kFmt + "data" + Le32(99) + std::string(99, '\x11') + std::string(1, '\0'));
  // A LIST chunk before the audio whose text holds "data" at an even offset (60).
  const std::string title = Wave(kFmt + Chunk("LIST", B("INFOINAM\x0a\x00\x00\x00has data!\x00"))) + d100 + hundred;
  std::string manyChunks = ok;
  for (int i = 0; i < kMaxTrailingChunks; ++i) manyChunks += Chunk("JUNK", "");
  const std::string rf64 = Rf64(100, hundred);
  return {
      {"stored size equals the payload", ok, 144, Verdict::Correct, 36, 100},
      {"stored size zero, as a pipe leaves it", Canonical(zero, hundred), 144, Verdict::Fix, 36, 100, 40,
       B("\x64\x00\x00\x00")},
      {"stored size 0xFFFFFFFF placeholder", Canonical("\xFF\xFF\xFF\xFF", hundred), 144, Verdict::Fix, 36, 100, 40,
       B("\x64\x00\x00\x00")},
      {"a placeholder larger than the file counts a chunk after the audio", Canonical("\x00\xF0\xFF\x7F", hundred) + list,
       170, Verdict::Fix, 36, 126, 40, B("\x7e\x00\x00\x00")},
      {"stored size with the top bit set is never correct", Canonical(B("\x64\x00\x00\x80"), hundred), 144,
       Verdict::Fix, 36, 100, 40, B("\x64\x00\x00\x00")},

      // Chunks after the audio.
      {"a LIST chunk after the audio reaches the end: correct", ok + list, 170, Verdict::Correct, 36, 126},
      {"a chain of chunks after the audio", ok + list + Chunk("id3 ", "ID3") + Chunk("_PMX", "<x/>"), 194,
       Verdict::Correct, 36, 150},
      {"size 0 and a LIST chunk: a real empty data chunk", Canonical(zero, "") + list, 70, Verdict::Correct, 36, 26},
      {"size 0 before audio: all of it counts", Canonical(zero, hundred) + list, 170, Verdict::Fix, 36, 126, 40,
       B("\x7e\x00\x00\x00")},
      {"a chain that stops short of the end", ok + list + "xyz", 173, Verdict::Fix, 36, 129, 40, B("\x81\x00\x00\x00")},
      {"a chunk whose size overruns the end", ok + "LIST" + Le32(27) + std::string(26, 'a'), 178, Verdict::Fix, 36,
       134, 40, B("\x86\x00\x00\x00")},
      {"one zero byte after the chain", ok + list + zero.substr(0, 1), 171, Verdict::Correct, 36, 127},
      {"seven zero bytes after the chain", ok + list + std::string(7, '\0'), 177, Verdict::Correct, 36, 133},
      {"eight zero bytes after the chain", ok + list + std::string(8, '\0'), 178, Verdict::Fix, 36, 134, 40,
       B("\x86\x00\x00\x00")},
      {"a non-zero byte after the chain", ok + list + "\x01", 171, Verdict::Fix, 36, 127, 40, B("\x7f\x00\x00\x00")},
      {"odd chunk without its pad byte, then another", ok + Chunk("LIST", "abc", false) + list, 181, Verdict::Correct,
       36, 137},
      {"odd chunk that ends the file without its pad byte", ok + Chunk("LIST", "abc", false), 155, Verdict::Correct,
       36, 111},
      {"odd data size with its pad byte, then LIST", odd + list, odd.size() + list.size(), Verdict::Correct, 36, 126},
      {"odd data size without its pad byte, then LIST", odd.substr(0, odd.size() - 1) + list,
       odd.size() - 1 + list.size(), Verdict::Correct, 36, 125},
      {"a second RIFF file joined on is not a chunk", ok + ok, 288, Verdict::Fix, 36, 244, 40, B("\xf4\x00\x00\x00")},
      {"after 4096 chunks the file is left as it is", manyChunks, manyChunks.size(), Verdict::Correct, 36,
       100 + 8ULL * kMaxTrailingChunks},
      {"a chunk of nearly 4 GiB after the audio reaches the end", ok + "JUNK" + Le32(0xFFFFFFF0), 144 + 8 + 0xFFFFFFF0ULL,
       Verdict::Correct, 36, 100 + 8 + 0xFFFFFFF0ULL},
      {"a chunk of nearly 4 GiB one byte short of the end", ok + "JUNK" + Le32(0xFFFFFFF0),
       144 + 8 + 0xFFFFFFEFULL, Verdict::TooLarge, 36, 100 + 8 + 0xFFFFFFEFULL},

      // Finding the data chunk.
      {"walked: data text in a LIST chunk before the audio is not the tag", title, title.size(), Verdict::Correct,
       title.size() - 108, 100},
      {"walked: the chain breaks after the LIST chunk; the search starts at the break",
       Wave(kFmt + Chunk("LIST", B("INFOINAM\x0a\x00\x00\x00has data!\x00")) + "\x01\x02\x03\x04") + d100 + hundred,
       title.size() + 4, Verdict::Correct, title.size() - 104, 100},
      {"walked: an intact chain past 131072 without data", Wave(kFmt + Chunk("JUNK", std::string(140000, 'j'))) +
       d100 + hundred, 140152, Verdict::NoTag},
      {"walked: no data chunk before the end", Wave(kFmt), 36, Verdict::NoTag},
      {"not walked: the first even-offset data wins, even inside text",
       B("RIFF\0\0\0\0AVI INFO\x0c\0\0\0mydata!!") + d100 + hundred, 136, Verdict::Fix, 22, 106, 26,
       B("\x6a\x00\x00\x00")},
      {"capital DATA is not the tag", At(36, "DATA", 144), 144, Verdict::NoTag},
      {"data at an odd offset is not probed", At(37, "data", 144), 144, Verdict::NoTag},
      {"data at offset 0 is not probed", At(0, "data", 144), 144, Verdict::NoTag},
      {"empty file", "", 0, Verdict::NoTag},
      {"file shorter than six bytes", "xxdat", 5, Verdict::NoTag},
      {"dat at the very end is not a whole tag", At(8, "dat", 11), 11, Verdict::NoTag},
      {"tag at offset 2", At(2, d100, 110), 110, Verdict::Correct, 2, 100},
      {"tag at the last probe, 131072", At(131072, "data", 131080), 131080, Verdict::Correct, 131072, 0},
      {"tag beyond the last probe", At(131074, "data", 131082), 131082, Verdict::NoTag},
      {"file ends right after the tag", At(36, "data", 40), 40, Verdict::Incomplete, 36},
      {"file ends inside the size field", At(36, B("data\x64\x00\x00"), 43), 43, Verdict::Incomplete, 36},
      {"walked file ends inside the size field", ok.substr(0, 42), 42, Verdict::Incomplete, 36},
      {"size field whole, no payload", At(36, B("data\0\0\0\0"), 44), 44, Verdict::Correct, 36, 0},
      {"bytes past the length are not in the file", At(36, d100, 200), 43, Verdict::Incomplete, 36},
      {"no tag in the whole window of a long file", "", 200 * 1024, Verdict::NoTag},

      {"walked: an unpadded data header at exactly 131072",
       Wave(kFmt + Chunk("abcd", "x", false) + "JUNK" + Le32(131019) + std::string(131019, 'j')) + "data" + Le32(206) +
           std::string(200, '\x11'),
       131280, Verdict::Fix, 131072, 200, 131076, B("\xc8\x00\x00\x00")},
      {"a size that would make a broken header before the tag stand is not written",
       Wave(kFmt) + "xxdata" + Le32(0x7FFFF000) + std::string(65536, '\x01'), 65582, Verdict::Incomplete, 38, 65536},

      // Sizes past 32 bits.
      {"3 GiB payload fits 32 bits", Canonical(zero, ""), 3 * GiB, Verdict::Fix, 36, 3 * GiB - 44, 40,
       B("\xD4\xFF\xFF\xBF")},
      {"largest payload 2^32-1, stored so", Canonical("\xFF\xFF\xFF\xFF", ""), 44 + 0xFFFFFFFFULL, Verdict::Correct, 36,
       0xFFFFFFFFULL},
      {"payload of 4 GiB cannot be stated", Canonical(zero, ""), 44 + 4 * GiB, Verdict::TooLarge, 36, 4 * GiB},
      {"5 GiB file", Canonical(zero, ""), 5 * GiB, Verdict::TooLarge, 36, 5 * GiB - 44},

      // RF64 and BW64: the size that counts is ds64's (offsets 28 to 35).
      {"RF64 complete", rf64, rf64.size(), Verdict::Correct, 72, 100},
      {"RF64 with a LIST chunk after the audio", Rf64(100, hundred + list), rf64.size() + list.size(),
       Verdict::Correct, 72, 126},
      {"RF64 with its ds64 data size zeroed", Rf64(0, hundred), rf64.size(), Verdict::Fix, 72, 100, 28,
       B("\x64\x00\x00\x00\x00\x00\x00\x00")},
      {"RF64 with a ds64 data size too big", Rf64(0xFFFFFFFFFFFFFFFFULL, hundred), rf64.size(), Verdict::Fix, 72, 100,
       28, B("\x64\x00\x00\x00\x00\x00\x00\x00")},
      {"RF64 with a ds64 data size of 2^64-2", Rf64(0xFFFFFFFFFFFFFFFEULL, hundred), rf64.size(), Verdict::Fix, 72, 100,
       28, B("\x64\x00\x00\x00\x00\x00\x00\x00")},
      {"RF64 cut short", Rf64(100, hundred).substr(0, 150), 150, Verdict::Fix, 72, 70, 28,
       B("\x46\x00\x00\x00\x00\x00\x00\x00")},
      {"RF64 over 4 GiB cut short: no 4 GiB refusal", Rf64(6 * GiB, ""), 5 * GiB, Verdict::Fix, 72, 5 * GiB - 80, 28,
       B("\xB0\xFF\xFF\x3F\x01\x00\x00\x00")},
      {"RF64 over 4 GiB, complete", Rf64(5 * GiB - 80, ""), 5 * GiB, Verdict::Correct, 72, 5 * GiB - 80},
      {"BW64 with its ds64 data size zeroed", Rf64(0, hundred, "BW64"), rf64.size(), Verdict::Fix, 72, 100, 28,
       B("\x64\x00\x00\x00\x00\x00\x00\x00")},
      {"RF64 marker without a ds64 chunk: the marker is never rewritten",
       Wave(kFmt + "data" + Le32(0xFFFFFFFF) + hundred, "RF64"), 144, Verdict::Incomplete, 36, 100},
      {"RF64 with a ds64 chunk too small to hold the data size",
       Wave(Chunk("ds64", Le64(0) + Le64(100)) + kFmt + "data" + Le32(0xFFFFFFFF) + hundred, "RF64"), 168,
       Verdict::Incomplete, 60, 100},
      {"RF64 handled like RIFF cannot be given the marker as a size",
       Wave(kFmt + "data" + Le32(1000), "RF64"), 44 + 0xFFFFFFFFULL, Verdict::TooLarge, 36, 0xFFFFFFFFULL},
      {"RF64 whose 32-bit size is not the marker is handled like RIFF",
       Wave(kFmt + "data" + Le32(0) + hundred, "RF64"), 144, Verdict::Fix, 36, 100, 40, B("\x64\x00\x00\x00")},

      // RIFX: every size big-endian.
      {"RIFX correct", Wave(kFmt, "RIFX") + "data" + Be32(100) + hundred, 144, Verdict::Correct, 36, 100},
      {"RIFX with a wrong size gets a big-endian one", Wave(kFmt, "RIFX") + "data" + Be32(0) + hundred, 144,
       Verdict::Fix, 36, 100, 40, B("\x00\x00\x00\x64")},
      {"RIFX with a chunk after the audio", Wave(kFmt, "RIFX") + "data" + Be32(100) + hundred + "LIST" + Be32(2) + "xy",
       154, Verdict::Correct, 36, 110},
  };
}

TEST(DecideHeader, Table) {
  for (const auto& c : HeaderCases()) {
    const std::vector<unsigned char> head(c.bytes.begin(), c.bytes.end());
    const Decision d = DecideHeader(head, c.length);
    EXPECT_EQ(static_cast<int>(d.verdict), static_cast<int>(c.verdict)) << c.why;
    EXPECT_EQ(d.h, c.h) << c.why;
    EXPECT_EQ(d.payload, c.payload) << c.why;
    if (c.verdict == Verdict::Fix) {
      ASSERT_EQ(d.writeCount, 1u) << c.why;
      EXPECT_EQ(d.writes[0].offset, c.fieldOffset) << c.why;
      const auto bytes = d.writes[0].Bytes();
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.field) << c.why;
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
    for (const std::size_t first : {std::size_t{1}, std::size_t{12}, std::size_t{40}, kFirstRead}) {
      for (const std::size_t tailSize : {std::size_t{8}, std::size_t{13}, kTailRead}) {
        std::vector<unsigned char> window(kWindow), tail(tailSize);
        int reads = 0;
        CachedBytes cached([&](unsigned char* buf, std::size_t count, std::uint64_t offset) -> long long {
          ++reads;
          const auto n = std::min<std::uint64_t>(count, file.size() - std::min<std::uint64_t>(offset, file.size()));
          std::copy_n(file.begin() + static_cast<long>(offset), n, buf);
          return static_cast<long long>(n);
        }, c.length, window, first, tail);
        const Decision d = DecideHeader(cached, c.length);
        EXPECT_EQ(static_cast<int>(d.verdict), static_cast<int>(whole.verdict)) << c.why << ", first " << first;
        EXPECT_EQ(d.h, whole.h) << c.why;
        EXPECT_TRUE(std::ranges::equal(d.Writes(), whole.Writes())) << c.why;
      }
    }
  }
}

// A read that fails, or comes back short of the length the file had when it was
// opened, never leads to a write.
TEST(DecideHeader, AFailedReadDecidesNothing) {
  const std::string ok = support::Canonical(B("\x00\x00\x00\x00"), std::string(100, '\x11'));
  for (const std::size_t readable : {std::size_t{0}, std::size_t{20}, std::size_t{43}}) {
    std::vector<unsigned char> window(kWindow), tail(kTailRead);
    CachedBytes cached([&](unsigned char* buf, std::size_t count, std::uint64_t offset) -> long long {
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
TEST(DecideHeader, ChunksAfterTheAudioCostOneRead) {
  const std::uint64_t audio = 100ULL << 20;
  const std::string head = support::Canonical(Le32(static_cast<std::uint32_t>(audio)), "");
  const std::string trail = Chunk("LIST", B("INFOINAM\x06\x00\x00\x00Take 1")) + Chunk("id3 ", "ID3");
  const std::uint64_t length = head.size() + audio + trail.size();
  std::vector<std::pair<std::uint64_t, std::size_t>> reads;
  std::vector<unsigned char> window(kWindow), tail(kTailRead);
  CachedBytes cached([&](unsigned char* buf, std::size_t count, std::uint64_t offset) -> long long {
    reads.emplace_back(offset, count);
    std::fill_n(buf, count, 0);
    if (offset == 0) std::copy(head.begin(), head.end(), buf);
    if (offset >= length - trail.size()) std::copy_n(trail.begin() + static_cast<long>(offset - (length - trail.size())), count, buf);
    return static_cast<long long>(count);
  }, length, window, kFirstRead, tail);
  EXPECT_EQ(static_cast<int>(DecideHeader(cached, length).verdict), static_cast<int>(Verdict::Correct));
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0], (std::pair<std::uint64_t, std::size_t>{0, kFirstRead}));
  EXPECT_EQ(reads[1], (std::pair<std::uint64_t, std::size_t>{44 + audio, trail.size()}));
}

}  // namespace

#include "header_repair.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "support.h"

namespace {

using support::B;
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

// A file image: `bytes` are its first bytes, `length` its whole length.
struct HeaderCase {
  const char* why;
  std::string bytes;
  std::uint64_t length;
  Verdict verdict;
  std::uint64_t h = 0;
  std::uint64_t payload = 0;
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
  return {
      {"stored size equals the payload", Canonical(B("\x64\x00\x00\x00"), hundred), 144,
       Verdict::Correct, 36, 100},
      {"stored size zero, as a pipe leaves it", Canonical(std::string(4, '\0'), hundred), 144, Verdict::Fix, 36, 100},
      {"stored size 0xFFFFFFFF placeholder", Canonical("\xFF\xFF\xFF\xFF", hundred), 144, Verdict::Fix, 36, 100},
      {"trailing chunk counts as payload", Canonical(B("\x64\x00\x00\x00"), hundred + B("LIST\x02\x00\x00\x00xy")),
       154, Verdict::Fix, 36, 110},
      {"stored size with the top bit set is never correct", Canonical(B("\x64\x00\x00\x80"), hundred), 144,
       Verdict::Fix, 36, 100},
      {"the first even-offset data wins, even inside another chunk",
       B("RIFF\0\0\0\0WAVEINFO\x0c\0\0\0mydata!!") + d100 + hundred, 136, Verdict::Fix, 22, 106},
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
      {"size field whole, no payload", At(36, B("data\0\0\0\0"), 44), 44, Verdict::Correct, 36, 0},
      {"bytes past the length are not in the file", At(36, d100, 200), 43, Verdict::Incomplete, 36},
      {"3 GiB payload fits 32 bits", Canonical(std::string(4, '\0'), ""), 3 * GiB, Verdict::Fix, 36, 3 * GiB - 44},
      {"largest payload 2^32-1, stored so", Canonical("\xFF\xFF\xFF\xFF", ""), 44 + 0xFFFFFFFFULL, Verdict::Correct, 36,
       0xFFFFFFFFULL},
      {"payload of 4 GiB cannot be stated", Canonical(std::string(4, '\0'), ""), 44 + 4 * GiB, Verdict::TooLarge, 36,
       4 * GiB},
      {"5 GiB file", Canonical(std::string(4, '\0'), ""), 5 * GiB, Verdict::TooLarge, 36, 5 * GiB - 44},
      {"no tag in a short read of a long file: read on", std::string(4096, '\0'), 200 * 1024, Verdict::NeedMore},
      {"size field cut by a short read: read on", At(4092, "data", 4096), 200 * 1024, Verdict::NeedMore, 4092},
      {"no tag in the whole window of a long file", std::string(kWindow, '\0'), 200 * 1024, Verdict::NoTag},
  };
}

TEST(DecideHeader, Table) {
  for (const auto& c : HeaderCases()) {
    const std::vector<unsigned char> head(c.bytes.begin(), c.bytes.end());
    const Decision d = DecideHeader(head, c.length);
    EXPECT_EQ(static_cast<int>(d.verdict), static_cast<int>(c.verdict)) << c.why;
    EXPECT_EQ(d.h, c.h) << c.why;
    EXPECT_EQ(d.payload, c.payload) << c.why;
  }
}

// Whatever prefix of a good header is given, the answer is either "read on" or the
// answer for the whole file, never a different verdict.
TEST(DecideHeader, EveryShortReadOfAGoodFileAsksForMoreOrAgrees) {
  std::string image = At(3000, B("data\x10\x00\x00\x00"), 3008) + std::string(16, 'x');
  const std::vector<unsigned char> bytes(image.begin(), image.end());
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    const Decision d = DecideHeader({bytes.data(), cut}, bytes.size());
    if (cut < 3008) {
      EXPECT_EQ(static_cast<int>(d.verdict), static_cast<int>(Verdict::NeedMore)) << "cut at " << cut;
    } else {
      EXPECT_EQ(static_cast<int>(d.verdict), static_cast<int>(Verdict::Correct)) << "cut at " << cut;
    }
  }
}

}  // namespace

#include "header_repair.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#include "file_access.h"
#include "report.h"

std::int32_t Assem4(std::span<const unsigned char, 4> fourbytes) {
  const std::uint32_t value = std::uint32_t{fourbytes[0]} | std::uint32_t{fourbytes[1]} << 8 |
                              std::uint32_t{fourbytes[2]} << 16 | std::uint32_t{fourbytes[3]} << 24;
  return static_cast<std::int32_t>(value);  // modulo 2^32, well defined since C++20
}

void Decon4(std::int32_t n, std::span<unsigned char, 4> out) {
  const auto value = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

Decision DecideHeader(std::span<const unsigned char> head, std::uint64_t length) {
  if (head.size() > length) head = head.first(static_cast<std::size_t>(length));
  // Every byte the decision could need is here once the window (or the file) is.
  const bool whole = head.size() >= std::min<std::uint64_t>(length, kWindow);

  Decision d;
  // A probe needs four whole bytes; the first match, the lowest even offset, wins.
  std::uint64_t h = kFirstProbe;
  for (; h <= kLastProbe && h + 4 <= head.size(); h += 2) {
    if (std::memcmp(head.data() + h, "data", 4) == 0) break;
  }
  if (h > kLastProbe || h + 4 > head.size()) {
    d.verdict = whole ? Verdict::NoTag : Verdict::NeedMore;
    return d;
  }
  d.h = h;
  if (h + 8 > head.size()) {
    // Whole means the file itself ends here, inside the size field.
    d.verdict = whole ? Verdict::Incomplete : Verdict::NeedMore;
    return d;
  }
  d.oldDsize = static_cast<std::uint32_t>(Assem4(head.subspan(h + 4).first<4>()));
  d.payload = length - (h + 8);
  if (d.payload > std::numeric_limits<std::uint32_t>::max()) {
    d.verdict = Verdict::TooLarge;
  } else {
    d.verdict = d.payload == d.oldDsize ? Verdict::Correct : Verdict::Fix;
  }
  return d;
}

namespace {

// The report line of every outcome that writes nothing.
const char* ReportLine(Verdict verdict) {
  switch (verdict) {
    case Verdict::Incomplete:
      return "The header in %s is incomplete and cannot be fixed.\n";
    case Verdict::TooLarge:
      return "The data in %s is too large for a wavefile header.\n";
    case Verdict::Correct:
      return "The header in %s appears to be correct.\n";
    default:  // no tag, or (never after a whole window) more to read: nothing is written
      return "Cannot find data block in wave file!\n";
  }
}

}  // namespace

void FIX_SIZE(const char* path) { FIX_SIZE(WaveTarget{path}); }

void FIX_SIZE(const WaveTarget& target) {
  const char* const path = target.path;
  std::uint64_t length = 0;
  Fd fd = OpenWave(target, length);
  if (!fd) {
    Report("File called %s cannot be found.\n", path);
    return;
  }

  // One buffer for the whole window, kept between calls (the program has one
  // thread): the first read fills its start, and the rest is read only when the
  // answer is not in the first read.
  static std::array<unsigned char, kWindow> window;
  const auto firstWant = static_cast<std::size_t>(std::min<std::uint64_t>(length, kFirstRead));
  long long got = ReadAt(fd.get(), window.data(), firstWant, 0);
  Decision d;  // NoTag: a read error hides the tag, and nothing is written
  if (got >= 0) {
    if (static_cast<std::size_t>(got) < firstWant) length = static_cast<std::uint64_t>(got);  // shrank since fstat
    d = DecideHeader({window.data(), static_cast<std::size_t>(got)}, length);
  }
  if (d.verdict == Verdict::NeedMore) {
    const auto have = static_cast<std::size_t>(got);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kWindow));
    const long long more = ReadAt(fd.get(), window.data() + have, want - have, have);
    d = Decision{};
    if (more >= 0) {
      got = static_cast<long long>(have) + more;
      if (static_cast<std::size_t>(got) < want) length = static_cast<std::uint64_t>(got);
      d = DecideHeader({window.data(), static_cast<std::size_t>(got)}, length);
    }
  }

  if (d.verdict != Verdict::Fix) {
    fd.close();
    Report(ReportLine(d.verdict), path);
    return;
  }

  std::array<unsigned char, 4> sizeSub2;
  Decon4(static_cast<std::int32_t>(d.payload), sizeSub2);
  // Success means all four bytes went out and close reported no delayed error.
  const bool success = WriteField(fd.get(), sizeSub2, d.h + 4);
  const bool closed = fd.close();
  Report(success && closed ? "Header was fixed successfully in %s.\n" : "Unable to write data to header in %s.\n",
         path);
}

#include "header_repair.h"

#include <algorithm>
#include <array>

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
    default:  // no tag, or the file could not be read: nothing is written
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

  // The buffers are kept between calls (the program has one thread): the first
  // read fills the start of the window, the rest of it is read only when the
  // answer is not in the first read, and the tail holds the headers of chunks
  // that follow the audio.
  static std::array<unsigned char, kWindow> window;
  static std::array<unsigned char, kTailRead> tail;
  const int raw = fd.get();
  CachedBytes bytes([raw](unsigned char* buf, std::size_t count, std::uint64_t offset) {
    return ReadAt(raw, buf, count, offset);
  }, length, window, kFirstRead, tail);
  const Decision d = DecideHeader(bytes, length);

  if (d.writeCount == 0) {
    fd.close();
    Report(ReportLine(d.verdict), path);
    return;
  }
  // Success means every write went out whole, in order, and close reported no
  // delayed error. Where any write would pass the file size limit, none is made;
  // the writes stop at the first that fails.
  const auto writes = d.Writes();
  bool success = std::all_of(writes.begin(), writes.end(),
                             [](const FieldWrite& w) { return BelowSizeLimit(w.offset, w.length); });
  for (const FieldWrite& w : writes) {
    if (!success) break;
    success = WriteAt(fd.get(), w.Bytes(), w.offset);
  }
  const bool closed = fd.close();
  Report(success && closed ? "Header was fixed successfully in %s.\n" : "Unable to write data to header in %s.\n",
         path);
}

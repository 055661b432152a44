// Any first bytes and any file length: the header decision must be one that the
// bytes justify, and it must never ask to write a size that is wrong or cannot be
// stated. Input: 8 bytes of file length (least significant first), then the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "header_repair.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool TagAt(std::span<const unsigned char> bytes, std::uint64_t at) {
  return at + 4 <= bytes.size() && std::memcmp(bytes.data() + at, "data", 4) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = length << 8 | data[i];
  std::span<const unsigned char> head(data + 8, size - 8);

  const Decision d = DecideHeader(head, length);

  // Only the first `length` bytes are in the file.
  if (head.size() > length) head = head.first(static_cast<std::size_t>(length));
  const bool whole = head.size() >= std::min<std::uint64_t>(length, kWindow);

  if (d.verdict == Verdict::NeedMore) {
    Check(!whole);
    return 0;
  }
  if (d.verdict == Verdict::NoTag) {
    Check(whole);
    for (std::uint64_t at = 2; at <= 131072 && at + 4 <= head.size(); at += 2) Check(!TagAt(head, at));
    return 0;
  }
  // A tag was found: the lowest even offset from 2 to 131072 that holds it.
  Check(d.h % 2 == 0 && d.h >= 2 && d.h <= 131072);
  Check(TagAt(head, d.h));
  for (std::uint64_t at = 2; at < d.h; at += 2) Check(!TagAt(head, at));

  if (d.verdict == Verdict::Incomplete) {
    Check(whole && length < d.h + 8);
    return 0;
  }
  Check(d.h + 8 <= head.size());
  Check(d.payload == length - d.h - 8);
  const std::uint32_t stored = static_cast<std::uint32_t>(head[d.h + 4]) |
                               static_cast<std::uint32_t>(head[d.h + 5]) << 8 |
                               static_cast<std::uint32_t>(head[d.h + 6]) << 16 |
                               static_cast<std::uint32_t>(head[d.h + 7]) << 24;
  Check(d.oldDsize == stored);
  switch (d.verdict) {
    case Verdict::TooLarge:
      Check(d.payload > 0xFFFFFFFFu);
      break;
    case Verdict::Correct:
      Check(d.payload == stored);
      break;
    case Verdict::Fix:
      Check(d.payload <= 0xFFFFFFFFu && d.payload != stored);
      break;
    default:
      Check(false);
  }
  return 0;
}

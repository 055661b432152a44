// Any bytes and any file length: the header decision must be one that the bytes
// justify; it never asks to write anything but the size field, and never a size
// that is wrong or cannot be stated; the file it leaves is called correct the
// next time; and the shell's cache, however its reads are cut, decides the same.
// Input: 8 bytes of file length (least significant first), one byte for the size
// of the first read and one for the size of a tail read, then the file's first
// bytes (the rest of the length reads as zeros, as in a sparse file).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "header_repair.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool TagAt(std::span<const unsigned char> bytes, std::uint64_t at) {
  if (at + 4 > bytes.size()) return false;
  const unsigned char* p = bytes.data() + at;
  return p[0] == 'd' && p[1] == 'a' && p[2] == 't' && p[3] == 'a';
}

bool Is(std::span<const unsigned char> bytes, std::size_t at, const char* text) {
  return bytes.size() >= at + 4 && std::memcmp(bytes.data() + at, text, 4) == 0;
}

// The file's first bytes as the decision's size field would leave them.
std::vector<unsigned char> Written(std::span<const unsigned char> head, const Decision& d) {
  std::vector<unsigned char> after(head.begin(), head.end());
  for (const FieldWrite& w : d.Writes()) {
    if (after.size() < w.offset + w.length) after.resize(w.offset + w.length, 0);
    std::copy_n(w.bytes.begin(), w.length, after.begin() + static_cast<long>(w.offset));
  }
  return after;
}

// Files of a known form have their chunks walked; the rest are searched.
bool Walked(std::span<const unsigned char> b) {
  return (Is(b, 0, "RIFF") || Is(b, 0, "RIFX") || Is(b, 0, "RF64") || Is(b, 0, "BW64")) && Is(b, 8, "WAVE");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 10) return 0;
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = length << 8 | data[i];
  const std::size_t firstRead = 1 + data[8] * 37u;
  const std::size_t tailSize = 8 + data[9] * 3u;
  std::span<const unsigned char> head(data + 10, size - 10);
  if (head.size() > length) head = head.first(static_cast<std::size_t>(length));

  const Decision d = DecideHeader(head, length);

  // The shell's cache over the same bytes, with reads cut anywhere.
  static std::vector<unsigned char> window(kWindow);
  std::vector<unsigned char> tail(tailSize);
  CachedBytes cached([&](unsigned char* buf, std::size_t count, std::uint64_t offset) -> long long {
    std::fill_n(buf, count, 0);
    if (offset < head.size()) std::copy_n(head.begin() + static_cast<long>(offset), std::min<std::uint64_t>(count, head.size() - offset), buf);
    return static_cast<long long>(std::min<std::uint64_t>(count, length - offset));
  }, length, window, firstRead, tail);
  const Decision viaCache = DecideHeader(cached, length);
  Check(viaCache.verdict == d.verdict && viaCache.h == d.h && std::ranges::equal(viaCache.Writes(), d.Writes()));

  Check(d.verdict != Verdict::Unreadable);  // memory never fails
  if (d.verdict == Verdict::NoTag) {
    if (!Walked(head)) {
      for (std::uint64_t at = 2; at <= 131072 && at + 4 <= head.size(); at += 2) Check(!TagAt(head, at));
    }
    return 0;
  }
  // A tag was found at or before 131072: in a file that is not walked, the lowest
  // even offset from 2 that holds it.
  Check(d.h >= 2 && d.h <= 131072 && TagAt(head, d.h));
  if (!Walked(head)) {
    Check(d.h % 2 == 0);
    for (std::uint64_t at = 2; at < d.h; at += 2) Check(!TagAt(head, at));
  }
  const bool wide = Walked(head) && (Is(head, 0, "RF64") || Is(head, 0, "BW64"));
  if (d.verdict == Verdict::Incomplete) {
    const bool marker = d.h + 8 <= head.size() && std::memcmp(head.data() + d.h + 4, "\xFF\xFF\xFF\xFF", 4) == 0;
    if (length < d.h + 8 || (wide && marker)) return 0;
    // Otherwise the size it would have written does not read back as correct,
    // and the decision lists no write: the shell makes whatever writes it lists.
    Check(d.writeCount == 0 && d.payload <= 0xFFFFFFFFu);
    std::vector<unsigned char> after(head.begin(), head.end());
    after.resize(std::max<std::size_t>(after.size(), static_cast<std::size_t>(d.h + 8)), 0);
    const bool big = Is(head, 0, "RIFX") && Walked(head);
    for (std::size_t i = 0; i < 4; ++i) {
      const auto shift = 8 * (big ? 3 - i : i);
      after[static_cast<std::size_t>(d.h + 4) + i] = static_cast<unsigned char>(d.payload >> shift);
    }
    const Decision again = DecideHeader(after, length);
    Check(again.verdict != Verdict::Correct || again.h != d.h);
    return 0;
  }
  Check(d.h + 8 <= length && d.payload == length - d.h - 8);
  if (d.verdict == Verdict::Correct) {
    Check(d.oldDsize <= d.payload);
    return 0;
  }
  if (d.verdict == Verdict::TooLarge) {
    // 0xFFFFFFFF is RF64's marker, not a size.
    Check((d.payload > 0xFFFFFFFFu || (wide && d.payload == 0xFFFFFFFFu)) && d.writeCount == 0);
    return 0;
  }
  Check(d.verdict == Verdict::Fix && d.oldDsize != d.payload);

  // Only the size field is written: 4 bytes after the tag, or ds64's 8 at 28.
  Check(d.writeCount == 1);
  const FieldWrite& w = d.writes[0];
  std::uint64_t written = 0;
  if (w.length == 4) {
    Check(w.offset == d.h + 4 && d.payload <= 0xFFFFFFFFu);
    for (int i = 0; i < 4; ++i) {
      const std::size_t at = Is(head, 0, "RIFX") && Walked(head) ? static_cast<std::size_t>(i) : static_cast<std::size_t>(3 - i);
      written = written << 8 | w.bytes[at];
    }
  } else {
    Check(w.length == 8 && w.offset == 28 && d.h >= 48 && (Is(head, 0, "RF64") || Is(head, 0, "BW64")));
    for (int i = 7; i >= 0; --i) written = written << 8 | w.bytes[static_cast<std::size_t>(i)];
  }
  Check(written == d.payload);

  // The file as the fix leaves it is called correct.
  Check(DecideHeader(Written(head, d), length).verdict == Verdict::Correct);
  return 0;
}

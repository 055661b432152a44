// Any bytes and any file length: the header decision must be one that the bytes
// justify. A file that does not begin as a WAVE file is never written; a
// decision to write changes only the header fields that hold sizes (and, for
// an upgrade to RF64, the IDs that go with them), states the audio in whole
// frames, and never a size that cannot be stated; the file it leaves is called
// correct the next time; and the shell's cache, however its reads are cut,
// decides the same.
// Input: 8 bytes of file length (least significant first), one byte for the size
// of the first read and one for the size of a tail read, then the file's first
// bytes (the rest of the length reads as zeros, as in a sparse file).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "core/header_decision.h"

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

// The file's first bytes as the decision's writes would leave them.
std::vector<unsigned char> Written(std::span<const unsigned char> head, const Decision& d) {
  std::vector<unsigned char> after(head.begin(), head.end());
  for (const FieldWrite& w : d.Writes()) {
    if (after.size() < w.offset + w.length) after.resize(w.offset + w.length, 0);
    std::copy_n(w.bytes.begin(), w.length, after.begin() + static_cast<long>(w.offset));
  }
  return after;
}

bool Wave(std::span<const unsigned char> b) {
  return (Is(b, 0, "RIFF") || Is(b, 0, "RIFX") || Is(b, 0, "RF64") || Is(b, 0, "BW64")) && Is(b, 8, "WAVE");
}

std::uint64_t Value(const FieldWrite& w, bool bigEndian) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < w.length; ++i) n = n << 8 | w.bytes[bigEndian ? i : w.length - 1 - i];
  return n;
}

std::uint64_t Le64At(const FieldWrite& w, std::size_t at) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) n = n << 8 | w.bytes[at + 7 - i];
  return n;
}

// The audio stated in whole frames, ending at or before the end of the file:
// all of the payload where frames are not known, and no more than a frame's
// worth less otherwise, but where a proven tail after the audio is left out
// (then any whole frames: the second decision, which must call the file
// correct, checks the tail).
bool WholeFrames(std::uint64_t size, const Decision& d) {
  if (size > d.payload) return false;
  if (d.frame == 0) return true;
  return size % d.frame == 0 || d.frame == 1;
}

// Whole tags appended after a file: APEv2 with its header, then ID3v1.
std::vector<unsigned char> WithTags(std::span<const unsigned char> head, std::uint64_t length) {
  std::vector<unsigned char> file(head.begin(), head.end());
  file.resize(static_cast<std::size_t>(length), 0);
  const auto put32 = [&](std::uint32_t n) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<unsigned char>(n >> (8 * i)));
  };
  for (const std::uint32_t flags : {0xA0000000u, 0x80000000u}) {
    for (const char c : std::string_view("APETAGEX")) file.push_back(static_cast<unsigned char>(c));
    put32(2000);
    put32(32 + 8);
    put32(0);
    put32(flags);
    file.insert(file.end(), 8, 0);
    if (flags & 0x20000000u) file.insert(file.end(), 8, 'i');
  }
  file.insert(file.end(), {'T', 'A', 'G'});
  file.insert(file.end(), 125, ' ');
  return file;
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
  const bool writes = d.verdict == Verdict::Fix || d.verdict == Verdict::Upgrade;
  Check(writes == (d.writeCount > 0));
  if (!Wave(head)) {
    Check(d.verdict == Verdict::NoTag);
    return 0;
  }
  if (d.verdict == Verdict::NoTag) return 0;
  // A data chunk was found: walked, wherever it stands, or searched for at or before 131072.
  Check(d.h >= 12 && TagAt(head, d.h));
  if (d.verdict == Verdict::Incomplete) return 0;
  Check(d.h + 8 <= length && d.payload == length - d.h - 8);
  if (d.verdict == Verdict::Correct) {
    Check(d.oldDsize <= d.payload);
    // Whole tags appended after a file whose stored size is its payload in
    // whole frames (not the placeholder) leave it correct, where the data
    // chunk is found where it was (a chunk before it that was too long for the
    // file, which the search went past, may fit once the tags are there).
    const bool placeholder = !(Is(head, 0, "RF64") || Is(head, 0, "BW64")) && d.oldDsize == 0xFFFFFFFFu;
    if (d.oldDsize == d.payload && (d.frame == 0 || d.payload % d.frame == 0) && !placeholder &&
        length <= (1u << 20)) {
      const std::vector<unsigned char> tagged = WithTags(head, length);
      const Decision t = DecideHeader(tagged, tagged.size());
      Check(t.h != d.h || t.verdict == Verdict::Correct);
    }
    return 0;
  }
  const bool rifx = Is(head, 0, "RIFX");
  const bool wide = Is(head, 0, "RF64") || Is(head, 0, "BW64");
  const std::uint64_t whole = d.frame ? d.payload - d.payload % d.frame : d.payload;
  if (d.verdict == Verdict::TooLarge) {
    // 0xFFFFFFFF is RF64's marker, not a size, and in RIFF and RIFX a size only
    // where it is the whole payload.
    Check(whole > 0xFFFFFFFFu || (whole == 0xFFFFFFFFu && (wide || whole != d.payload)));
    return 0;
  }

  // Only size fields are written, each whole: the RIFF size at 4 and the data
  // size after the tag, or in RF64 and BW64 the marker and ds64's sizes; an
  // upgrade writes ds64's body and the IDs that make the file RF64.
  bool dataSizeWritten = false;
  bool riffSizeOnly = false;
  for (const FieldWrite& w : d.Writes()) {
    if (d.verdict == Verdict::Upgrade) {
      Check(Is(head, 0, "RIFF"));
      const bool body = w.offset == 20 && w.length == 28 && WholeFrames(Le64At(w, 8), d);
      const bool marker = w.offset == d.h + 4 && Value(w, false) == 0xFFFFFFFFu;
      const bool id = w.offset == 12 && w.length == 4 && std::memcmp(w.bytes.data(), "ds64", 4) == 0;
      const bool form = w.offset == 0 && w.length == 8 && std::memcmp(w.bytes.data(), "RF64\xFF\xFF\xFF\xFF", 8) == 0;
      Check(body || marker || id || form);
      dataSizeWritten = dataSizeWritten || body;
    } else if (wide && w.offset == 20 && w.length == 8) {
      // ds64's RIFF size alone, beside a right data size: an end from the end
      // of the audio to the end of the file.
      const std::uint64_t end = Le64At(w, 0) + 8;
      Check(end >= d.h + 8 + d.oldDsize && end <= length);
      riffSizeOnly = true;
    } else if (wide && w.offset == 20 && w.length != 4) {
      Check((w.length == 16 || w.length == 24) && Le64At(w, 0) == length - 8 && WholeFrames(Le64At(w, 8), d));
      dataSizeWritten = true;
    } else if (w.offset == d.h + 4) {
      Check(w.length == 4);
      const std::uint64_t value = Value(w, rifx);
      Check(wide ? value == 0xFFFFFFFFu || WholeFrames(value, d)
                 : WholeFrames(value, d) && (value != 0xFFFFFFFFu || value == d.payload));
      dataSizeWritten = dataSizeWritten || !wide || value != 0xFFFFFFFFu;
    } else {
      Check(w.offset == 4 && w.length == 4 && !wide);
      riffSizeOnly = d.writeCount == 1;
      // Alone, beside a right data size: an end from the end of the audio to
      // the end of the file.
      const std::uint64_t end = Value(w, rifx) + 8;
      Check(!riffSizeOnly || (end >= d.h + 8 + d.oldDsize && end <= length));
    }
  }
  // A plan writes a new data size, but where only the RIFF size (ds64's in RF64
  // and BW64) was wrong beside a right data size, or, in RF64 and BW64, just
  // the 32-bit field needed the marker.
  Check(dataSizeWritten || riffSizeOnly || (wide && d.writeCount == 1));

  // The file as the writes leave it is called correct.
  Check(DecideHeader(Written(head, d), length).verdict == Verdict::Correct);
  return 0;
}

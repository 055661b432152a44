/*
 * Serves byte ranges of a file from memory, through cached reads, or with patches laid over
 * another source; FileView stands in front of a source and clips or refuses ranges at the file's
 * end. A returned view may point into a buffer that a later read refills, so use it before reading
 * again. In CachedBytes and FileView a failed read sticks: every later call comes back empty or
 * false.
 */
#include "core/byte_source.h"

#include <algorithm>
#include <array>
#include <cstring>

std::span<const unsigned char> MemoryBytes::Read(std::uint64_t offset, std::size_t count) {
  if (offset >= length_) return {};
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, length_ - offset));
  if (offset + count <= bytes_.size()) return bytes_.subspan(static_cast<std::size_t>(offset), count);
  // Past the bytes held: zeros.
  scratch_.assign(count, 0);
  // With 10 bytes held and a length of 20, Read(8, 6) gives bytes 8 and 9, then four zeros.
  if (offset < bytes_.size()) {
    const auto held = bytes_.size() - static_cast<std::size_t>(offset);
    std::memcpy(scratch_.data(), bytes_.data() + offset, held);
  }
  return scratch_;
}

// An error and an end of file both come back as 0, and a count above what was asked is capped, so
// callers compare only with what they wanted.
std::size_t CachedBytes::Fill(unsigned char* buf, std::size_t count, std::uint64_t offset) {
  const long long got = read_(buf, count, offset);
  return got > 0 ? static_cast<std::size_t>(std::min<long long>(got, static_cast<long long>(count))) : 0;
}

std::span<const unsigned char> CachedBytes::Read(std::uint64_t offset, std::size_t count) {
  if (failed_ || offset >= length_) return {};
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, length_ - offset));
  const std::uint64_t end = offset + count;
  if (end <= window_.size()) {
    if (windowHave_ < end) {
      // The first read covers nearly every header; the rest of the window is
      // read at once when something past it is wanted.
      const std::uint64_t want = std::min<std::uint64_t>(
          length_, windowHave_ == 0 && end <= firstRead_ ? firstRead_ : window_.size());
      const std::size_t asked = static_cast<std::size_t>(want) - windowHave_;
      const std::size_t got = Fill(window_.data() + windowHave_, asked, windowHave_);
      windowHave_ += got;
      // Fewer bytes than the file's length promised: it changed since, or the
      // read failed. Nothing is read from it any more.
      failed_ = got < asked;
      if (failed_) return {};
    }
    const auto at = static_cast<std::size_t>(offset);
    return window_.subspan(at, std::min(count, windowHave_ > at ? windowHave_ - at : 0));
  }
  // Small reads are copied out by offset, because the next refill of the tail buffer would
  // overwrite them. A longer request at the same offset reads again and replaces the shorter copy.
  if (count > kKeptMost) return ReadPastWindow(offset, count);
  Kept& kept = kept_[offset];
  if (kept.length < count) {
    const auto bytes = ReadPastWindow(offset, count);
    if (bytes.empty()) return bytes;
    kept.length = bytes.size();
    std::copy(bytes.begin(), bytes.end(), kept.bytes.begin());
  }
  return std::span<const unsigned char>(kept.bytes).first(std::min(count, kept.length));
}

std::span<const unsigned char> CachedBytes::ReadPastWindow(std::uint64_t offset, std::size_t count) {
  const std::uint64_t end = offset + count;
  if (offset < tailOffset_ || end > tailOffset_ + tailHave_) {
    // The first read past the window takes in the chunks after the audio; a
    // chain that goes on past it (a large chunk, or a crafted one) is followed
    // with smaller reads, each starting a chunk header's length early, so that
    // the pad byte before a header comes with it.
    const std::size_t most = tailRead_ ? std::min(tail_.size(), std::max(count, firstRead_)) : tail_.size();
    std::uint64_t from = offset;
    // The step back never costs requested bytes: where `most` is 64 and `count` 60, it is at most
    // 4, so the read still reaches the end of the range.
    if (tailRead_ && offset > window_.size()) {
      from -= std::min<std::uint64_t>({kKeptMost, offset - window_.size(), most - std::min(most, count)});
    }
    tailRead_ = true;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(most, length_ - from));
    tailOffset_ = from;
    tailHave_ = Fill(tail_.data(), want, from);
    failed_ = tailHave_ < want;
    if (failed_) return {};
  }
  const auto at = static_cast<std::size_t>(offset - tailOffset_);
  // A range larger than the tail buffer comes back short, without being a failure.
  return std::span<const unsigned char>(tail_).subspan(at, std::min(count, tailHave_ - at));
}

std::span<const unsigned char> PatchedBytes::Read(std::uint64_t offset, std::size_t count) {
  const auto bytes = base_.Read(offset, count);
  const std::uint64_t end = offset + bytes.size();
  const auto overlaps = [&](const Patch& p) { return p.offset < end && offset < p.offset + p.bytes.size(); };
  // Untouched ranges go out as the base's own view, with no copy.
  if (std::none_of(patches_.begin(), patches_.end(), overlaps)) return bytes;
  if (scratch_.size() < kPatchedMost) {
    own_.resize(kPatchedMost);
    scratch_ = own_;
  }
  const std::span<unsigned char> scratch = scratch_.first(kPatchedMost);
  // A patched range is cut to the scratch size, so the answer can be shorter than the base's.
  const std::size_t n = std::min(bytes.size(), scratch.size());
  std::copy_n(bytes.begin(), n, scratch.begin());
  // Patches go on in order, so a later one wins where two overlap. A 4-byte patch at 4, read from
  // offset 6, changes only the first two bytes of the answer.
  for (const Patch& p : patches_) {
    for (std::size_t i = 0; i < p.bytes.size(); ++i) {
      const std::uint64_t at = p.offset + i;
      if (at >= offset && at < offset + n) scratch[static_cast<std::size_t>(at - offset)] = p.bytes[i];
    }
  }
  return {scratch.data(), n};
}

// All or nothing within the file: a range over the end is clipped (length 100, Bytes(96, 8) gives
// 4 bytes), but a source that gives less than the clipped range marks the view failed.
std::span<const unsigned char> FileView::Bytes(std::uint64_t offset, std::size_t count) {
  if (failed_ || offset >= length_) return {};
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, length_ - offset));
  const auto got = source_.Read(offset, want);
  if (got.size() < want) {
    failed_ = true;
    return {};
  }
  return got;
}

bool FileView::CopyTo(std::uint64_t offset, std::span<unsigned char> out) {
  // Subtracting from the length avoids the overflow that adding to a huge offset could bring. A
  // range that does not fit is refused without marking the view failed.
  if (failed_ || offset > length_ || length_ - offset < out.size()) return false;
  for (std::size_t done = 0; done < out.size();) {
    // Short answers are normal here, so the loop asks for the rest until the output is full; only
    // an empty one is a failure.
    const auto got = source_.Read(offset + done, out.size() - done);
    if (got.empty()) {
      failed_ = true;
      return false;
    }
    const std::size_t n = std::min(got.size(), out.size() - done);
    std::copy_n(got.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  return true;
}

// Takes whatever part the source gives at once, where Bytes would fail on a short answer. `count`
// must be above zero, since an empty answer marks the view failed.
std::span<const unsigned char> FileView::Peek(std::uint64_t offset, std::size_t count) {
  if (failed_ || offset >= length_) return {};
  const auto got = source_.Read(offset, static_cast<std::size_t>(std::min<std::uint64_t>(count, length_ - offset)));
  if (got.empty()) failed_ = true;
  return got;
}

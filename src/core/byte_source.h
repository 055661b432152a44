// How the header decision reads a file: through a source that hands out the
// bytes at an offset, so that the same decision runs on a file (through a few
// reads and a cache) and on bytes in memory (tests and fuzzing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

class ByteSource {
 public:
  // Up to `count` bytes at `offset`, valid until the next call. Fewer come back
  // only at the end of the file or when reading failed.
  virtual std::span<const unsigned char> Read(std::uint64_t offset, std::size_t count) = 0;

 protected:
  ByteSource() = default;
  ByteSource(const ByteSource&) = default;
  ByteSource& operator=(const ByteSource&) = default;
  ~ByteSource() = default;
};

// A file of `length` bytes whose first bytes are held in memory; the rest reads
// as zeros, as in a sparse file, so that tests can state files of any size.
class MemoryBytes final : public ByteSource {
 public:
  MemoryBytes(std::span<const unsigned char> bytes, std::uint64_t length) : bytes_(bytes), length_(length) {}
  std::span<const unsigned char> Read(std::uint64_t offset, std::size_t count) override;

 private:
  std::span<const unsigned char> bytes_;
  std::uint64_t length_;
  std::vector<unsigned char> scratch_;
};

// Reads a file through `read` (which returns the bytes it placed, 0 at the end,
// or -1 on an error) into the caller's buffers: the start of the file in
// `window`, first `firstRead` bytes of it and then the rest in one read, and
// anything past the window in `tail`: one read of up to tail.size() bytes, then
// (for chunks further on) reads of up to firstRead bytes. Past the window, the
// bytes of every request of a chunk header's size or less are kept, so that a
// second walk over the chunks after the audio reads nothing again. A read that
// brings fewer bytes than `length` promised (an error, or a file cut short since
// its length was taken) ends the reading: every later request gets nothing.
class CachedBytes final : public ByteSource {
 public:
  using ReadFn = std::function<long long(unsigned char* buf, std::size_t count, std::uint64_t offset)>;
  CachedBytes(ReadFn read, std::uint64_t length, std::span<unsigned char> window, std::size_t firstRead,
              std::span<unsigned char> tail)
      : read_(std::move(read)), length_(length), window_(window), firstRead_(firstRead), tail_(tail) {}
  std::span<const unsigned char> Read(std::uint64_t offset, std::size_t count) override;

 private:
  static constexpr std::size_t kKeptMost = 8;
  std::span<const unsigned char> ReadPastWindow(std::uint64_t offset, std::size_t count);
  std::size_t Fill(unsigned char* buf, std::size_t count, std::uint64_t offset);

  ReadFn read_;
  std::uint64_t length_;
  std::span<unsigned char> window_;
  std::size_t firstRead_;
  std::span<unsigned char> tail_;
  std::size_t windowHave_ = 0;
  std::uint64_t tailOffset_ = 0;
  std::size_t tailHave_ = 0;
  bool tailRead_ = false;
  bool failed_ = false;
  struct Kept {
    std::size_t length = 0;
    std::array<unsigned char, kKeptMost> bytes{};
  };
  std::unordered_map<std::uint64_t, Kept> kept_;  // by offset
};

// Bytes that stand at an offset in place of the file's own.
struct Patch {
  std::uint64_t offset = 0;
  std::span<const unsigned char> bytes;
};

// Another source with `patches` applied in order: the file as writes of those
// bytes would leave it. Requests that overlap a patch are copied into one
// buffer of kPatchedMost bytes, and are cut there: `scratch`, the caller's (a
// file shell keeps one for the run), or where that is empty one of its own,
// allocated at the first such request. Each instance has its own, so decisions
// may run in several threads at once.
class PatchedBytes final : public ByteSource {
 public:
  static constexpr std::size_t kPatchedMost = 131080;
  PatchedBytes(ByteSource& base, std::span<const Patch> patches, std::span<unsigned char> scratch = {})
      : base_(base), patches_(patches), scratch_(scratch) {}
  std::span<const unsigned char> Read(std::uint64_t offset, std::size_t count) override;

 private:
  ByteSource& base_;
  std::span<const Patch> patches_;
  std::span<unsigned char> scratch_;
  std::vector<unsigned char> own_;
};

// A file's length and its bytes through a source. A read that comes back short
// of the file's length (an error, or a file cut short since its length was
// taken) is remembered: nothing may then be decided from the bytes.
class FileView {
 public:
  FileView(ByteSource& source, std::uint64_t length) : source_(source), length_(length) {}
  std::uint64_t length() const { return length_; }
  bool failed() const { return failed_; }
  // The bytes from `offset` that lie in the file, at most `count` of them; empty
  // once a read has failed.
  std::span<const unsigned char> Bytes(std::uint64_t offset, std::size_t count);
  // The `out.size()` bytes from `offset` copied into `out`, in as few requests
  // as the source serves them in (a cache may hand out less than asked where
  // its buffer is smaller); false where they do not all lie in the file or a
  // read failed.
  bool CopyTo(std::uint64_t offset, std::span<unsigned char> out);
  // The bytes from `offset` as the source serves them in one request: up to
  // `count` of them, fewer where its buffer is smaller; empty once a read has
  // failed.
  std::span<const unsigned char> Peek(std::uint64_t offset, std::size_t count);

 private:
  ByteSource& source_;
  std::uint64_t length_;
  bool failed_ = false;
};

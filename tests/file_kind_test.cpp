// What a file that is not WAVE is, from its first bytes: a row for each kind,
// and rows where the bytes tell nothing.
#include <gtest/gtest.h>

#include <string>

#include "core/byte_source.h"
#include "core/file_kind.h"

namespace {

struct Row {
  const char* why;
  std::string bytes;
  // Given apart from the bytes so that a row can claim a longer file than it holds: the row of
  // 4096 zeros and RIFF stores 4100 bytes but claims 5000.
  std::uint64_t length;  // past bytes.size(), the file reads as zeros
  FileKind kind;
  // A row that leaves this out still checks it: the offset found must then be 0.
  std::uint64_t riffAt = 0;
};

// The count keeps NUL bytes, at which a plain conversion from a literal would stop: the MP4 row
// starts with one and would come out empty. It must not exceed the literal's own size.
std::string S(const char* text, std::size_t n) { return std::string(text, n); }

TEST(FileKind, EachKindFromItsFirstBytes) {
  // Each size byte carries seven bits, so 01 00 means 1 * 128 + 0, and RIFF after this tag is
  // expected at 10 + 128 = 138.
  const std::string id3 = S("ID3\x04\x00\x00\x00\x00\x01\x00", 10);  // a tag of 10 + 128 bytes
  const std::string id3Footer = S("ID3\x04\x00\x10\x00\x00\x00\x05", 10);  // 10 + 5, and a footer of 10
  // Literals are split after \x10 because a hex escape would also swallow the A or F that follows.
  // The rows of zeros bound the search: a byte at 4000 counts, one at 4096 does not.
  const Row rows[] = {
      {"Wave64", S("riff\x2E\x91\xCF\x11\xA5\xD6\x28\xDB\x04\xC1\x00\x00", 16) + "junk", 20, FileKind::Wave64},
      {"AIFF", S("FORM\0\0\0\x10" "AIFFCOMM", 16), 16, FileKind::Aiff},
      {"AIFF-C", S("FORM\0\0\0\x10" "AIFCFVER", 16), 16, FileKind::AiffC},
      {"CAF", S("caff\x00\x01\x00\x00", 8), 8, FileKind::Caf},
      {"FLAC", "fLaC\0\0\0\x22", 8, FileKind::Flac},
      {"Ogg", "OggS\0\x02", 6, FileKind::Ogg},
      {"WebM", "\x1A\x45\xDF\xA3\x9F", 5, FileKind::Matroska},
      {"MP4", S("\0\0\0\x18" "ftypmp42", 12), 12, FileKind::Mp4},
      {"QuickTime", S("\0\0\0\x08" "wide", 8), 8, FileKind::Mp4},
      {"MPEG-1 layer III frame", "\xFF\xFB\x90\x64", 4, FileKind::Mp3},
      {"an ID3v2 tag before MPEG audio", id3 + std::string(128, 'x') + "\xFF\xFB\x90\x64", 142, FileKind::Mp3},
      {"an ID3v2 tag before RIFF", id3 + std::string(128, 'x') + "RIFF\0\0\0\0WAVE", 150, FileKind::Id3Wave, 138},
      {"an ID3v2 tag with a footer before RIFF", id3Footer + std::string(15, 'x') + "RIFF", 39, FileKind::Id3Wave,
       25},
      {"an ID3v2 tag longer than the file", id3, 10, FileKind::Mp3},
      {"empty", "", 0, FileKind::Empty},
      {"4 KiB of zeros, then a header", std::string(4096, '\0') + "RIFF", 5000, FileKind::Zeros},
      {"a short file of zeros", std::string(7, '\0'), 7, FileKind::Zeros},
      {"zeros but for a byte", std::string(4000, '\0') + "x", 4001, FileKind::Unknown},
      {"text", "not a wave file at all\n", 23, FileKind::Unknown},
      {"a false frame sync: reserved layer", "\xFF\xF1\x50\x80", 4, FileKind::Unknown},
      {"a false frame sync: bad bitrate", "\xFF\xFB\xF0\x64", 4, FileKind::Unknown},
      {"FORM of another kind", S("FORM\0\0\0\x10" "8SVX", 12), 12, FileKind::Unknown},
      {"a broken ID3 size", S("ID3\x04\x00\x00\x00\x00\x80\x00", 10) + "RIFF", 14, FileKind::Unknown},
  };
  for (const Row& row : rows) {
    const auto* data = reinterpret_cast<const unsigned char*>(row.bytes.data());
    MemoryBytes bytes({data, row.bytes.size()}, row.length);
    const KindFound found = SniffKind(bytes, row.length);
    // EXPECT rather than ASSERT, so one wrong row does not hide those after it.
    EXPECT_EQ(found.kind, row.kind) << row.why;
    EXPECT_EQ(found.riffAt, row.riffAt) << row.why;
  }
}

}  // namespace

// What wavlen says of a file that is not WAVE, run as built: the kind its first
// bytes tell, in the text line and in JSON; wavlen_32bit's lines stay as they were.
#include <gtest/gtest.h>

#include <string>

#include "support.h"

namespace {

using support::ReadFile;
using support::RunOptions;
using support::TempDir;
using support::WriteFile;

std::string S(const char* text, std::size_t n) { return std::string(text, n); }

TEST(Kinds, ARefusedFileSaysWhatItIs) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string text;  // in "not a WAVE file (TEXT)", or empty for none
    std::string kind;
  };
  const Row rows[] = {
      {"w64.wav", S("riff\x2E\x91\xCF\x11\xA5\xD6\x28\xDB\x04\xC1\x00\x00", 16), "Wave64", "wave64"},
      {"aiff.wav", S("FORM\0\0\0\x04" "AIFF", 12), "AIFF", "aiff"},
      {"aifc.wav", S("FORM\0\0\0\x04" "AIFC", 12), "AIFF-C", "aiff"},
      {"caf.wav", S("caff\x00\x01\x00\x00", 8), "CAF", "caf"},
      {"flac.wav", "fLaC\x00", "FLAC", "flac"},
      {"ogg.wav", "OggS\x00", "Ogg", "ogg"},
      {"webm.wav", "\x1A\x45\xDF\xA3\x9F\x42", "Matroska or WebM", "matroska"},
      {"mp4.wav", S("\0\0\0\x18" "ftypisom", 12), "MP4 or QuickTime", "mp4"},
      {"mp3.wav", "\xFF\xFB\x90\x64" + std::string(100, 'x'), "MP3", "mp3"},
      {"id3.wav", S("ID3\x03\x00\x00\x00\x00\x00\x02", 10) + "xx" + S("RIFF\x24\0\0\0WAVE", 12),
       "a WAVE file behind an ID3v2 tag of 12 bytes", "id3v2-wave"},
      {"empty.wav", "", "empty", "empty"},
      {"zeros.wav", std::string(5000, '\0'), "all zeros", "zeros"},
      {"text.wav", "not a wave file at all\n", "", ""},
  };
  TempDir dir;
  for (const Row& row : rows) {
    WriteFile(dir / row.name, row.bytes);
    const auto opt = RunOptions::InDir(dir.path());
    const std::string message = row.text.empty() ? "not a WAVE file" : "not a WAVE file (" + row.text + ")";
    auto r = support::Tool({"--check", row.name}, opt);
    EXPECT_EQ(r.err, "wavlen: " + std::string(row.name) + ": " + message + "\n");
    EXPECT_EQ(r.status, 2);
    r = support::Tool({"--json", row.name}, opt);
    const std::string kind = row.kind.empty() ? "" : R"(,"kind":")" + row.kind + "\"";
    EXPECT_EQ(r.out, R"({"path":")" + std::string(row.name) + R"(","verdict":"not wave","writes":[],"message":")" +
                         message + "\"" + kind + "}\n");
    EXPECT_EQ(ReadFile(dir / row.name), row.bytes);
    // wavlen_32bit says of it what it always said.
    const auto old = support::RunProgram(WAVLEN_32BIT_BINARY, {row.name}, opt);
    EXPECT_EQ(old.out + old.err, support::NoData()) << row.name;
  }
}

}  // namespace

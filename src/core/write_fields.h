// The header fields a decision's writes cover, each named, with where it stands
// and the bytes it holds before and after: the one table of what a repair
// writes, for every report and record of a repair.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/header_decision.h"

// The names of the fields, as reports print them.
inline constexpr std::string_view kFormIdField = "form ID";              // bytes 0-3: "RIFF" made "RF64"
inline constexpr std::string_view kRiffSizeField = "RIFF size";          // bytes 4-7
inline constexpr std::string_view kDs64IdField = "ds64 ID";              // bytes 12-15: "JUNK" made "ds64"
inline constexpr std::string_view kDs64RiffSizeField = "ds64 RIFF size";  // bytes 20-27
inline constexpr std::string_view kDs64DataSizeField = "ds64 data size";  // bytes 28-35
inline constexpr std::string_view kDs64SampleCountField = "ds64 sample count";  // bytes 36-43
inline constexpr std::string_view kDs64TableLengthField = "ds64 table length";  // bytes 44-47
inline constexpr std::string_view kDataSizeField = "data size";          // the data chunk's size field

// How a field's bytes read.
enum class FieldKind {
  Id,      // four characters
  Size32,  // a 32-bit size in the file's byte order
  Size64,  // a 64-bit size, little-endian
};

// The longest field.
inline constexpr std::size_t kLongestField = 8;

// One field a write covers.
struct WrittenField {
  std::string_view name;
  FieldKind kind = FieldKind::Size32;
  std::uint64_t offset = 0;  // where the field stands in the file
  std::size_t length = 0;    // 4 or 8
  std::array<unsigned char, kLongestField> oldBytes{};  // what the file held there (zeros where not known)
  std::array<unsigned char, kLongestField> newBytes{};  // what the write puts there
  std::span<const unsigned char> Old() const { return std::span(oldBytes).first(length); }
  std::span<const unsigned char> New() const { return std::span(newBytes).first(length); }
};

// The most fields one decision's writes cover.
inline constexpr std::size_t kMostFields = 2 * kMostWrites;

struct WrittenFields {
  std::array<WrittenField, kMostFields> fields{};
  std::size_t count = 0;
  // Bytes written that no field of the table covers (none for any decision the
  // program makes; a guard for a write the table does not know).
  std::size_t unnamedBytes = 0;
  std::span<const WrittenField> Fields() const { return std::span(fields).first(count); }
};

// The fields `d`'s writes cover, in the order written, one entry per field.
// `before` holds, for each write in turn, the bytes it replaces (fewer than
// the writes, or shorter ones, where they are not known: those old bytes read
// as zeros).
WrittenFields FieldsOf(const Decision& d, std::span<const FieldWrite> before);

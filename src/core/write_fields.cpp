/*
 * Splits each write of a decision into the header fields it covers and pairs the new bytes with
 * those they replace. FieldsOf goes through a write from its start, asks FieldAt which field
 * begins at the current position, and moves on by that field's length. It works on bytes in memory
 * only and touches no file.
 */
#include "core/write_fields.h"

#include <algorithm>
#include <optional>

#include "core/riff_layout.h"

namespace {

// A field at a fixed offset of the header.
struct FixedField {
  std::string_view name;
  FieldKind kind;
  std::uint64_t offset;
  // At most kLongestField, since FieldsOf copies this many bytes into the fixed arrays of a
  // WrittenField.
  std::size_t length;
};

constexpr std::array<FixedField, 7> kFixedFields = {{
    {kFormIdField, FieldKind::Id, 0, 4},
    {kRiffSizeField, FieldKind::Size32, kRiffSizeAt, 4},
    {kDs64IdField, FieldKind::Id, kDs64At, 4},
    {kDs64RiffSizeField, FieldKind::Size64, kDs64RiffSizeAt, 8},
    {kDs64DataSizeField, FieldKind::Size64, kDs64DataSizeAt, 8},
    {kDs64SampleCountField, FieldKind::Size64, kDs64SampleCountAt, 8},
    {kDs64TableLengthField, FieldKind::Size32, kDs64SampleCountAt + 8, 4},
}};

// The field that begins at `pos` and ends by `end`. The data chunk's size
// field comes first: it is the one field whose place the file decides.
std::optional<FixedField> FieldAt(const Decision& d, std::uint64_t pos, std::uint64_t end) {
  // The caller keeps pos below end, so the unsigned end - pos cannot wrap.
  if (pos == d.h + 4 && end - pos >= 4) return FixedField{kDataSizeField, FieldKind::Size32, pos, 4};
  for (const FixedField& f : kFixedFields) {
    if (f.offset == pos && end - pos >= f.length) return f;
  }
  return std::nullopt;
}

}  // namespace

WrittenFields FieldsOf(const Decision& d, std::span<const FieldWrite> before) {
  WrittenFields out;
  for (std::size_t i = 0; i < d.writeCount; ++i) {
    const FieldWrite& w = d.writes[i];
    const std::span<const unsigned char> now = w.Bytes();
    const std::span<const unsigned char> old = i < before.size() ? before[i].Bytes() : now.first(0);
    const std::uint64_t end = w.offset + w.length;
    for (std::uint64_t pos = w.offset; pos < end;) {
      const std::optional<FixedField> f = FieldAt(d, pos, end);
      // Without a field there is no length to step by, so the rest of this write counts as
      // unnamed, even if a known field begins further on.
      if (!f || out.count == out.fields.size()) {
        out.unnamedBytes += static_cast<std::size_t>(end - pos);
        break;
      }
      WrittenField& field = out.fields[out.count++];
      field.name = f->name;
      field.kind = f->kind;
      field.offset = pos;
      field.length = f->length;
      const auto at = static_cast<std::size_t>(pos - w.offset);
      std::copy_n(now.begin() + static_cast<std::ptrdiff_t>(at), f->length, field.newBytes.begin());
      // Old bytes are taken whole or not at all: 6 known bytes of an 8-byte field leave oldBytes
      // all zeros.
      if (old.size() >= at + f->length) {
        std::copy_n(old.begin() + static_cast<std::ptrdiff_t>(at), f->length, field.oldBytes.begin());
      }
      // A write of 28 bytes at 20 would thus give fields at 20, 28, 36 and 44, and end at 48.
      pos += f->length;
    }
  }
  return out;
}

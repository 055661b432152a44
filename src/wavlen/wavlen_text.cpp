/*
 * Turns the outcome of checking one file into a report, renders a report as a line of text or
 * JSON, and cuts a list into names. Judge, or Refused for a name that was never checked, fills a
 * FileReport; for a repair it takes the field changes from ChangesOf. TextLine and JsonLine both
 * ask IsTrouble whether to give the message or the changes, so verdict and contents must agree.
 * NameStream stands apart: it keeps its buffer and read position between calls and hands out one
 * name per Next.
 */
#include "wavlen/wavlen_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/terminal_text.h"
#include "core/riff_layout.h"

namespace wavlen {

namespace {

// A field's old or new bytes as its report gives them.
std::uint64_t ValueOf(const WrittenField& f, std::span<const unsigned char> bytes, ByteOrder order) {
  // Only the 32-bit sizes depend on the byte order of the file. The span must hold at least 8
  // bytes here and 4 below.
  if (f.kind == FieldKind::Size64) return Size64(bytes.first<8>());
  return Size32(bytes.first<4>(), order);
}

std::array<char, 4> IdOf(std::span<const unsigned char> bytes) {
  std::array<char, 4> id{};
  std::transform(bytes.begin(), bytes.begin() + 4, id.begin(), [](unsigned char c) { return static_cast<char>(c); });
  return id;
}

void AppendHex(std::string& out, const char* prefix, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

}  // namespace

// The system's message for `error`, the same text strerror gives in the C locale.
std::string SystemMessage(int error) {
  // A null result means the number is not a known errno, so 9999 gives "Unknown error 9999".
  if (const char* text = ::strerrordesc_np(error)) return text;
  return "Unknown error " + std::to_string(error);
}

Changes ChangesOf(const Outcome& out) {
  Changes changes;
  changes.upgrade = out.decision.verdict == ::Verdict::Upgrade;
  const WrittenFields written = FieldsOf(out.decision, out.Before());
  for (const WrittenField& f : written.Fields()) {
    // The array has room for kMostFields entries; FieldsOf must not yield more.
    FieldChange& c = changes.fields[changes.count++];
    c.field = f.name;
    c.offset = f.offset;
    if (f.kind == FieldKind::Id) {
      c.id = true;
      c.oldId = IdOf(f.Old());
      c.newId = IdOf(f.New());
    } else {
      c.oldValue = ValueOf(f, f.Old(), out.order);
      c.newValue = ValueOf(f, f.New(), out.order);
    }
  }
  return changes;
}

std::string ChangesText(const Changes& changes) {
  std::string text = changes.upgrade ? "RF64 upgrade" : "";
  for (const FieldChange& f : changes.Fields()) {
    // The separator depends on what is already in the text, so the upgrade words and the first
    // field need no special case: "RF64 upgrade" is followed by ", ", while a plain repair starts
    // directly with its field.
    if (!text.empty()) text += ", ";
    text.append(f.field).append(" ");
    if (f.id) {
      // The ID arrays have no terminating NUL, hence the explicit length.
      text.append(f.oldId.data(), 4).append(" -> ").append(f.newId.data(), 4);
    } else {
      text.append(std::to_string(f.oldValue)).append(" -> ").append(std::to_string(f.newValue));
    }
  }
  return text;
}

std::string_view VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Correct:
      return "correct";
    case Verdict::Fixed:
      return "fixed";
    case Verdict::NeedsRepair:
      return "needs repair";
    case Verdict::NotWave:
      return "not wave";
    case Verdict::NoData:
      return "no data";
    case Verdict::Incomplete:
      return "incomplete";
    case Verdict::TooLarge:
      return "too large";
    case Verdict::Error:
      return "error";
  }
  // Reached only by a value outside the enumerators.
  return "error";
}

FileReport Judge(std::string path, const Outcome& out, bool check) {
  FileReport r;
  r.path = std::move(path);
  // Moves the report out, so its result must be returned at once and `r` not used again. The
  // explicit move is needed because `r` is captured by reference and would otherwise be copied.
  const auto trouble = [&](Verdict verdict, std::string message) {
    r.verdict = verdict;
    r.message = std::move(message);
    return std::move(r);
  };
  switch (out.result) {
    case Result::NotFound:
      // An error of 0 means that no system call failed, so the cause is put in words instead.
      return trouble(Verdict::Error, out.error ? SystemMessage(out.error) : "not a regular file");
    case Result::NoData:
      return out.wave ? trouble(Verdict::NoData, "no data chunk") : trouble(Verdict::NotWave, "not a WAVE file");
    case Result::Unreadable:
      return trouble(Verdict::Error, out.error ? SystemMessage(out.error) : "changed while being read");
    case Result::Incomplete:
      return trouble(Verdict::Incomplete, "header incomplete");
    case Result::TooLarge:
      return trouble(Verdict::TooLarge, "too large for a 32-bit header");
    case Result::Correct:
      r.verdict = Verdict::Correct;
      return r;
    case Result::Fixed:
      r.verdict = Verdict::Fixed;
      r.changes = ChangesOf(out);
      return r;
    case Result::Withheld:
      if (!check) return trouble(Verdict::Error, "not written: hard links are not protected");
      r.verdict = Verdict::NeedsRepair;
      r.changes = ChangesOf(out);
      return r;
    case Result::Unwritten:
      return trouble(Verdict::Error, SystemMessage(out.error ? out.error : EIO));
  }
  return trouble(Verdict::Error, SystemMessage(out.error ? out.error : EIO));
}

FileReport Refused(std::string path, Refusal why) {
  FileReport r;
  r.path = std::move(path);
  r.verdict = Verdict::Error;
  switch (why) {
    case Refusal::RootRules:
      r.message = "refused under the root rules";
      break;
    case Refusal::InvalidName:
      r.message = "invalid name";
      break;
    case Refusal::TooLong:
      // The same words Judge gives for an outcome that carries this errno.
      r.message = SystemMessage(ENAMETOOLONG);
      break;
    case Refusal::None:
      break;
  }
  return r;
}

std::string TextLine(const FileReport& report, std::string_view name) {
  std::string line;
  if (IsTrouble(report.verdict)) {
    line.append("wavlen: ").append(name).append(": ").append(report.message);
  } else {
    line.append(name).append(": ").append(VerdictName(report.verdict));
    // A correct file has no changes, so its line ends after the verdict. The name goes out as
    // given: making it fit for a terminal is up to the caller.
    if (report.verdict != Verdict::Correct) line.append(": ").append(ChangesText(report.changes));
  }
  line += '\n';
  return line;
}

std::string JsonString(std::string_view bytes) {
  std::string out = "\"";
  out.reserve(bytes.size() + 2);
  while (!bytes.empty()) {
    const auto c = static_cast<unsigned char>(bytes[0]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7F) {
        AppendHex(out, "\\u00", c);
      } else {
        out += static_cast<char>(c);
      }
      bytes.remove_prefix(1);
      continue;
    }
    const std::size_t n = WellFormedLength(bytes);
    if (n == 0) {
      AppendHex(out, "\\udc", c);  // U+DC80 to U+DCFF: surrogateescape's byte
      bytes.remove_prefix(1);
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(bytes[1]) <= 0x9F) {
      AppendHex(out, "\\u00", static_cast<unsigned char>(bytes[1]));  // a C1 control
      bytes.remove_prefix(2);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  out += '"';
  return out;
}

std::string JsonLine(const FileReport& report) {
  std::string line = "{\"path\":" + JsonString(report.path) + ",\"verdict\":\"";
  line.append(VerdictName(report.verdict)).append("\",\"writes\":[");
  const bool listed = !IsTrouble(report.verdict);
  bool firstField = true;
  // In trouble the loop runs over an empty span, so "writes" is still present as an empty array.
  for (const FieldChange& f : listed ? report.changes.Fields() : std::span<const FieldChange>{}) {
    if (!firstField) line += ',';
    firstField = false;
    line.append("{\"field\":\"").append(f.field).append("\",\"offset\":").append(std::to_string(f.offset));
    if (f.id) {
      // IDs come from the file and may hold any bytes, so they are escaped like a path.
      line.append(",\"old\":").append(JsonString({f.oldId.data(), 4}));
      line.append(",\"new\":").append(JsonString({f.newId.data(), 4}));
    } else {
      line.append(",\"old\":").append(std::to_string(f.oldValue)).append(",\"new\":").append(std::to_string(f.newValue));
    }
    line += '}';
  }
  line += ']';
  // The key is left out, not set to false, when there is no upgrade.
  if (listed && report.changes.upgrade) line.append(",\"upgrade\":true");
  if (IsTrouble(report.verdict)) line.append(",\"message\":").append(JsonString(report.message));
  line.append("}\n");
  return line;
}

NameStream::NameStream(Reader read, bool nulEnds, std::size_t maxBytes)
    : read_(std::move(read)), end_(nulEnds ? '\0' : '\n'), maxBytes_(maxBytes), buf_(65536) {}

NameStream::Got NameStream::Next(Name& name) {
  name.text.clear();
  name.hasNul = false;
  name.tooLong = false;
  // The tooLong test keeps a line that was cut down to a carriage return from passing as blank.
  const auto blank = [&] { return name.text.empty() || (end_ == '\n' && name.text == "\r" && !name.tooLong); };
  for (;;) {
    if (at_ == have_) {
      if (ended_) break;
      const long long n = read_(buf_.data(), buf_.size());
      // What was gathered of the name so far is lost, since the next call clears it. The stream is
      // not marked as ended, so that call would read again.
      if (n < 0) return Got::Failed;
      if (n == 0) {
        ended_ = true;
        break;
      }
      at_ = 0;
      have_ = static_cast<std::size_t>(n);
    }
    const char* start = buf_.data() + at_;
    const std::size_t len = have_ - at_;
    const auto* cut = static_cast<const char*>(std::memchr(start, end_, len));
    const std::size_t take = cut ? static_cast<std::size_t>(cut - start) : len;
    // Past maxBytes a name is only skipped: memory stays bounded however long it runs.
    const std::size_t room = maxBytes_ - std::min(name.text.size(), maxBytes_);
    if (take > room) name.tooLong = true;
    name.text.append(start, std::min(take, room));
    // Searches the skipped bytes too, so a NUL past maxBytes still marks the name.
    if (end_ == '\n' && std::memchr(start, '\0', take)) name.hasNul = true;
    at_ += take;
    // The buffer ran out inside the name; the next pass refills it and appends the rest.
    if (!cut) continue;
    ++at_;  // past the end of the name
    if (blank() && !name.hasNul) {
      name.text.clear();
      continue;
    }
    break;
  }
  // The last name needs no end mark: "a.wav" at the end of the input is returned as a name, and
  // the following call gives End.
  if (blank() && !name.hasNul) return Got::End;
  name.first = !seenFirst_;
  seenFirst_ = true;
  return Got::Name;
}

}  // namespace wavlen

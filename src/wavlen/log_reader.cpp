/*
 * Parses one change-log line with a small recursive-descent JSON parser into a tree of Values,
 * then copies the fields out of that tree into a LoggedEntry. The entire line is parsed before a
 * field is looked up, so a syntax fault near the end is reported ahead of a missing field near the
 * start. Member lookups check the kind as they fetch, and the hex of each write becomes bytes
 * last. The entry is filled as the checks go, so after a fault it can hold part of the line.
 */
#include "wavlen/log_reader.h"

#include <utility>

namespace wavlen {

namespace {

// A JSON value, as far as a log line needs one: numbers are whole and not
// negative where they are read (others are kept as text, and so not numbers).
struct Value {
  // Null is the starting kind, which is why ParseValue sets none for the word null.
  enum Kind { Null, Bool, Number, Text, Array, Object } kind = Null;
  std::uint64_t number = 0;
  // Set only for digits without a minus sign, fraction or exponent that fit in 64 bits; `number`
  // means nothing without it.
  bool isWhole = false;
  std::string text;
  std::vector<Value> items;
  // An object's members: their names, and their values in the same order.
  std::vector<std::string> keys;
  std::vector<Value> values;
  // Where a name occurs twice the first one wins. The pointer leads into `values` and holds only
  // while the object is unchanged.
  const Value* Member(std::string_view name) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == name) return &values[i];
    }
    return nullptr;
  }
};

// The outermost value is at depth 0 and one at depth 9 is refused, which bounds the recursion on
// hostile nesting. A log entry needs 3: object, writes, write, field.
constexpr int kDeepest = 8;

// One pass over the text: `at_` only moves forward and is not put back after a failure, so a
// Parser serves one Parse. It keeps a view, so the text must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}
  bool Parse(Value& v) {
    if (!ParseValue(v, 0)) return false;
    // Only white space may follow the value: `{} x` is refused.
    Space();
    return at_ == s_.size();
  }

 private:
  void Space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\r' || s_[at_] == '\n')) ++at_;
  }
  // White space is consumed even where `c` is not found, but the other character stays, so a
  // caller can try ',' and then the closing bracket.
  bool Take(char c) {
    Space();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Skips no white space, which Escape relies on: the second half of a surrogate pair must follow
  // at once. A cut-off word compares unequal.
  bool Word(std::string_view w) {
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  bool ParseValue(Value& v, int depth) {
    Space();
    if (at_ >= s_.size() || depth > kDeepest) return false;
    const char c = s_[at_];
    if (c == '{') return ParseObject(v, depth);
    if (c == '[') return ParseArray(v, depth);
    if (c == '"') {
      v.kind = Value::Text;
      return ParseString(v.text);
    }
    if (c == 't' || c == 'f') {
      v.kind = Value::Bool;
      // Only the kind is kept, not which of the two words it was.
      return Word(c == 't' ? "true" : "false");
    }
    if (c == 'n') return Word("null");
    return ParseNumber(v);
  }
  bool ParseObject(Value& v, int depth) {
    v.kind = Value::Object;
    ++at_;
    // The empty object is taken here, so the loop can demand a key after each comma and `{"a":1,}`
    // fails.
    if (Take('}')) return true;
    do {
      Space();
      std::string key;
      if (at_ >= s_.size() || s_[at_] != '"' || !ParseString(key) || !Take(':')) return false;
      v.keys.push_back(std::move(key));
      v.values.emplace_back();
      // Parsed in place: the recursion grows only the new value's own vectors, so the reference to
      // it stays good.
      if (!ParseValue(v.values.back(), depth + 1)) return false;
    } while (Take(','));
    return Take('}');
  }
  bool ParseArray(Value& v, int depth) {
    v.kind = Value::Array;
    ++at_;
    if (Take(']')) return true;
    do {
      v.items.emplace_back();
      if (!ParseValue(v.items.back(), depth + 1)) return false;
    } while (Take(','));
    return Take(']');
  }
  bool ParseNumber(Value& v) {
    v.kind = Value::Number;
    const std::size_t start = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    const std::size_t digits = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    if (at_ == digits) return false;
    v.isWhole = s_[start] != '-';
    for (std::size_t i = digits; i < at_ && v.isWhole; ++i) {
      const auto d = static_cast<std::uint64_t>(s_[i] - '0');
      // Tests for overflow before the step. With 1844674407370955161 read so far, a 5 gives
      // exactly UINT64_MAX and passes; a 6 lowers the bound to 1844674407370955160 and clears
      // isWhole, which ends the loop.
      if (v.number > (UINT64_MAX - d) / 10) v.isWhole = false;
      v.number = v.number * 10 + d;
    }
    if (at_ < s_.size() && s_[at_] == '.') {
      // A fraction or exponent is stepped over and its value dropped: 1.0 is still JSON, but
      // NumberOf refuses it.
      v.isWhole = false;
      ++at_;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      v.isWhole = false;
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    }
    return true;
  }
  bool Hex4(unsigned& u) {
    if (at_ + 4 > s_.size()) return false;
    u = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[at_++];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      u = u * 16 + static_cast<unsigned>(d);
    }
    return true;
  }
  // For example U+20AC takes the three-byte branch and gives E2 82 AC.
  static void PutUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // \udc80 to \udcff alone stand for the byte 0x80 to 0xff, as the log writes
  // a byte that is not part of valid UTF-8.
  bool Escape(std::string& out) {
    if (at_ >= s_.size()) return false;
    const char c = s_[at_++];
    static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
    // The two strings pair by position: 'n' is at 5 in kFrom, and the line feed at 5 in kTo.
    if (const std::size_t i = kFrom.find(c); c != 'u' && i != std::string_view::npos) {
      out += kTo[i];
      return true;
    }
    unsigned u = 0;
    if (c != 'u' || !Hex4(u)) return false;
    if (u >= 0xDC80 && u <= 0xDCFF) {
      out += static_cast<char>(u & 0xFF);
    } else if (u >= 0xD800 && u <= 0xDBFF) {
      unsigned low = 0;
      if (!Word("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      PutUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    } else {
      PutUtf8(out, u);
    }
    return true;
  }
  bool ParseString(std::string& out) {
    ++at_;  // the opening quote
    while (at_ < s_.size()) {
      const char c = s_[at_++];
      if (c == '"') return true;
      // The cast matters where char is signed: bytes from 0x80 up would be negative and be refused
      // as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
      } else if (!Escape(out)) {
        return false;
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

bool TextOf(const Value& object, std::string_view name, std::string& out) {
  const Value* v = object.Member(name);
  if (!v || v->kind != Value::Text) return false;
  out = v->text;
  return true;
}

bool NumberOf(const Value& object, std::string_view name, std::uint64_t& out) {
  const Value* v = object.Member(name);
  if (!v || v->kind != Value::Number || !v->isWhole) return false;
  out = v->number;
  return true;
}

bool BytesOf(std::string_view hex, std::uint64_t length, std::vector<unsigned char>& out) {
  // The exact size keeps `hex[i + 1]` in range below. Bytes are appended, so `out` must come in
  // empty.
  if (hex.size() != 2 * length) return false;
  const auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

LineFault ReadWrite(const Value& v, LoggedWrite& w) {
  std::string oldHex, newHex;
  if (v.kind != Value::Object || !TextOf(v, "field", w.field) || !NumberOf(v, "offset", w.offset) ||
      !NumberOf(v, "length", w.length) || !TextOf(v, "old", oldHex) || !TextOf(v, "new", newHex)) {
    return LineFault::NotAnEntry;
  }
  // The bound of 64 is tested first, so doubling the length in BytesOf cannot wrap.
  if (w.length > 64 || !BytesOf(oldHex, w.length, w.oldBytes) || !BytesOf(newHex, w.length, w.newBytes)) {
    return LineFault::BytesDoNotFit;
  }
  return LineFault::None;
}

}  // namespace

LineFault ReadLogLine(std::string_view line, LoggedEntry& entry) {
  // Clears what an entry used for an earlier line still holds.
  entry = LoggedEntry{};
  Value v;
  if (!Parser(line).Parse(v) || v.kind != Value::Object) return LineFault::NotJson;
  if (!TextOf(v, "event", entry.event)) return LineFault::NotAnEntry;
  // The other fields stay at their defaults.
  if (entry.event == "outcome") return LineFault::None;
  if (entry.event != "repair" && entry.event != "undo") return LineFault::NotAnEntry;
  const Value* writes = v.Member("writes");
  if (!TextOf(v, "path", entry.path) || !TextOf(v, "realpath", entry.realpath) ||
      !NumberOf(v, "device", entry.device) || !NumberOf(v, "inode", entry.inode) ||
      !NumberOf(v, "size", entry.size) || !writes || writes->kind != Value::Array) {
    return LineFault::NotAnEntry;
  }
  for (const Value& item : writes->items) {
    // Added before it is read, so on a fault the last write may be partly filled. An empty array
    // is accepted.
    entry.writes.emplace_back();
    if (const LineFault fault = ReadWrite(item, entry.writes.back()); fault != LineFault::None) return fault;
  }
  return LineFault::None;
}

}  // namespace wavlen

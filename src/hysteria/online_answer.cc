// The answer of GET /online read in one pass, straight into the flat map: no
// document tree is built. It takes exactly the bodies a general JSON reader
// takes and reads them the same way (see traffic_stats.h): a UTF-8 byte
// order mark at the start is skipped, a NUL byte after the document ends the
// input, a key given twice keeps its last value,
// and a value that is no integer fails the answer unless a later value of
// the same key replaces it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "hysteria/traffic_stats.h"

namespace kelto {
namespace {

// The largest device count an online answer is taken to report.
constexpr int64_t kMaxOnlineCount = int64_t{1} << 31;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsPrintable(char c) { return c > ' ' && c < 0x7F; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// Bytes that end a plain run of a string: the quote, the backslash, control
// bytes, and bytes of multi-byte UTF-8 sequences (which are checked).
constexpr auto kSpecialInString = [] {
  std::array<bool, 256> special{};
  for (int b = 0; b < 256; ++b) special[b] = b == '"' || b == '\\' || b < 0x20 || b >= 0x80;
  return special;
}();

// Whether one of the eight bytes in `chunk` is special in a string (as
// above), each test asking whether any byte matches at once: a byte's borrow
// reaches the bytes above it only from a byte that matches itself.
constexpr bool AnySpecialByte(uint64_t chunk) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  const auto any_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const uint64_t quote = any_zero(chunk ^ (kOnes * '"'));
  const uint64_t backslash = any_zero(chunk ^ (kOnes * '\\'));
  const uint64_t control = (chunk - kOnes * 0x20) & ~chunk & kHighs;
  return (quote | backslash | control | (chunk & kHighs)) != 0;
}

// What a value turned out to be, as far as a count goes.
enum class ValueKind { kCount, kNotACount };

class OnlineAnswerReader {
 public:
  explicit OnlineAnswerReader(std::string_view body) : in_(body) {}

  std::expected<Hysteria2OnlineMap, std::string> Read() {
    if (in_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    SkipSpace();
    Hysteria2OnlineMap::Builder online;
    // The ids, unescaped, take no more text than the body.
    online.Reserve(0, in_.size());
    if (in_.substr(pos_).starts_with("null")) {
      pos_ += 4;
    } else if (Peek() == '{') {
      if (!ReadObject(online)) return std::unexpected(error_);
    } else {
      // Any other document is either malformed or no map; both fail.
      if (!SkipValue()) return std::unexpected(error_);
      return std::unexpected(std::string("cannot decode the answer into a map"));
    }
    SkipSpace();
    // A NUL byte ends the input as the end itself does, as for the general
    // reader (which reads from C strings as well).
    if (pos_ != in_.size() && in_[pos_] != '\0') return Fail("unexpected bytes after the answer");
    if (!not_counts_.empty()) {
      const auto& [id, what] = *not_counts_.begin();
      return std::unexpected(fmt::format("cannot decode {} of \"{}\" into a 64-bit integer", what, id));
    }
    return std::move(online).Finish();
  }

 private:
  char Peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  bool AtEnd() const { return pos_ >= in_.size(); }

  // Answers are mostly written without blanks: one look at the next byte
  // is the common case.
  [[gnu::always_inline]] void SkipSpace() {
    if (pos_ < in_.size() && static_cast<unsigned char>(in_[pos_]) <= ' ') SkipBlanks();
  }
  void SkipBlanks() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }

  std::unexpected<std::string> Fail(std::string_view what) {
    return std::unexpected(fmt::format("{} at byte {}", what, pos_));
  }
  bool Error(std::string_view what) {
    error_ = fmt::format("{} at byte {}", what, pos_);
    return false;
  }

  [[gnu::always_inline]] bool Expect(char c) {
    if (Peek() != c) return Error(fmt::format("expected '{}'", c));
    ++pos_;
    return true;
  }

  bool ReadObject(Hysteria2OnlineMap::Builder& online) {
    ++pos_;  // '{'
    SkipSpace();
    if (Peek() == '}') {
      ++pos_;
      return true;
    }
    std::string scratch;
    std::string_view key;
    while (true) {
      SkipSpace();
      if (Peek() != '"') return Error("expected a key");
      if (!ReadKey(key, scratch)) return false;
      SkipSpace();
      if (!Expect(':')) return false;
      SkipSpace();
      int64_t count = 0;
      std::string_view what;
      if (!ReadCount(count, what)) return false;
      if (what.empty()) {
        if (!not_counts_.empty()) not_counts_.erase(std::string(key));
        // A count is summed and compared with device limits: one below zero
        // would admit beyond a limit, and 64-bit ones could overflow a sum.
        online.Add(key, std::clamp<int64_t>(count, 0, kMaxOnlineCount));
      } else {
        not_counts_.insert_or_assign(std::string(key), std::string(what));
      }
      SkipSpace();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      return Expect('}');
    }
  }

  // One member's value: a count (`what` left empty; null counts 0), or any
  // other well-formed value (`what` names its kind).
  bool ReadCount(int64_t& count, std::string_view& what) {
    const char c = Peek();
    if (c == '-' || IsDigit(c)) {
      bool integer = false;
      if (!ReadNumber(count, integer)) return false;
      if (!integer) what = "number";
      return true;
    }
    if (in_.substr(pos_).starts_with("null")) {
      pos_ += 4;
      count = 0;
      return true;
    }
    if (c == '"') {
      what = "string";
    } else if (c == '{') {
      what = "object";
    } else if (c == '[') {
      what = "array";
    } else {
      what = "boolean";
    }
    return SkipValue();
  }

  // A JSON number; `integer` when it has neither fraction nor exponent and
  // fits 64 signed bits (then in `value`).
  bool ReadNumber(int64_t& value, bool& integer) {
    const bool negative = Peek() == '-';
    if (negative) ++pos_;
    if (!IsDigit(Peek())) return Error("malformed number");
    bool fits = true;
    uint64_t magnitude = 0;
    if (Peek() == '0') {
      ++pos_;
    } else {
      // Eighteen digits cannot pass 64 bits; only more need the check.
      for (int digits = 0; digits < 18 && IsDigit(Peek()); ++digits, ++pos_) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(in_[pos_] - '0');
      }
      while (IsDigit(Peek())) {
        const uint64_t digit = static_cast<uint64_t>(in_[pos_] - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) fits = false;
        if (fits) magnitude = magnitude * 10 + digit;
        ++pos_;
      }
    }
    bool whole = true;
    if (Peek() == '.') {
      whole = false;
      ++pos_;
      if (!IsDigit(Peek())) return Error("malformed number");
      while (IsDigit(Peek())) ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      whole = false;
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!IsDigit(Peek())) return Error("malformed number");
      while (IsDigit(Peek())) ++pos_;
    }
    const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
    integer = whole && fits && magnitude <= limit;
    if (integer) {
      value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    }
    return true;
  }

  // A key: a view of the body itself when it has no escape and is plain
  // ASCII (every id the panel writes), else unescaped into `scratch`.
  bool ReadKey(std::string_view& key, std::string& scratch) {
    const size_t start = pos_ + 1;
    size_t end = start;
    // Eight bytes at a time while none of them is special, then byte by byte.
    while (in_.size() - end >= 8) {
      uint64_t chunk;
      std::memcpy(&chunk, in_.data() + end, 8);
      if (AnySpecialByte(chunk)) break;
      end += 8;
    }
    while (end < in_.size() && !kSpecialInString[static_cast<unsigned char>(in_[end])]) ++end;
    if (end < in_.size() && in_[end] == '"') {
      key = in_.substr(start, end - start);
      pos_ = end + 1;
      return true;
    }
    if (!ReadString(scratch)) return false;
    key = scratch;
    return true;
  }

  // A string into `out` (unescaped, checked to be UTF-8 as JSON demands).
  bool ReadString(std::string& out) {
    out.clear();
    ++pos_;  // '"'
    while (true) {
      // The run up to the next quote, backslash or control byte is copied
      // as it stands once its UTF-8 is checked.
      const size_t run = pos_;
      while (pos_ < in_.size()) {
        const auto b = static_cast<unsigned char>(in_[pos_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        if (b < 0x80) {
          ++pos_;
          continue;
        }
        if (!SkipUtf8Sequence()) return false;
      }
      out.append(in_.substr(run, pos_ - run));
      if (AtEnd()) return Error("unterminated string");
      const char c = in_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return Error("control character in a string");
      ++pos_;
      if (!ReadEscape(out)) return false;
    }
  }

  bool ReadEscape(std::string& out) {
    if (AtEnd()) return Error("unterminated string");
    const char c = in_[pos_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return Error("invalid escape");
    }
    uint32_t unit = 0;
    if (!ReadHex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return Error("lone low surrogate");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (!in_.substr(pos_).starts_with("\\u")) return Error("lone high surrogate");
      pos_ += 2;
      uint32_t low = 0;
      if (!ReadHex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return Error("lone high surrogate");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(out, unit);
    return true;
  }

  bool ReadHex4(uint32_t& unit) {
    if (in_.size() - pos_ < 4) return Error("short \\u escape");
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = HexValue(in_[pos_ + i]);
      if (digit < 0) return Error("malformed \\u escape");
      unit = unit * 16 + static_cast<uint32_t>(digit);
    }
    pos_ += 4;
    return true;
  }

  // One well-formed UTF-8 sequence of two to four bytes (no overlong form,
  // no surrogate, nothing past U+10FFFF).
  bool SkipUtf8Sequence() {
    const auto lead = static_cast<unsigned char>(in_[pos_]);
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return Error("invalid UTF-8");
    }
    if (in_.size() - pos_ < static_cast<size_t>(length)) return Error("invalid UTF-8");
    for (int i = 1; i < length; ++i) {
      const auto b = static_cast<unsigned char>(in_[pos_ + i]);
      const unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
      if (b < lo || b > hi) return Error("invalid UTF-8");
    }
    pos_ += static_cast<size_t>(length);
    return true;
  }

  // Any well-formed JSON value, checked and passed over, however deeply
  // nested (without recursion).
  bool SkipValue() {
    std::vector<char> open;  // '{' or '[' of each enclosing container
    std::string scratch;
    while (true) {
      SkipSpace();
      const char c = Peek();
      if (c == '{' || c == '[') {
        ++pos_;
        SkipSpace();
        const char close = c == '{' ? '}' : ']';
        if (Peek() == close) {
          ++pos_;
        } else {
          open.push_back(c);
          if (c == '{') {
            if (Peek() != '"') return Error("expected a key");
            if (!ReadString(scratch)) return false;
            SkipSpace();
            if (!Expect(':')) return false;
          }
          continue;
        }
      } else if (c == '"') {
        if (!ReadString(scratch)) return false;
      } else if (c == '-' || IsDigit(c)) {
        int64_t ignored = 0;
        bool integer = false;
        if (!ReadNumber(ignored, integer)) return false;
      } else if (!SkipWord("true") && !SkipWord("false") && !SkipWord("null")) {
        if (AtEnd()) return Error("unexpected end of the answer");
        return Error(IsPrintable(c) ? fmt::format("unexpected byte '{}'", c)
                                    : fmt::format("unexpected byte 0x{:02x}", static_cast<unsigned char>(c)));
      }
      // After a value: close what ends here, or go on to the next member.
      while (true) {
        if (open.empty()) return true;
        SkipSpace();
        const char container = open.back();
        if (Peek() == ',') {
          ++pos_;
          if (container == '{') {
            SkipSpace();
            if (Peek() != '"') return Error("expected a key");
            if (!ReadString(scratch)) return false;
            SkipSpace();
            if (!Expect(':')) return false;
          }
          break;
        }
        if (!Expect(container == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  bool SkipWord(std::string_view word) {
    if (!in_.substr(pos_).starts_with(word)) return false;
    pos_ += word.size();
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string error_;
  // Keys whose latest value is no count, with its kind: the answer fails
  // unless a later value of the same key is a count.
  std::map<std::string, std::string> not_counts_;
};

}  // namespace

std::expected<Hysteria2OnlineMap, std::string> DecodeOnlineAnswer(std::string_view body) {
  return OnlineAnswerReader(body).Read();
}

}  // namespace kelto

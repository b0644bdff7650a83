/*
 * Byte-level UTF-8 and ASCII text helpers. A private decoder, DecodeOne, reads one code point at a
 * time and returns 0 for any ill-formed sequence. Trimming, validation, decoding, counting and
 * quoting all walk the text through it, and each reacts to a 0 in its own way: stop, reject,
 * substitute U+FFFD or escape the byte. The case helpers fold only ASCII letters, and the
 * timestamp helpers turn Unix milliseconds into local calendar text through localtime_r and
 * strftime.
 */
#include "util/strings.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace kelto {
namespace {

// Decodes one code point at `pos`; returns its length in bytes, or 0 when the
// bytes there are not well-formed UTF-8.
size_t DecodeOne(std::string_view text, size_t pos, char32_t* out) {
  // Reading through unsigned char makes bytes at or above 0x80 compare as 128 to 255 instead of as
  // negative values.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    *out = lead;
    return 1;
  }
  size_t length;
  char32_t cp;
  char32_t min;
  // The lead byte fixes the sequence length and its own payload bits. The bytes 0xC0, 0xC1 and
  // 0xF5 to 0xFF are never leads, and a lone continuation byte (0x80 to 0xBF) also falls to the
  // final else.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed, so nothing past the end is
  // read.
  if (pos + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (next & 0x3F);
  }
  // Rejects overlong forms, whose value is below the minimum for their length (E0 80 80 decodes to
  // 0). It also rejects values above U+10FFFF, which F4 leads can reach, and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return length;
}

bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range U+2000 to U+200A covers the remaining space separators. Zero-width characters
      // such as U+200B fall outside it and are kept.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    size_t length = DecodeOne(text, begin, &cp);
    // A malformed byte stops trimming at the front just as a non-space does, so it stays in the
    // result.
    if (length == 0 || !IsUnicodeSpace(cp)) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    // Walks back over at most three continuation bytes, and never below begin, because a code
    // point is at most four bytes long.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    char32_t cp;
    size_t length = DecodeOne(text, start, &cp);
    // Trimming stops unless a well-formed space ends exactly at end, so a stray continuation byte
    // stays in place. For example, "a" followed by C2 A0 steps back from A0 to C2, decodes U+00A0
    // of length 2 and trims to "a".
    if (length == 0 || start + length != end || !IsUnicodeSpace(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> SplitString(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      // The text after the last separator is always the final part, even when empty. So n
      // separators give n+1 parts: ",a," gives "", "a", "".
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined.append(separator);
    joined.append(parts[i]);
  }
  return joined;
}

std::string ToLowerAscii(std::string_view text) {
  std::string lower(text);
  // Uses the char overload from the header, not the locale-dependent tolower.
  for (char& c : lower) c = ToLowerAscii(c);
  return lower;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Texts of different byte lengths are never equal, so only ASCII letters can differ between
  // texts that compare equal.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ToLowerAscii(x) == ToLowerAscii(y);
         });
}

bool LessIgnoreCase(std::string_view a, std::string_view b) {
  // A prefix sorts before the longer text, so "ab" comes before "AbC".
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return ToLowerAscii(x) < ToLowerAscii(y);
  });
}

std::optional<int64_t> ParseInt64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t offset = 0;
  // from_chars takes a minus sign but not a plus sign.
  if (text[0] == '+') {
    offset = 1;
    // Rejects "+" alone and "+-5". After the plus is skipped, from_chars would otherwise read "-5"
    // as a negative number.
    if (text.size() == 1 || text[1] == '-') return std::nullopt;
  }
  int64_t value = 0;
  const char* first = text.data() + offset;
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value, 10);
  // Both an overflow (result_out_of_range) and trailing bytes such as "12a" or "1 " give nullopt.
  // from_chars skips no blanks, so leading blanks fail too.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

bool IsValidUtf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    size_t length = DecodeOne(text, pos, &cp);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::vector<char32_t> DecodeUtf8(std::string_view text) {
  std::vector<char32_t> points;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    size_t length = DecodeOne(text, pos, &cp);
    if (length == 0) {
      // Malformed input decodes one byte at a time to U+FFFD.
      points.push_back(0xFFFD);
      // Skipping a single byte lets the next byte start a fresh sequence, so E2 82 'A' gives
      // U+FFFD, U+FFFD, 'A'.
      ++pos;
      continue;
    }
    points.push_back(cp);
    pos += length;
  }
  return points;
}

// Each malformed byte counts as one code point, because the count follows DecodeUtf8's replacement
// rule.
size_t CountCodePoints(std::string_view text) { return DecodeUtf8(text).size(); }

std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    size_t length = DecodeOne(text, pos, &cp);
    if (length == 0) {
      // An ill-formed byte is written as a hex escape of that byte alone (0xFF becomes \xff), and
      // decoding resumes at the next byte.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          // Copies the original bytes, so any other code point keeps its UTF-8 form.
          out.append(text.substr(pos, length));
        }
    }
    pos += length;
  }
  out += '"';
  return out;
}

std::string LocalTimestamp() { return LocalTimestampAtMillis(NowUnixMillis()); }

std::string LocalTimestampAtMillis(int64_t unix_millis) {
  // Floor division: -1 ms is the last second of 1969, not the epoch itself.
  int64_t seconds = unix_millis / 1000;
  if (unix_millis % 1000 < 0) --seconds;
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm local{};
  // An instant that localtime_r cannot convert yields an empty string instead of a partial date.
  if (localtime_r(&when, &local) == nullptr) return "";
  char buffer[64];
  // strftime returns 0 when the result does not fit in the 64-byte buffer, and an empty string is
  // returned then.
  if (std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local) == 0) return "";
  return buffer;
}

int64_t NowUnixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace kelto

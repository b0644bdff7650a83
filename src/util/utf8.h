// File: util/utf8.h
//
// Step-by-step reading of UTF-8 text that may be malformed, for writers that
// must replace bad bytes instead of refusing the text.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelto {

// Length of the well-formed UTF-8 sequence that starts at `pos` (no
// overlongs, no surrogates, at most U+10FFFF), with its code point in
// `*code_point`; 0 when the byte at `pos` does not start one.
// REQUIRES: pos < text.size().
inline size_t DecodeUtf8Sequence(std::string_view text, size_t pos, char32_t* code_point) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  size_t length;
  char32_t cp;
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code_point = cp;
  return length;
}

// Code points of `text`, each byte that starts no well-formed sequence
// counted as one (as it would be once replaced by U+FFFD).
inline size_t CountCodePointsReplacingBadBytes(std::string_view text) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t ignored;
    size_t length = DecodeUtf8Sequence(text, pos, &ignored);
    pos += length == 0 ? 1 : length;
    ++count;
  }
  return count;
}

}  // namespace kelto

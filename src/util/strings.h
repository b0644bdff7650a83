// File: util/strings.h
//
// Small text helpers shared by every layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto {

// Removes leading and trailing white space (Unicode White_Space in UTF-8
// text, as a trim that callers expect of user input: blanks, tabs, line
// breaks, no-break space and the other space separators).
std::string TrimSpace(std::string_view text);

// Splits at every `separator`; an empty text gives one empty part.
std::vector<std::string> SplitString(std::string_view text, char separator);

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view separator);

// Case folding of the ASCII letters only: every other byte, UTF-8 among them,
// stays as it is, whatever the process's locale.
constexpr char ToLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ToLowerAscii(std::string_view text);

// Equality and ordering of two texts without regard to the case of ASCII
// letters (header names, file extensions, keywords).
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool LessIgnoreCase(std::string_view a, std::string_view b);

// Base-10 signed 64-bit integer, the whole text, optional leading sign; no
// blanks. nullopt on anything else or on overflow.
std::optional<int64_t> ParseInt64(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, at most
// U+10FFFF).
bool IsValidUtf8(std::string_view text);

// Decodes well-formed UTF-8 into code points. REQUIRES: IsValidUtf8(text).
std::vector<char32_t> DecodeUtf8(std::string_view text);

// Number of code points of well-formed UTF-8 text.
size_t CountCodePoints(std::string_view text);

// The text quoted as with a %q verb: double quotes, backslash escapes for
// quotes, backslashes and control characters, UTF-8 kept as is.
std::string Quote(std::string_view text);

// The local date and time "2026-03-05 17:04:09".
std::string LocalTimestamp();

// The same layout for the instant `unix_millis` milliseconds after the Unix
// epoch (earlier instants are negative; the milliseconds are dropped, rounding
// towards the past). Empty when the instant lies beyond what the system's
// calendar functions can represent.
std::string LocalTimestampAtMillis(int64_t unix_millis);

// Milliseconds since the Unix epoch.
int64_t NowUnixMillis();

}  // namespace kelto

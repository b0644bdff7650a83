// File: util/read_lines.h
//
// Text files read whole or line by line, and the newest lines of a file for
// log views.
//
//   Result<LinesFromBottom> tail = ReadLinesFromBottom(LogPath(), 100);
//   // tail->lines[0] is the file's last line; tail->total counts them all.
//
// Thread-safe: each call opens the file on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kelto {

// The longest line the readers accept, line feed and carriage return not
// counted.
inline constexpr size_t kMaxLineBytes = 65536;

struct LinesFromBottom {
  std::vector<std::string> lines;  // newest first, at most the count asked for
  size_t total = 0;                // every line of the file, empty ones included
};

// Reads the file at `path` whole. A line ends at a line feed; a carriage
// return just before it is dropped; the last line may lack the line feed
// (an empty file has no line). Returns up to `count` lines, the last line of
// the file first (none when `count` <= 0), and the number of lines. Errors:
// the file cannot be opened or read, or a line is longer than kMaxLineBytes.
// The file is read whole, so it must be of a size that fits in memory (the
// rotated application log stays at 1 MiB).
Result<LinesFromBottom> ReadLinesFromBottom(const std::string& path, int64_t count);

// The whole content of the file at `path`. Errors: it cannot be opened or
// read (the message names the path and the system's reason).
Result<std::string> ReadWholeFile(const std::string& path);

// Splits `text` into lines as ReadLinesFromBottom does and calls `visit` for
// each, in order. Errors: a line longer than kMaxLineBytes (nothing is
// visited after it).
template <typename Visit>
Status ForEachLine(std::string_view text, Visit&& visit);

}  // namespace kelto

// Implementation details below.
namespace kelto {

inline Error LineTooLongError(size_t line_number) {
  return Error("line " + std::to_string(line_number) + " is longer than " +
               std::to_string(kMaxLineBytes) + " bytes");
}

template <typename Visit>
Status ForEachLine(std::string_view text, Visit&& visit) {
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineBytes) return Fail(LineTooLongError(number));
    visit(line);
  }
  return Ok();
}

}  // namespace kelto

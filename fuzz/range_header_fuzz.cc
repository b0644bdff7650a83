// The Range header reader on arbitrary bytes. The first byte picks the file
// size (a few small sizes, an empty file, a large one), the rest is the
// header value. Besides not crashing:
// - satisfiable ranges lie inside the file and are never empty;
// - they are at most kMaxRanges, sorted by their start, and no two overlap or
//   touch (merged ranges), so together they never ask for more bytes than
//   the file has;
// - a header naming more than kMaxRanges ranges is ignored;
// - an ignored or unsatisfiable header carries no ranges;
// - the whole answer to a GET with that header (files of up to 4 KiB) is the
//   file, one range of it, nothing (416), or a multipart body no larger than
//   the file plus the framing of kMaxRanges parts.
// The HTTP date reader runs on the same bytes: a date it accepts, written out
// and read back, stays the same time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/static_files.h"

namespace {

using kelto::http::ByteRange;
using kelto::http::FormatHttpDate;
using kelto::http::kMaxRanges;
using kelto::http::ParseHttpDate;
using kelto::http::ParseRangeHeader;
using kelto::http::RangeRequest;

[[noreturn]] void Fault(const char* what, std::string_view input, uint64_t size) {
  std::fprintf(stderr, "range_header_fuzz: %s\n  size: %llu\n  input: %.*s\n", what,
               static_cast<unsigned long long>(size), static_cast<int>(input.size()), input.data());
  std::abort();
}

constexpr uint64_t kSizes[] = {0, 1, 2, 10, 100, 4096, 1u << 20, uint64_t{1} << 40};
constexpr uint64_t kLargestServed = 4096;

// What one part of a multipart answer adds to its bytes, at most: the
// delimiter with its 32-character boundary, the two part headers (the file's
// content type is "text/plain; charset=utf-8"; three numbers of at most 20
// digits) and the line breaks around the bytes.
constexpr uint64_t kPartFraming = 2 + 32 + 2 + 14 + 25 + 2 + 21 + 3 * 20 + 2 + 4 + 2;
// The closing delimiter.
constexpr uint64_t kClosingFraming = 2 + 32 + 2 + 2;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The ranges a header names, counted apart from the reader: the non-empty
// elements of the comma-separated list after "bytes=" (any case).
size_t CountElements(std::string_view value) {
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  constexpr std::string_view kUnit = "bytes=";
  if (value.size() < kUnit.size()) return 0;
  for (size_t i = 0; i < kUnit.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUnit[i]) return 0;
  }
  value.remove_prefix(kUnit.size());
  size_t count = 0;
  bool filled = false;
  for (char c : value) {
    if (c == ',') {
      count += filled ? 1 : 0;
      filled = false;
    } else if (!IsBlank(c)) {
      filled = true;
    }
  }
  return count + (filled ? 1 : 0);
}

void CheckAnswer(std::string_view value, uint64_t file_size) {
  static const std::string kFile(kLargestServed, 'x');
  kelto::http::Request request;
  request.method = "GET";
  request.headers.emplace("Range", std::string(value));
  kelto::http::Response response;
  const std::string_view bytes = std::string_view(kFile).substr(0, file_size);
  kelto::http::ServeStaticFile(request, response,
                               kelto::http::StaticFile{.name = "file.txt",
                                                       .bytes = bytes,
                                                       .modified_unix = 0,
                                                       .etag = ""});
  const uint64_t answer = response.body.size() + response.borrowed_body.size();
  switch (response.status) {
    case 200:
      if (answer != file_size) Fault("200 is not the whole file", value, file_size);
      break;
    case 206:
      if (!response.get_header_value("Content-Type").starts_with("multipart/byteranges")) {
        if (answer == 0 || answer > file_size) Fault("one range beyond the file", value, file_size);
      } else if (answer > file_size + kMaxRanges * kPartFraming + kClosingFraming) {
        Fault("multipart answer beyond its bound", value, file_size);
      }
      break;
    case 416:
      if (answer != 0) Fault("416 with a body", value, file_size);
      break;
    default:
      Fault("unexpected status", value, file_size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint64_t file_size = kSizes[data[0] % (sizeof kSizes / sizeof kSizes[0])];
  const std::string_view value(reinterpret_cast<const char*>(data + 1), size - 1);

  const RangeRequest request = ParseRangeHeader(value, file_size);
  if (request.kind != RangeRequest::Kind::kRanges) {
    if (!request.ranges.empty()) Fault("ranges without the ranges kind", value, file_size);
  } else {
    if (request.ranges.empty()) Fault("no ranges", value, file_size);
    if (request.ranges.size() > kMaxRanges) Fault("more ranges than allowed", value, file_size);
    uint64_t total = 0;
    for (size_t i = 0; i < request.ranges.size(); ++i) {
      const ByteRange& range = request.ranges[i];
      if (range.length == 0) Fault("empty range", value, file_size);
      if (range.start >= file_size || range.length > file_size - range.start) {
        Fault("range beyond the file", value, file_size);
      }
      if (i > 0) {
        const ByteRange& before = request.ranges[i - 1];
        // Strictly after the end of the one before: a gap of at least a byte.
        if (range.start <= before.start + before.length) {
          Fault("ranges out of order, overlapping or adjacent", value, file_size);
        }
      }
      total += range.length;
    }
    if (total > file_size) Fault("more bytes than the file", value, file_size);
  }
  if (CountElements(value) > kMaxRanges && request.kind != RangeRequest::Kind::kIgnored) {
    Fault("more ranges than allowed, not ignored", value, file_size);
  }
  if (file_size <= kLargestServed) CheckAnswer(value, file_size);

  int64_t seconds = 0;
  if (ParseHttpDate(value, &seconds)) {
    int64_t again = 0;
    if (!ParseHttpDate(FormatHttpDate(seconds), &again) || again != seconds) {
      Fault("date does not read back", value, file_size);
    }
  }
  return 0;
}

// The Range header reader on arbitrary bytes. The first byte picks the file
// size (a few small sizes, an empty file, a large one), the rest is the
// header value. Besides not crashing:
// - satisfiable ranges lie inside the file, are never empty, and together
//   never ask for more bytes than the file has;
// - an ignored or unsatisfiable header carries no ranges.
// The HTTP date reader runs on the same bytes: a date it accepts, written out
// and read back, stays the same time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/static_files.h"

namespace {

using kelto::http::ByteRange;
using kelto::http::ParseHttpDate;
using kelto::http::FormatHttpDate;
using kelto::http::ParseRangeHeader;
using kelto::http::RangeRequest;

[[noreturn]] void Fault(const char* what, std::string_view input, uint64_t size) {
  std::fprintf(stderr, "range_header_fuzz: %s\n  size: %llu\n  input: %.*s\n", what,
               static_cast<unsigned long long>(size), static_cast<int>(input.size()), input.data());
  std::abort();
}

constexpr uint64_t kSizes[] = {0, 1, 2, 10, 100, 4096, 1u << 20, uint64_t{1} << 40};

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
    uint64_t total = 0;
    for (const ByteRange& range : request.ranges) {
      if (range.length == 0) Fault("empty range", value, file_size);
      if (range.start >= file_size || range.length > file_size - range.start) {
        Fault("range beyond the file", value, file_size);
      }
      total += range.length;
    }
    if (total > file_size) Fault("more bytes than the file", value, file_size);
  }

  int64_t seconds = 0;
  if (ParseHttpDate(value, &seconds)) {
    int64_t again = 0;
    if (!ParseHttpDate(FormatHttpDate(seconds), &again) || again != seconds) {
      Fault("date does not read back", value, file_size);
    }
  }
  return 0;
}

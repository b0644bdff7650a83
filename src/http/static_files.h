// File: http/static_files.h
//
// Serving one file held in memory the way a static file server does: its
// content type, byte ranges (one range, several as multipart/byteranges),
// validators (ETag, Last-Modified) with the conditional request headers, and
// HEAD. Also a small HTML listing of a directory.
//
//   http::StaticFile file{.name = "app-3f2aB9c1.js", .bytes = bytes,
//                         .modified_unix = mtime, .etag = "\"5d41...\""};
//   http::ServeStaticFile(c.request(), c.response(), file);
//
// The answer lends the file's bytes (Response::borrowed_body) for a whole
// file or a single range; only several ranges are copied, into one
// multipart body. The bytes must outlive the answer's write.
//
// Thread-safe: no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace kelto::http {

struct StaticFile {
  std::string_view name;  // the last path element; picks the content type
  std::string_view bytes;
  int64_t modified_unix = 0;  // seconds since the Unix epoch
  std::string_view etag;      // strong entity tag, quoted
};

// The content type for the extension of `name` (from its last dot, without
// regard to case); empty when the extension is not one we know.
std::string_view ContentTypeByExtension(std::string_view name);

// The content type told by the first bytes: HTML, PNG, GIF and JPEG by their
// signatures, else plain text when no byte of the first 512 is binary, else
// application/octet-stream.
std::string_view SniffContentType(std::string_view bytes);

// By extension, else sniffed.
std::string_view ContentTypeFor(std::string_view name, std::string_view bytes);

// True when `name` carries a content hash the way the bundler writes it:
// "<stem>-<8 characters of [A-Za-z0-9_-]>.<extension>", the eight holding a
// digit or a capital (so "my-favorite.js" is no hash). Such a file never
// changes under its name.
bool HasContentHash(std::string_view name);

// One satisfiable byte range, clipped to the file.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

struct RangeRequest {
  enum class Kind {
    kIgnored,        // malformed or not in bytes: the whole file is sent
    kUnsatisfiable,  // valid, but no range overlaps the file: 416
    kRanges,         // `ranges` holds the satisfiable ones, merged
  };
  Kind kind = Kind::kIgnored;
  std::vector<ByteRange> ranges;
};

// The most ranges one header may ask for; a header with more is ignored.
inline constexpr size_t kMaxRanges = 16;

// Reads a Range header value ("bytes=0-99,200-,-50") against a file of
// `size` bytes. Ranges that lie beyond the end are dropped; the others,
// resolved against `size`, are sorted by their start and every overlapping or
// adjacent pair is merged into one, so the result holds disjoint ranges with
// a gap between any two, and never more bytes than the file. A header of
// more than kMaxRanges ranges (counting the unsatisfiable ones) is ignored:
// an answer stays within the file plus the framing of at most kMaxRanges
// parts.
RangeRequest ParseRangeHeader(std::string_view value, uint64_t size);

// An HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") and back.
// ParseHttpDate also reads the two obsolete forms; false on anything else.
std::string FormatHttpDate(int64_t unix_seconds);
bool ParseHttpDate(std::string_view text, int64_t* unix_seconds);

// Answers a GET or HEAD request for `file`: 200, 206, 304, 412 or 416, with
// Accept-Ranges, ETag, Last-Modified and `cache_control` when not empty.
void ServeStaticFile(const Request& request, Response& response, const StaticFile& file,
                     std::string_view cache_control = "");

// Answers 200 with an HTML listing of a directory's entries: a link per
// entry, directories with a final '/', names escaped for HTML and the links
// for URLs.
struct ListingEntry {
  std::string name;
  bool is_directory = false;
};
void ServeDirectoryListing(Response& response, const std::vector<ListingEntry>& entries);

}  // namespace kelto::http

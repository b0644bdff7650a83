// File: http/multipart.h
//
// A strict reader of a multipart/form-data request body that the server has
// already read whole (or cut at the route's limit, Request::body_cut). It
// takes one file field out of it without copying the file's bytes.
//
//   Result<FormFile> file = ReadFormFile(c.request(), "file", {.max_file_bytes = 2 << 20});
//   if (!file.has_value()) {
//     if (file.error().Is(kFormFileTooBig)) ...;
//     ...
//   }
//   Parse(file->content);
//
// What is accepted (and everything else is refused):
// - Content-Type "multipart/form-data" (any case) with exactly one boundary
//   parameter, bare or quoted, 1 to 70 characters of digits, letters and
//   '()+_,-./:=? and blanks, not ending in a blank.
// - Lines end in CRLF, everywhere: delimiter lines and part headers. A bare
//   LF or CR is malformed, never taken for a line end.
// - Anything before the first delimiter and after the closing one is skipped;
//   blanks and tabs after a delimiter's boundary are allowed. There is at
//   least one part, at most `max_parts`, and the closing delimiter is there.
// - Every part has a header section of at most `max_part_header_bytes`, one
//   "Content-Disposition: form-data" header (header names in any case, no
//   folded lines) with a `name` parameter; parameters are bare tokens or
//   quoted strings with backslash escapes, and none is given twice.
//   "filename*" is not read: a form sends the plain `filename`.
// - The boundary may appear inside a part's content, but not after a CRLF:
//   CRLF "--" boundary always ends the content, and must be followed by "--",
//   or blanks and CRLF.
//
// The first part whose name equals `field` (case matters) is the one read;
// it is a file when it has a `filename` parameter, even an empty one.
// Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/message.h"
#include "util/error.h"

namespace kelto::http {

// The request's Content-Type is not multipart/form-data.
inline constexpr FixedError kNotMultipart{"request is not multipart/form-data"};
// Its boundary parameter is missing, given twice or not a valid boundary.
inline constexpr FixedError kBadMultipartBoundary{"multipart boundary missing or invalid"};
// The body breaks the structure above.
inline constexpr FixedError kMalformedMultipart{"malformed multipart body"};
// No part carries the field.
inline constexpr FixedError kFormFieldMissing{"form field missing"};
// The first part that carries the field has no file name.
inline constexpr FixedError kFormFieldNotFile{"form field is not a file"};
// The file holds more than `max_file_bytes`, or the body was cut before the
// request's end.
inline constexpr FixedError kFormFileTooBig{"form file too big"};

struct FormFile {
  // The file name as the client sent it, quotes and escapes removed; it may
  // hold a directory part, or be empty (a form sent without a chosen file).
  std::string filename;
  // The file's bytes: a view into the request's body, valid while it lives.
  std::string_view content;
};

struct MultipartLimits {
  size_t max_file_bytes = 0;
  size_t max_parts = 16;
  // The header lines of one part, their CRLFs included (not the empty line).
  size_t max_part_header_bytes = 8192;
};

// Reads the file of form field `field` out of `request`.
//
// The whole body is checked, up to its closing delimiter, unless the file
// is found too big: then reading stops at once (after at most
// `max_file_bytes` plus one delimiter of the file's content).
//
// Errors: kNotMultipart, kBadMultipartBoundary, kMalformedMultipart
// (with the place in the body as context), kFormFieldMissing,
// kFormFieldNotFile, kFormFileTooBig. With Request::body_cut, running out of
// body anywhere before the closing delimiter is kFormFileTooBig, not
// kMalformedMultipart: the rest was sent but not read.
Result<FormFile> ReadFormFile(const Request& request, std::string_view field,
                              const MultipartLimits& limits);

}  // namespace kelto::http

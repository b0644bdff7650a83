// The multipart/form-data reader on arbitrary bodies. The input is three
// pieces: the Content-Type line, a line "<max file bytes>[ cut]" (the file
// limit and whether the body counts as cut at the route's limit), then the
// body itself.
//
// Besides not crashing, a file read must be a piece of the body that ends
// at a delimiter and fits the limit; the limit must be exact (the same file
// at a limit of its size, too big one byte below); a body that was read
// whole gives the same answer when marked as cut; a file too big for a
// whole body is not too big without a limit; and every refusal is one of
// the reader's own errors.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/multipart.h"

namespace {

using kelto::Error;
using kelto::Result;
using kelto::http::FormFile;
using kelto::http::MultipartLimits;
using kelto::http::ReadFormFile;
using kelto::http::Request;

[[noreturn]] void Fault(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "multipart_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

std::string_view TakeLine(std::string_view& input) {
  const size_t end = input.find('\n');
  const std::string_view line = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return line;
}

bool IsOwnError(const Error& err) {
  using namespace kelto::http;
  return err.Is(kNotMultipart) || err.Is(kBadMultipartBoundary) || err.Is(kMalformedMultipart) ||
         err.Is(kFormFieldMissing) || err.Is(kFormFieldNotFile) || err.Is(kFormFileTooBig);
}

bool Same(const Result<FormFile>& a, const Result<FormFile>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a.has_value()) return a.error().origin() == b.error().origin();
  return a->filename == b->filename && a->content.data() == b->content.data() &&
         a->content.size() == b->content.size();
}

std::string Describe(const Result<FormFile>& result) {
  if (!result.has_value()) return "error: " + result.error().message();
  return "file " + result->filename + " of " + std::to_string(result->content.size()) + " bytes";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view content_type = TakeLine(input);
  std::string_view options = TakeLine(input);

  size_t max_file_bytes = 0;
  while (!options.empty() && options.front() >= '0' && options.front() <= '9' &&
         max_file_bytes < 100000) {
    max_file_bytes = max_file_bytes * 10 + static_cast<size_t>(options.front() - '0');
    options.remove_prefix(1);
  }

  Request request;
  request.method = "POST";
  request.SetTarget("/api/peer-import");
  request.set_header("Content-Type", content_type);
  request.body.assign(input);
  request.body_cut = options == " cut";
  const MultipartLimits limits{.max_file_bytes = max_file_bytes, .max_parts = 8,
                               .max_part_header_bytes = 256};

  const Result<FormFile> result = ReadFormFile(request, "file", limits);
  if (!Same(result, ReadFormFile(request, "file", limits))) Fault("two answers for one input");

  if (!result.has_value()) {
    if (!IsOwnError(result.error())) Fault("a foreign error", result.error().message());
    if (result.error().Is(kelto::http::kFormFileTooBig) && !request.body_cut) {
      MultipartLimits unlimited = limits;
      unlimited.max_file_bytes = std::numeric_limits<size_t>::max();
      const Result<FormFile> again = ReadFormFile(request, "file", unlimited);
      if (!again.has_value() && again.error().Is(kelto::http::kFormFileTooBig)) {
        Fault("too big without a limit");
      }
    }
    return 0;
  }

  const std::string_view body = request.body;
  const FormFile& file = *result;
  if (file.content.data() < body.data() ||
      file.content.data() + file.content.size() > body.data() + body.size()) {
    Fault("content outside the body");
  }
  if (file.content.size() > max_file_bytes) Fault("content over the limit", Describe(result));
  const size_t end = static_cast<size_t>(file.content.data() - body.data()) + file.content.size();
  if (!body.substr(end).starts_with("\r\n--")) Fault("content not ended by a delimiter");
  for (char c : file.filename) {
    if (c == '\r' || c == '\n' || c == '\0') Fault("a line break or NUL in the file name");
  }

  MultipartLimits exact = limits;
  exact.max_file_bytes = file.content.size();
  if (!Same(result, ReadFormFile(request, "file", exact))) Fault("refused at its own size");
  if (!file.content.empty()) {
    exact.max_file_bytes = file.content.size() - 1;
    const Result<FormFile> under = ReadFormFile(request, "file", exact);
    if (under.has_value() || !under.error().Is(kelto::http::kFormFileTooBig)) {
      Fault("not too big one byte under its size", Describe(under));
    }
  }
  if (!request.body_cut) {
    Request cut = request;
    cut.body_cut = true;
    const Result<FormFile> again = ReadFormFile(cut, "file", limits);
    if (!again.has_value() || again->filename != file.filename ||
        again->content != file.content) {
      Fault("a whole body read differently when marked as cut", Describe(again));
    }
  }
  return 0;
}

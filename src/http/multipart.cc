#include "http/multipart.h"
#include "util/strings.h"

#include <string.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kelto::http {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr size_t kMaxBoundaryBytes = 70;

bool IsDigitOrAlpha(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsTokenChar(unsigned char c) {
  return IsDigitOrAlpha(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                  std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A character a header value may hold: no control character but the tab.
bool IsFieldValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

void SkipBlanks(std::string_view& text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
}

bool IsBoundaryChar(char c) {
  return IsDigitOrAlpha(static_cast<unsigned char>(c)) ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

bool IsValidBoundary(std::string_view boundary) {
  return !boundary.empty() && boundary.size() <= kMaxBoundaryBytes && boundary.back() != ' ' &&
         std::all_of(boundary.begin(), boundary.end(), IsBoundaryChar);
}

struct Parameter {
  std::string name;  // lower case
  std::string value;
};

// Reads a quoted string at the start of `text` (which begins with the
// opening quote) into `out` and moves `text` past it; false when it is not
// one.
bool TakeQuotedString(std::string_view& text, std::string& out) {
  size_t i = 1;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      text.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (i + 1 == text.size()) return false;
      const unsigned char escaped = static_cast<unsigned char>(text[i + 1]);
      if (!IsFieldValueChar(escaped)) return false;
      out.push_back(static_cast<char>(escaped));
      i += 2;
      continue;
    }
    if (!IsFieldValueChar(c)) return false;
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return false;
}

// The parameters after a media type or disposition type:
// *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] ) OWS. Names are
// lower-cased; nullopt on a syntax error or a name given twice.
std::optional<std::vector<Parameter>> ParseParameters(std::string_view text) {
  std::vector<Parameter> parameters;
  while (true) {
    SkipBlanks(text);
    if (text.empty()) return parameters;
    if (text.front() != ';') return std::nullopt;
    text.remove_prefix(1);
    SkipBlanks(text);
    if (text.empty() || text.front() == ';') continue;

    size_t name_end = 0;
    while (name_end < text.size() && IsTokenChar(static_cast<unsigned char>(text[name_end]))) {
      ++name_end;
    }
    if (name_end == 0 || name_end == text.size() || text[name_end] != '=') return std::nullopt;
    Parameter parameter;
    parameter.name.reserve(name_end);
    for (char c : text.substr(0, name_end)) parameter.name.push_back(ToLowerAscii(c));
    text.remove_prefix(name_end + 1);

    if (!text.empty() && text.front() == '"') {
      if (!TakeQuotedString(text, parameter.value)) return std::nullopt;
    } else {
      size_t value_end = 0;
      while (value_end < text.size() && IsTokenChar(static_cast<unsigned char>(text[value_end]))) {
        ++value_end;
      }
      if (value_end == 0) return std::nullopt;
      parameter.value.assign(text.substr(0, value_end));
      text.remove_prefix(value_end);
    }
    for (const Parameter& earlier : parameters) {
      if (earlier.name == parameter.name) return std::nullopt;
    }
    parameters.push_back(std::move(parameter));
  }
}

const Parameter* FindParameter(const std::vector<Parameter>& parameters, std::string_view name) {
  for (const Parameter& parameter : parameters) {
    if (parameter.name == name) return &parameter;
  }
  return nullptr;
}

// Splits "type/subtype; params" or "type; params" at the first ';' or blank.
std::pair<std::string_view, std::string_view> SplitType(std::string_view value) {
  size_t end = 0;
  while (end < value.size() && value[end] != ';' && !IsBlank(value[end])) ++end;
  return {value.substr(0, end), value.substr(end)};
}

Result<std::string> BoundaryOf(const Request& request) {
  if (!request.has_header("Content-Type")) return Fail(kNotMultipart);
  const std::string content_type = request.get_header_value("Content-Type");
  auto [media_type, rest] = SplitType(TrimBlanks(content_type));
  if (!EqualsIgnoreCase(media_type, "multipart/form-data")) return Fail(kNotMultipart);
  std::optional<std::vector<Parameter>> parameters = ParseParameters(rest);
  if (!parameters.has_value()) return Fail(kBadMultipartBoundary);
  const Parameter* boundary = FindParameter(*parameters, "boundary");
  if (boundary == nullptr || !IsValidBoundary(boundary->value)) return Fail(kBadMultipartBoundary);
  return boundary->value;
}

// The start of `needle` in haystack[from, to), or npos. memmem is linear in
// the worst case, so content made to look almost like a delimiter costs no
// more to scan than any other.
size_t Find(std::string_view haystack, std::string_view needle, size_t from, size_t to) {
  if (from > to || to - from < needle.size()) return std::string_view::npos;
  const void* found = memmem(haystack.data() + from, to - from, needle.data(), needle.size());
  if (found == nullptr) return std::string_view::npos;
  return static_cast<size_t>(static_cast<const char*>(found) - haystack.data());
}

struct PartHeader {
  std::string name;
  std::optional<std::string> filename;
};

class BodyReader {
 public:
  BodyReader(const Request& request, std::string_view field, const MultipartLimits& limits,
             std::string boundary)
      : body_(request.body),
        field_(field),
        limits_(limits),
        is_cut_(request.body_cut),
        delimiter_("\r\n--" + std::move(boundary)) {}

  Result<FormFile> Read() {
    // The opening delimiter has no CRLF before it when there is no preamble.
    const std::string_view dash_boundary = std::string_view(delimiter_).substr(kCrlf.size());
    if (body_.starts_with(dash_boundary)) {
      pos_ = dash_boundary.size();
    } else {
      const size_t found = Find(body_, delimiter_, 0, body_.size());
      if (found == std::string_view::npos) return Fail(OutOfBody("no opening delimiter"));
      pos_ = found + delimiter_.size();
    }

    size_t part_count = 0;
    while (true) {
      const size_t after_boundary = pos_;
      std::string_view rest = body_.substr(pos_);
      if (rest.starts_with("--")) {
        if (part_count == 0) return Fail(Malformed("closing delimiter before any part"));
        pos_ += 2;
        break;
      }
      SkipBlanks(rest);
      if (!rest.starts_with(kCrlf)) {
        if (rest.empty() || rest == "\r" || body_.substr(after_boundary) == "-") {
          return Fail(OutOfBody("delimiter line without end"));
        }
        return Fail(Malformed("delimiter not followed by CRLF or \"--\""));
      }
      pos_ = body_.size() - rest.size() + kCrlf.size();

      if (++part_count > limits_.max_parts) {
        return Fail(Malformed(fmt::format("more than {} parts", limits_.max_parts)));
      }
      PartHeader header = TRY(ReadPartHeader(part_count));
      const bool is_target = !target_seen_ && header.name == field_;
      if (is_target) target_seen_ = true;
      std::string_view content = TRY(ReadContent(part_count, is_target));
      if (is_target && header.filename.has_value()) {
        file_ = FormFile{std::move(*header.filename), content};
      }
    }

    // The epilogue, if any, follows the closing delimiter's line end.
    std::string_view rest = body_.substr(pos_);
    SkipBlanks(rest);
    if (!rest.empty() && !rest.starts_with(kCrlf)) {
      return Fail(Malformed("closing delimiter not followed by CRLF"));
    }

    if (file_.has_value()) return std::move(*file_);
    return Fail(target_seen_ ? kFormFieldNotFile : kFormFieldMissing);
  }

 private:
  Error Malformed(std::string_view what) const { return Error(kMalformedMultipart).With(what); }

  // The body ends where more was required: a malformed body, unless the
  // client sent more than was read.
  Error OutOfBody(std::string_view what) const {
    return is_cut_ ? Error(kFormFileTooBig) : Malformed(what);
  }

  // pos_ + limit + extra, or the body's end when that comes first (also when
  // the sum would not fit a size_t).
  size_t WindowEnd(size_t limit, size_t extra) const {
    const size_t left = body_.size() - pos_;
    if (limit >= left || extra >= left - limit) return body_.size();
    return pos_ + limit + extra;
  }

  // Reads the header section of a part starting at pos_ and moves pos_ to
  // its content.
  Result<PartHeader> ReadPartHeader(size_t part_number) {
    std::string_view lines;
    if (body_.substr(pos_).starts_with(kCrlf)) {
      pos_ += kCrlf.size();
    } else {
      // The lines with their last CRLF fit the limit, the empty line after it.
      const size_t window_end = WindowEnd(limits_.max_part_header_bytes, kCrlf.size());
      const size_t end = Find(body_, "\r\n\r\n", pos_, window_end);
      if (end == std::string_view::npos) {
        if (window_end < body_.size()) {
          return Fail(Malformed(fmt::format("part {}: header longer than {} bytes", part_number,
                                            limits_.max_part_header_bytes)));
        }
        return Fail(OutOfBody(fmt::format("part {}: header without an empty line", part_number)));
      }
      lines = body_.substr(pos_, end - pos_);
      pos_ = end + 2 * kCrlf.size();
    }

    std::optional<PartHeader> header;
    while (true) {
      const size_t line_end = lines.find(kCrlf);
      const std::string_view line = lines.substr(0, line_end);
      if (!line.empty()) {
        if (IsBlank(line.front())) {
          return Fail(Malformed(fmt::format("part {}: folded header line", part_number)));
        }
        const size_t colon = line.find(':');
        const std::string_view value =
            colon == std::string_view::npos ? std::string_view() : TrimBlanks(line.substr(colon + 1));
        if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)) ||
            !std::all_of(value.begin(), value.end(),
                         [](char c) { return IsFieldValueChar(static_cast<unsigned char>(c)); })) {
          return Fail(Malformed(fmt::format("part {}: bad header line", part_number)));
        }
        if (EqualsIgnoreCase(line.substr(0, colon), "Content-Disposition")) {
          if (header.has_value()) {
            return Fail(Malformed(fmt::format("part {}: Content-Disposition twice", part_number)));
          }
          header = ParseDisposition(value);
          if (!header.has_value()) {
            return Fail(Malformed(fmt::format("part {}: bad Content-Disposition", part_number)));
          }
        }
      }
      if (line_end == std::string_view::npos) break;
      lines.remove_prefix(line_end + kCrlf.size());
    }
    if (!header.has_value()) {
      return Fail(Malformed(fmt::format("part {}: no Content-Disposition", part_number)));
    }
    return std::move(*header);
  }

  // "form-data; name=...[; filename=...]"; nullopt for anything else.
  static std::optional<PartHeader> ParseDisposition(std::string_view value) {
    auto [type, rest] = SplitType(value);
    if (!EqualsIgnoreCase(type, "form-data")) return std::nullopt;
    std::optional<std::vector<Parameter>> parameters = ParseParameters(rest);
    if (!parameters.has_value()) return std::nullopt;
    const Parameter* name = FindParameter(*parameters, "name");
    if (name == nullptr) return std::nullopt;
    PartHeader header{.name = name->value, .filename = std::nullopt};
    if (const Parameter* filename = FindParameter(*parameters, "filename")) {
      header.filename = filename->value;
    }
    return header;
  }

  // The content of the part starting at pos_, up to the next delimiter;
  // moves pos_ past that delimiter's boundary. The field's own part is
  // looked at only as far as its limit allows.
  Result<std::string_view> ReadContent(size_t part_number, bool is_target) {
    const size_t window_end =
        is_target ? WindowEnd(limits_.max_file_bytes, delimiter_.size()) : body_.size();
    const size_t end = Find(body_, delimiter_, pos_, window_end);
    if (end == std::string_view::npos) {
      if (window_end < body_.size()) return Fail(kFormFileTooBig);
      return Fail(OutOfBody(fmt::format("part {}: no delimiter after its content", part_number)));
    }
    const std::string_view content = body_.substr(pos_, end - pos_);
    pos_ = end + delimiter_.size();
    return content;
  }

  const std::string_view body_;
  const std::string_view field_;
  const MultipartLimits& limits_;
  const bool is_cut_;
  const std::string delimiter_;  // CRLF "--" boundary

  size_t pos_ = 0;
  bool target_seen_ = false;
  std::optional<FormFile> file_;
};

}  // namespace

Result<FormFile> ReadFormFile(const Request& request, std::string_view field,
                              const MultipartLimits& limits) {
  std::string boundary = TRY(BoundaryOf(request));
  return BodyReader(request, field, limits, std::move(boundary)).Read();
}

}  // namespace kelto::http

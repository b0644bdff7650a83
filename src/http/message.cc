/*
 * Builds and reads the plain request and response values. It percent-decodes text, parses query
 * strings into a multimap and reads and writes headers in case-insensitive multimaps. SetTarget
 * splits the raw target at the first '?' and decodes the path and the query separately; only in
 * the query does '+' become a blank. Each header setter erases every value of a name before adding
 * the new one.
 */
#include "http/message.h"

#include <algorithm>

#include "util/url.h"
#include "util/strings.h"

namespace kelto::http {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string FirstValue(const Headers& headers, std::string_view name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

void SetHeader(Headers& headers, std::string_view name, std::string_view value) {
  auto [first, last] = headers.equal_range(name);
  // Erasing the whole equal range first leaves exactly one value for the name, however many there
  // were before.
  headers.erase(first, last);
  headers.emplace(std::string(name), std::string(value));
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return LessIgnoreCase(a, b);
}

std::string DecodeUrl(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The test `i + 2 < size` makes sure both digits exist. A "%4" at the end stays literal, while
    // "%41" becomes 'A'.
    if (c == '%' && i + 2 < text.size()) {
      int high = HexDigit(text[i + 1]);
      int low = HexDigit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // For "%2B" this gives 2*16+11 = 43, a '+'. Because of the continue, that byte is never
        // turned into a blank.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

Params ParseQuery(std::string_view query) {
  Params params;
  ForEachQueryPiece(query, [&](std::string_view name, std::string_view value) {
    // Since the map is a multimap, "a=1&a=2" keeps both values, in URL order.
    params.emplace(DecodeUrl(name, true), DecodeUrl(value, true));
  });
  return params;
}

void Request::SetTarget(std::string_view raw_target) {
  target.assign(raw_target);
  size_t question = raw_target.find('?');
  path = DecodeUrl(raw_target.substr(0, question), false);
  // Without a '?' the parameters are empty. A trailing "?" hands an empty query to ParseQuery.
  params = question == std::string_view::npos ? Params() : ParseQuery(raw_target.substr(question + 1));
}

bool Request::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

std::string Request::get_header_value(std::string_view name) const {
  return FirstValue(headers, name);
}

std::string Request::get_param_value(std::string_view name) const {
  // Params has no transparent comparator, so the name must be copied into a std::string to search.
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

void Request::set_header(std::string_view name, std::string_view value) {
  SetHeader(headers, name, value);
}

void Response::set_header(std::string_view name, std::string_view value) {
  SetHeader(headers, name, value);
}

std::string Response::get_header_value(std::string_view name) const {
  return FirstValue(headers, name);
}

void Response::set_content(std::string content, std::string_view content_type) {
  body = std::move(content);
  set_header("Content-Type", content_type);
}

}  // namespace kelto::http

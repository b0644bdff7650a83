/*
 * Answers requests for a file held in memory. ServeStaticFile sets the validator headers and runs
 * EvaluatePreconditions to choose 304 or 412. For GET only, and only while If-Range holds, it then
 * turns the Range header, through ParseRangeHeader, into a whole-file, single-range, multipart or
 * 416 answer. The content type comes from the name's extension through kExtensionTypes, else from
 * sniffing the first 512 bytes. Dates are converted both ways between Unix seconds and the HTTP
 * forms, and every parsed form ends in ToUnix. A separate path builds a directory listing page
 * whose links are percent-encoded and whose text is HTML-escaped.
 */
#include "http/static_files.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

#include "util/crypto.h"
#include "util/html.h"
#include "util/strings.h"

namespace kelto::http {
namespace {

constexpr uint64_t kMaxUint64 = std::numeric_limits<uint64_t>::max();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Strips only spaces and tabs, the blanks HTTP allows around a field value; other characters are
// kept.
std::string_view TrimHeaderBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A run of decimal digits, the whole text; saturates at the largest value
// (a larger position is still a position, only beyond any file).
bool ParseDigits(std::string_view text, uint64_t* value) {
  // An empty run is not a number, so values such as "bytes=-" or "bytes=5-x" make the caller
  // ignore the whole header.
  if (text.empty()) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The test asks whether result*10+digit would pass the maximum, so "99999999999999999999"
    // yields the largest uint64_t instead of wrapping; as a first position that lies beyond any
    // file and is dropped as unsatisfiable.
    result = result > (kMaxUint64 - digit) / 10 ? kMaxUint64 : result * 10 + digit;
  }
  *value = result;
  return true;
}

struct ExtensionType {
  std::string_view extension;
  std::string_view content_type;
};

// Searched in order and without regard to case by ContentTypeByExtension; an extension not listed
// falls back to sniffing.
constexpr ExtensionType kExtensionTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
};

// Tags that open an HTML document, compared without regard to case and
// followed by a blank or '>'.
constexpr std::string_view kHtmlOpenings[] = {
    "<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
    "<a",             "<style", "<title", "<b",     "<body",   "<br", "<p",   "<!--",
};

// One entity tag of an If-Match, If-None-Match or If-Range list.
struct ListedTag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
};

// Reads the tags of a list; `*star` tells whether "*" was given. A malformed
// element ends the list there.
std::vector<ListedTag> ParseTagList(std::string_view text, bool* star) {
  std::vector<ListedTag> tags;
  *star = false;
  while (true) {
    // Commas and blanks between elements are skipped, so empty elements such as "a",,"b" do no
    // harm.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == ',')) {
      text.remove_prefix(1);
    }
    if (text.empty()) break;
    // A "*" anywhere in the list counts, and parsing goes on after it.
    if (text.front() == '*') {
      *star = true;
      text.remove_prefix(1);
      continue;
    }
    ListedTag tag;
    if (text.starts_with("W/")) {
      tag.weak = true;
      text.remove_prefix(2);
    }
    // A "W/" not followed by a quoted tag, or any bare token, ends the list: in "a", b, "c" only
    // "a" is read.
    if (text.empty() || text.front() != '"') break;
    // The tag runs to the next quote and keeps both quotes, so it compares directly with
    // StaticFile::etag.
    size_t close = text.find('"', 1);
    if (close == std::string_view::npos) break;
    tag.opaque = text.substr(0, close + 1);
    tags.push_back(tag);
    text.remove_prefix(close + 1);
  }
  return tags;
}

bool AnyTagMatches(std::string_view header, std::string_view etag, bool strong) {
  bool star = false;
  std::vector<ListedTag> tags = ParseTagList(header, &star);
  if (star) return true;
  return std::any_of(tags.begin(), tags.end(), [&](const ListedTag& tag) {
    // With strong comparison (If-Match) a weak listed tag never matches, even when its opaque part
    // equals the file's; with weak comparison (If-None-Match) it does.
    return tag.opaque == etag && !(strong && tag.weak);
  });
}

// False both when the header is absent and when its date cannot be read, so an unreadable date
// makes its condition count as absent.
bool HeaderDate(const Request& request, std::string_view name, int64_t* unix_seconds) {
  return request.has_header(name) && ParseHttpDate(request.get_header_value(name), unix_seconds);
}

enum class Precondition { kPass, kNotModified, kFailed };

// The validators against the request's If- headers, in the order HTTP sets:
// If-Match (else If-Unmodified-Since), then If-None-Match (else
// If-Modified-Since).
Precondition EvaluatePreconditions(const Request& request, const StaticFile& file) {
  // Only GET and HEAD can be answered 304; for any other method a matching If-None-Match is a
  // failed precondition.
  const bool safe = request.method == "GET" || request.method == "HEAD";
  // A file without a positive modification time makes the date headers count as absent.
  const bool dated = file.modified_unix > 0;
  int64_t date = 0;
  // If-Match, when present, decides alone and If-Unmodified-Since is then not read.
  if (request.has_header("If-Match")) {
    if (!AnyTagMatches(request.get_header_value("If-Match"), file.etag, true)) {
      return Precondition::kFailed;
    }
  } else if (dated && HeaderDate(request, "If-Unmodified-Since", &date) &&
             file.modified_unix > date) {
    return Precondition::kFailed;
  }
  // If-None-Match likewise shadows If-Modified-Since; a client date equal to or later than the
  // file's time means its copy is current.
  if (request.has_header("If-None-Match")) {
    if (AnyTagMatches(request.get_header_value("If-None-Match"), file.etag, false)) {
      return safe ? Precondition::kNotModified : Precondition::kFailed;
    }
  } else if (safe && dated && HeaderDate(request, "If-Modified-Since", &date) &&
             file.modified_unix <= date) {
    return Precondition::kNotModified;
  }
  return Precondition::kPass;
}

// If-Range: the range applies only while the file is the one the client has.
bool RangeStillApplies(const Request& request, const StaticFile& file) {
  // Without If-Range the Range header stands on its own.
  if (!request.has_header("If-Range")) return true;
  const std::string value(TrimHeaderBlanks(request.get_header_value("If-Range")));
  if (value.starts_with('"') || value.starts_with("W/")) {
    // Only a strong tag may stand for the exact bytes.
    return !value.starts_with("W/") && value == file.etag;
  }
  int64_t date = 0;
  // A date validator must equal the file's time to the second; any other date sends the whole
  // file.
  return file.modified_unix > 0 && ParseHttpDate(value, &date) && date == file.modified_unix;
}

// The last byte is inclusive, start+length-1: start 950 and length 50 in a 1000-byte file read
// "bytes 950-999/1000".
std::string ContentRange(const ByteRange& range, uint64_t size) {
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int MonthIndex(std::string_view name) {
  for (int i = 0; i < 12; ++i) {
    if (name == kMonths[i]) return i;
  }
  return -1;
}

// MonthIndex gives -1 for an unknown month name, which the month < 0 test catches; a second of 60
// is accepted.
bool ToUnix(int year, int month, int day, int hour, int minute, int second,
            int64_t* unix_seconds) {
  if (month < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || hour < 0 ||
      minute < 0 || second < 0) {
    return false;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  *unix_seconds = static_cast<int64_t>(timegm(&tm));
  return true;
}

}  // namespace

std::string_view ContentTypeByExtension(std::string_view name) {
  // Looks from the last dot, so "archive.tar.gz" is looked up as "gz"; a name with no dot gets an
  // empty type.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view extension = name.substr(dot + 1);
  for (const ExtensionType& entry : kExtensionTypes) {
    if (EqualsIgnoreCase(entry.extension, extension)) return entry.content_type;
  }
  return {};
}

std::string_view SniffContentType(std::string_view bytes) {
  // Only the first 512 bytes are examined, so a file whose only binary byte comes later is still
  // plain text.
  std::string_view head = bytes.substr(0, 512);
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  std::string_view text = head;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  // After leading whitespace an opening must be followed by a blank or '>', so at least one byte
  // must follow it: "<a>" matches, "<abbr>" does not, nor does a file that is exactly "<html".
  for (std::string_view opening : kHtmlOpenings) {
    if (text.size() > opening.size() && EqualsIgnoreCase(text.substr(0, opening.size()), opening) &&
        (text[opening.size()] == ' ' || text[opening.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  for (unsigned char c : head) {
    // Any control byte below 0x20 other than tab, newline, carriage return, form feed and escape,
    // or DEL, marks the head binary; bytes of 0x80 and above count as text, so UTF-8 stays plain
    // text.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) || c == 0x7f) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string_view ContentTypeFor(std::string_view name, std::string_view bytes) {
  std::string_view by_extension = ContentTypeByExtension(name);
  return by_extension.empty() ? SniffContentType(bytes) : by_extension;
}

bool HasContentHash(std::string_view name) {
  // The stem ends at the first dot, so "app-3f2aB9c1.min.js" has the stem "app-3f2aB9c1"; a name
  // with no dot has no hash.
  std::string_view stem = name.substr(0, name.find('.'));
  // The stem needs at least one character, a dash and eight more: in "app-3f2aB9c1" the '-' is at
  // index 3, nine from its end.
  if (stem.size() == name.size() || stem.size() < 10 || stem[stem.size() - 9] != '-') return false;
  std::string_view hash = stem.substr(stem.size() - 8);
  bool telling = false;
  for (char c : hash) {
    const bool digit = IsDigit(c);
    const bool upper = c >= 'A' && c <= 'Z';
    if (!digit && !upper && !(c >= 'a' && c <= 'z') && c != '-' && c != '_') return false;
    // An all-lowercase run such as "favorite" in "my-favorite.js" passes the character test but
    // holds no digit or capital, so it is not taken for a hash.
    telling = telling || digit || upper;
  }
  return telling;
}

RangeRequest ParseRangeHeader(std::string_view value, uint64_t size) {
  RangeRequest ignored;
  value = TrimHeaderBlanks(value);
  constexpr std::string_view kUnit = "bytes=";
  // The unit is matched without regard to case; any other unit, or a missing "=", leaves the
  // header ignored.
  if (value.size() < kUnit.size() || !EqualsIgnoreCase(value.substr(0, kUnit.size()), kUnit)) {
    return ignored;
  }
  value.remove_prefix(kUnit.size());

  RangeRequest request{.kind = RangeRequest::Kind::kRanges, .ranges = {}};
  size_t elements = 0;
  while (true) {
    size_t comma = value.find(',');
    // Empty elements between commas are skipped and do not count toward kMaxRanges.
    std::string_view element = TrimHeaderBlanks(value.substr(0, comma));
    if (!element.empty()) {
      // Every non-empty element counts, satisfiable or not, which bounds both the work and the
      // parts of the answer; a 17th element makes the whole header ignored.
      if (++elements > kMaxRanges) return ignored;
      size_t dash = element.find('-');
      if (dash == std::string_view::npos) return ignored;
      std::string_view first_text = element.substr(0, dash);
      std::string_view last_text = element.substr(dash + 1);
      ByteRange range;
      bool satisfiable = true;
      // A suffix range: "-50" on a 1000-byte file gives start 950, length 50, and "-5000" is
      // clipped to the whole file.
      if (first_text.empty()) {
        uint64_t suffix = 0;
        if (!ParseDigits(last_text, &suffix)) return ignored;
        // The last `suffix` bytes; none of an empty file, none for "-0".
        satisfiable = suffix > 0 && size > 0;
        range.length = std::min(suffix, size);
        range.start = size - range.length;
      } else {
        uint64_t first = 0;
        // An open end ("200-") reads as the largest value and is clipped to the last byte: on 1000
        // bytes it gives start 200, length 800.
        uint64_t last = kMaxUint64;
        if (!ParseDigits(first_text, &first)) return ignored;
        if (!last_text.empty() && !ParseDigits(last_text, &last)) return ignored;
        // A reversed range such as "5-2" voids the whole header, unlike a range that merely lies
        // past the end.
        if (last < first) return ignored;
        // A range starting at or past the end is dropped; when every range is dropped the answer
        // becomes 416.
        satisfiable = first < size;
        if (satisfiable) {
          range.start = first;
          range.length = std::min(last, size - 1) - first + 1;
        }
      }
      if (satisfiable) request.ranges.push_back(range);
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // A value of only commas or blanks, such as "bytes=,", is ignored rather than unsatisfiable.
  if (elements == 0) return ignored;
  if (request.ranges.empty()) {
    request.kind = RangeRequest::Kind::kUnsatisfiable;
    return request;
  }

  // Overlapping and touching ranges become one, so no byte is sent twice and
  // the parts of a multipart answer are as few as the bytes allow.
  std::vector<ByteRange>& ranges = request.ranges;
  // Traced: "0-99,50-149,-50" on 1000 bytes gives [0,100), [50,150) and [950,1000); after sorting,
  // the second overlaps the first and extends it to [0,150), and the third stays apart.
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  size_t kept = 0;
  for (size_t i = 1; i < ranges.size(); ++i) {
    ByteRange& last = ranges[kept];
    const uint64_t last_end = last.start + last.length;  // within the file: no overflow
    // Equal ends count as touching: [0,100) and [100,200) merge into [0,200).
    if (ranges[i].start <= last_end) {
      last.length = std::max(last_end, ranges[i].start + ranges[i].length) - last.start;
    } else {
      ranges[++kept] = ranges[i];
    }
  }
  ranges.resize(kept + 1);
  return request;
}

std::string FormatHttpDate(int64_t unix_seconds) {
  const std::time_t time = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // gmtime_r renders in UTC, so the text does not depend on the process's time zone.
  gmtime_r(&time, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

bool ParseHttpDate(std::string_view text, int64_t* unix_seconds) {
  const std::string date(TrimHeaderBlanks(text));
  char weekday[16] = {};
  char month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, consumed = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  if (std::sscanf(date.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", weekday, &day,
                  month, &year, &hour, &minute, &second, &consumed) == 7 &&
      static_cast<size_t>(consumed) == date.size()) {
    return ToUnix(year, MonthIndex(month), day, hour, minute, second, unix_seconds);
  }
  // The obsolete RFC 850 form: "Sunday, 06-Nov-94 08:49:37 GMT".
  if (std::sscanf(date.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", weekday,
                  &day, month, &year, &hour, &minute, &second, &consumed) == 7 &&
      static_cast<size_t>(consumed) == date.size()) {
    // Two-digit years from 70 on are 19xx and those below 70 are 20xx: "94" is 1994, "05" is 2005.
    year += year < 70 ? 2000 : 1900;
    return ToUnix(year, MonthIndex(month), day, hour, minute, second, unix_seconds);
  }
  // The obsolete asctime form: "Sun Nov  6 08:49:37 1994".
  if (std::sscanf(date.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", weekday, month,
                  &day, &hour, &minute, &second, &year, &consumed) == 7 &&
      static_cast<size_t>(consumed) == date.size()) {
    return ToUnix(year, MonthIndex(month), day, hour, minute, second, unix_seconds);
  }
  return false;
}

void ServeStaticFile(const Request& request, Response& response, const StaticFile& file,
                     std::string_view cache_control) {
  const uint64_t size = file.bytes.size();
  const std::string_view content_type = ContentTypeFor(file.name, file.bytes);
  // The validator headers are set before the preconditions, so 304 and 412 answers carry them too.
  response.set_header("Accept-Ranges", "bytes");
  if (!file.etag.empty()) response.set_header("ETag", file.etag);
  if (file.modified_unix > 0) response.set_header("Last-Modified", FormatHttpDate(file.modified_unix));
  if (!cache_control.empty()) response.set_header("Cache-Control", cache_control);

  switch (EvaluatePreconditions(request, file)) {
    case Precondition::kNotModified:
      response.status = 304;
      return;
    case Precondition::kFailed:
      response.status = 412;
      return;
    case Precondition::kPass:
      break;
  }

  // Ranges are defined for GET only; HEAD describes the whole file.
  RangeRequest ranges;
  // A stale If-Range leaves the kind at kIgnored, so the whole file is sent with 200.
  if (request.method == "GET" && request.has_header("Range") && RangeStillApplies(request, file)) {
    ranges = ParseRangeHeader(request.get_header_value("Range"), size);
  }
  std::string boundary;
  // Only a multipart answer needs a boundary; a single range is sent bare.
  if (ranges.kind == RangeRequest::Kind::kRanges && ranges.ranges.size() > 1) {
    Result<std::string> random = RandomString(32);
    // Without a boundary the whole file is still a right answer.
    if (random.has_value()) {
      boundary = *random;
    } else {
      ranges.kind = RangeRequest::Kind::kIgnored;
    }
  }

  switch (ranges.kind) {
    case RangeRequest::Kind::kIgnored:
      response.status = 200;
      response.set_header("Content-Type", content_type);
      response.borrowed_body = file.bytes;
      return;
    case RangeRequest::Kind::kUnsatisfiable:
      response.status = 416;
      response.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    case RangeRequest::Kind::kRanges:
      break;
  }
  response.status = 206;
  if (ranges.ranges.size() == 1) {
    const ByteRange& range = ranges.ranges.front();
    response.set_header("Content-Type", content_type);
    response.set_header("Content-Range", ContentRange(range, size));
    // The single range is lent as a view into the file's bytes, not copied.
    response.borrowed_body = file.bytes.substr(range.start, range.length);
    return;
  }
  // Each part carries its own type and range headers, and the last boundary ends with "--".
  std::string body;
  for (const ByteRange& range : ranges.ranges) {
    body += "--" + boundary + "\r\nContent-Type: ";
    body += content_type;
    body += "\r\nContent-Range: " + ContentRange(range, size) + "\r\n\r\n";
    body += file.bytes.substr(range.start, range.length);
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  response.set_content(std::move(body), "multipart/byteranges; boundary=" + boundary);
}

namespace {

// Every byte but the unreserved ones percent-encoded, so a name can neither
// leave the attribute nor read as a scheme ("javascript:").
std::string EscapeUrlPath(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(static_cast<char>(c)) ||
        c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Each byte becomes two hex digits, its high and low nibble: a space is "%20" and ':' is
      // "%3A".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

}  // namespace

void ServeDirectoryListing(Response& response, const std::vector<ListingEntry>& entries) {
  std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const ListingEntry& entry : entries) {
    const std::string suffix = entry.is_directory ? "/" : "";
    // The href is percent-encoded and the link text HTML-escaped, each on its own; the '/' of a
    // directory is added after escaping, so it stays a path separator.
    page += "<a href=\"" + EscapeUrlPath(entry.name) + suffix + "\">" + EscapeHtml(entry.name) +
            suffix + "</a>\n";
  }
  page += "</pre>\n";
  response.status = 200;
  response.set_content(std::move(page), "text/html; charset=utf-8");
}

}  // namespace kelto::http

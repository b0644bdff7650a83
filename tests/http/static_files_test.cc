// Serving a file from memory: content types, byte ranges, validators and
// conditional requests, HEAD, and the directory listing.
#include "http/static_files.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "http/router.h"
#include "support/router_server.h"

namespace kelto::http {
namespace {

// "start+length" per range, or the kind's name when there are none.
std::string Describe(const RangeRequest& request) {
  // Only the kRanges kind has ranges to print, so the other two kinds return their name at once
  // and kRanges breaks out to the loop; for example, ranges {0,2} and {4,2} give "0+2,4+2".
  switch (request.kind) {
    case RangeRequest::Kind::kIgnored: return "ignored";
    case RangeRequest::Kind::kUnsatisfiable: return "unsatisfiable";
    case RangeRequest::Kind::kRanges: break;
  }
  std::string text;
  for (const ByteRange& range : request.ranges) {
    // A comma goes before every range but the first, so one range prints with no separator.
    if (!text.empty()) text += ",";
    text += std::to_string(range.start) + "+" + std::to_string(range.length);
  }
  return text;
}

// Each case parses a header value against a file size and compares the result in Describe's form;
// for example, "bytes=-3" of 10 is the last three bytes, start 10-3=7 and length 3, so "7+3", and
// "bytes=5-999" is cut at the end to 5+5.
TEST(ParseRangeHeader, ReadsRangesAgainstTheFileSize) {
  struct Case {
    std::string value;
    uint64_t size;
    std::string expected;
  };
  // The table sets the parser's rules: a suffix or open range is resolved against the size, a
  // range past the end is dropped, and the header is unsatisfiable only if none is left. One
  // malformed element makes the whole header ignored, and what is left is sorted, then merged
  // where ranges touch or overlap.
  const Case kCases[] = {
      {"bytes=0-4", 10, "0+5"},
      {"bytes=2-2", 10, "2+1"},
      {"bytes=7-", 10, "7+3"},                 // open end
      {"bytes=-3", 10, "7+3"},                 // suffix
      {"bytes=-30", 10, "0+10"},               // suffix longer than the file
      {"bytes=5-999", 10, "5+5"},              // clipped at the end
      {"bytes=0-1,4-5", 10, "0+2,4+2"},        // several, apart
      {"bytes=4-5, 0-1", 10, "0+2,4+2"},       // sorted by their start
      {"BYTES=0-0", 10, "0+1"},                // the unit ignores case
      {" bytes=0-0 ", 10, "0+1"},
      {"bytes=0-1,,3-4", 10, "0+2,3+2"},       // empty list elements
      {"bytes=0-1,20-30", 10, "0+2"},          // the part beyond the end is dropped
      {"bytes=99999999999999999999999-", 10, "unsatisfiable"},  // saturates, still a position
      {"bytes=0-99999999999999999999999", 10, "0+10"},
      {"bytes=10-", 10, "unsatisfiable"},
      {"bytes=10-20,30-", 10, "unsatisfiable"},
      {"bytes=-0", 10, "unsatisfiable"},
      {"bytes=0-", 0, "unsatisfiable"},        // an empty file has no byte to send
      {"bytes=-5", 0, "unsatisfiable"},
      // Malformed: the header is ignored and the whole file sent.
      {"", 10, "ignored"},
      {"bytes=", 10, "ignored"},
      {"bytes=,", 10, "ignored"},
      {"items=0-1", 10, "ignored"},
      {"bytes 0-1", 10, "ignored"},
      {"bytes=5-1", 10, "ignored"},            // last before first
      {"bytes=a-b", 10, "ignored"},
      {"bytes=1", 10, "ignored"},
      {"bytes=-", 10, "ignored"},
      {"bytes=+1-2", 10, "ignored"},
      {"bytes=0-1,x", 10, "ignored"},          // one bad element spoils the set
      {"bytes=1 -2", 10, "ignored"},
      // Overlapping and adjacent ranges are merged, after suffix and open
      // ranges are resolved against the size.
      {"bytes=0-0,0-0", 10, "0+1"},
      {"bytes=0-4,5-9", 10, "0+10"},           // adjacent
      {"bytes=0-10,5-20", 30, "0+21"},         // overlapping
      {"bytes=0-,0-", 10, "0+10"},
      {"bytes=0-9,2-3", 10, "0+10"},           // one inside the other
      {"bytes=-5,3-4", 10, "3+7"},             // the suffix is 5-9, next to 3-4
      {"bytes=7-,-3", 10, "7+3"},              // the same bytes twice
      {"bytes=8-9,0-2,3-5,6-7", 10, "0+10"},   // a chain, out of order
      {"bytes=5-6,0-1,9-,6-6", 10, "0+2,5+2,9+1"},
      {"bytes=0-1,3-4,3-3", 10, "0+2,3+2"},    // a gap of one byte stays
      {"bytes=0-3,50-60,2-5", 10, "0+6"},      // the unsatisfiable one dropped first
  };
  // SCOPED_TRACE adds the header value and size to any failure, so a failing row can be found in
  // the table.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value + " of " + std::to_string(c.size));
    EXPECT_EQ(Describe(ParseRangeHeader(c.value, c.size)), c.expected);
  }
}

// "bytes=" and `count` copies of `element`, comma-separated.
std::string Repeated(std::string_view element, size_t count) {
  // Repeated("0-0", 3) gives "bytes=0-0,0-0,0-0", a header whose count of ranges is exact.
  std::string value = "bytes=";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) value += ",";
    value += element;
  }
  return value;
}

// At most sixteen ranges are taken, and the count is made before merging or dropping. Seventeen
// copies of one byte, which would merge into one, still make the header ignored, as do seventeen
// ranges all past the end. Empty elements do not count toward the limit.
TEST(ParseRangeHeader, TakesAtMostSixteenRanges) {
  // Sixteen ranges one byte apart: sixteen parts.
  std::string sixteen_apart = "bytes=";
  std::string expected_apart;
  // For i from 0 to 15 this builds "0-0,2-2,...,30-30", one byte each with a one-byte gap so none
  // merge, and the expected "0+1,2+1,...,30+1". Every range stays below the size of 40 used below,
  // so all sixteen survive.
  for (int i = 0; i < 16; ++i) {
    sixteen_apart += (i > 0 ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    expected_apart += (i > 0 ? "," : "") + std::to_string(2 * i) + "+1";
  }
  struct Case {
    std::string what, value, expected;
  };
  const Case kCases[] = {
      {"sixteen that merge", Repeated("0-0", 16), "0+1"},
      {"sixteen apart", sixteen_apart, expected_apart},
      {"seventeen", Repeated("0-0", 17), "ignored"},
      {"seventeen, one beyond the file", Repeated("0-0", 16) + ",90-99", "ignored"},
      {"seventeen, all beyond the file", Repeated("50-60", 17), "ignored"},
      {"thousands", Repeated("0-0", 3900), "ignored"},
      {"empty elements are no ranges", Repeated("0-0", 16) + ",,, ,", "0+1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Every case is read against a 40-byte file, which holds the highest single byte the
    // sixteen-apart case asks for, 30.
    EXPECT_EQ(Describe(ParseRangeHeader(c.value, 40)), c.expected);
  }
}

// A known extension decides the type, matched without regard to case, even when the bytes say
// otherwise. Only an unknown extension or none falls back to sniffing the bytes. In these cases,
// text with a zero byte is sniffed as octet-stream, and empty or UTF-8 text is plain text.
TEST(ContentType, ByExtensionElseSniffed) {
  struct Case {
    std::string name, bytes, expected;
  };
  const Case kCases[] = {
      {"index.html", "", "text/html; charset=utf-8"},
      {"app-Bx1.js", "", "text/javascript; charset=utf-8"},
      {"x.mjs", "", "text/javascript; charset=utf-8"},
      {"APP.CSS", "", "text/css; charset=utf-8"},  // the extension ignores case
      {"a.json", "", "application/json"},
      {"a.js.map", "", "application/json"},
      {"a.svg", "", "image/svg+xml"},
      {"a.png", "", "image/png"},
      {"a.gif", "", "image/gif"},
      {"a.jpg", "", "image/jpeg"},
      {"a.jpeg", "", "image/jpeg"},
      {"a.webp", "", "image/webp"},
      {"favicon.ico", "", "image/x-icon"},
      {"a.woff", "", "font/woff"},
      {"a.woff2", "", "font/woff2"},
      {"a.ttf", "", "font/ttf"},
      {"a.txt", "\x01\x02", "text/plain; charset=utf-8"},  // the table wins over the bytes
      {"a.wasm", "", "application/wasm"},
      // Unknown extensions and none: sniffed.
      {"page", "  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"page.tpl", "<HTML>", "text/html; charset=utf-8"},
      {"image", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {"anim.dat", "GIF89a....", "image/gif"},
      {"photo", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"notes", "plain words\nand lines\n", "text/plain; charset=utf-8"},
      {"utf8", "\xd0\xbf\xd1\x80\xd0\xb8", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"blob", std::string("ab\0cd", 5), "application/octet-stream"},
      {"html.", "<htmlx>", "text/plain; charset=utf-8"},  // "<htmlx" opens no HTML
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContentTypeFor(c.name, c.bytes), c.expected);
  }
}

// These cases accept a name, '-', exactly eight characters of letters, digits, '-' or '_', then an
// extension. They reject eight lower-case letters, another length, a missing extension, a missing
// name, and any other separator or character.
TEST(HasContentHash, RecognisesTheBundlersNames) {
  struct Case {
    std::string name;
    bool hashed;
  };
  const Case kCases[] = {
      {"index-B7xQ2k9a.js", true},
      {"vendor-D-4fa2Qx.js", true},    // '-' inside the hash
      {"Peers-a1b2c3d4.css", true},
      {"chart-x_Y9zzzz.js.map", true},
      {"404-9aZ_k3Lm.png", true},
      {"my-favorite.js", false},       // eight lower-case letters: a word, not a hash
      {"index.js", false},
      {"app-B7xQ2k9.js", false},       // seven characters
      {"app-B7xQ2k9aa.js", false},     // nine
      {"app-B7xQ2k9a", false},         // no extension
      {"app_B7xQ2k9a.js", false},
      {"app-B7xQ+k9a.js", false},
      {"-B7xQ2k9a.js", false},         // no name before the hash
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasContentHash(c.name), c.hashed);
  }
}

// One instant must format as the fixed GMT form and parse from each of the three date forms. A
// wrong zone name, an unknown month, an hour out of range, trailing text or bare seconds must all
// fail.
TEST(HttpDate, FormatsAndReadsAllThreeForms) {
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
  const std::string kSame[] = {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                               "Sun Nov  6 08:49:37 1994"};
  for (const std::string& text : kSame) {
    SCOPED_TRACE(text);
    // seconds starts at zero so a parse that claims success without writing it fails the check
    // against 784111777.
    int64_t seconds = 0;
    ASSERT_TRUE(ParseHttpDate(text, &seconds));
    EXPECT_EQ(seconds, 784111777);
  }
  const std::string kBad[] = {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC",
                              "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
                              "Sun, 06 Nov 1994 08:49:37 GMT trailing", "1700000000"};
  for (const std::string& text : kBad) {
    SCOPED_TRACE(text);
    int64_t seconds = 0;
    // Only the return value is checked here; whatever is left in seconds after a failed parse does
    // not matter.
    EXPECT_FALSE(ParseHttpDate(text, &seconds));
  }
}

// One file behind GET and HEAD /file, over real HTTP.
class StaticFileTest : public ::testing::Test {
 protected:
  // kBytes holds '0' to '9' at offsets 0 to 9 and 'a' to 'j' at offsets 10 to 19, so a range's
  // expected body can be read off by offset; for example, bytes 16-19 are "ghij".
  static constexpr std::string_view kBytes = "0123456789abcdefghij";  // 20 bytes
  // kModified is the instant whose formatted form the tests below expect in Last-Modified and
  // compare against in the date preconditions.
  static constexpr int64_t kModified = 1700000000;                  // Tue, 14 Nov 2023 22:13:20 GMT
  static constexpr std::string_view kTag = "\"tag-of-the-bytes\"";

  // The same handler is registered for GET, HEAD and POST, so the tests can show how the method
  // alone changes the answer, as with If-None-Match, which gives 304 for GET and HEAD but 412 for
  // POST.
  StaticFileTest() {
    auto serve = [](Context& c) {
      ServeStaticFile(c.request(), c.response(),
                      StaticFile{.name = "letters.txt", .bytes = kBytes, .modified_unix = kModified,
                                 .etag = kTag},
                      "no-cache");
    };
    RouteGroup root = router_.Group("/");
    root.GET("/file", serve);
    root.HEAD("/file", serve);
    root.POST("/file", serve);
    // The server is made after the routes are added, from router_, which is declared first and so
    // outlives server_ on destruction.
    server_ = std::make_unique<testing::RouterServer>(router_);
  }

  // Send builds the request by hand, so any method and any header, such as a Range on HEAD or two
  // validators at once, reaches the server as given.
  httplib::Result Send(const std::string& method, const httplib::Headers& headers) {
    httplib::Request request;
    request.method = method;
    request.path = "/file";
    request.headers = headers;
    return server_->Client().send(request);
  }

  Router router_;
  std::unique_ptr<testing::RouterServer> server_;
};

// A plain GET gives 200 with the whole body, its length, Accept-Ranges and both validators, with
// the cache policy passed to ServeStaticFile.
TEST_F(StaticFileTest, WholeFileCarriesItsValidators) {
  auto answer = Send("GET", {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, kBytes);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(answer->get_header_value("Content-Length"), "20");
  EXPECT_EQ(answer->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(answer->get_header_value("ETag"), kTag);
  EXPECT_EQ(answer->get_header_value("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(answer->get_header_value("Cache-Control"), "no-cache");
}

// The answer keeps the whole file's length, 20, while sending no body and no 206.
TEST_F(StaticFileTest, HeadHasTheHeadersAndNoBody) {
  // HEAD describes the whole file even when a range is asked for.
  auto answer = Send("HEAD", {{"Range", "bytes=0-1"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "");
  EXPECT_EQ(answer->get_header_value("Content-Length"), "20");
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(answer->get_header_value("ETag"), kTag);

  // The connection still frames the next answer right after a bodiless one.
  httplib::Client client = server_->Client();
  // A HEAD followed by a GET on one kept-alive connection: if the HEAD answer had sent bytes after
  // its headers, the GET would read them as the start of its own answer and its body would not
  // equal kBytes.
  client.set_keep_alive(true);
  auto head = client.Head("/file");
  auto get = client.Get("/file");
  ASSERT_TRUE(head);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, kBytes);
}

TEST_F(StaticFileTest, RangesAreAnsweredWith206Or416) {
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  const Case kCases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/20"},
      {"bytes=-4", 206, "ghij", "bytes 16-19/20"},
      {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
      {"bytes=18-100", 206, "ij", "bytes 18-19/20"},
      {"bytes=20-", 416, "", "bytes */20"},
      {"bytes=-0", 416, "", "bytes */20"},
      {"bytes=3-1", 200, std::string(kBytes), ""},      // malformed: ignored
      {"pages=1-2", 200, std::string(kBytes), ""},
      // Overlapping and adjacent ranges come as one.
      {"bytes=0-0,0-0", 206, "0", "bytes 0-0/20"},
      {"bytes=0-4,5-9", 206, "0123456789", "bytes 0-9/20"},
      {"bytes=0-10,5-15", 206, "0123456789abcdef", "bytes 0-15/20"},
      {"bytes=0-,0-", 206, std::string(kBytes), "bytes 0-19/20"},
      {Repeated("3-4", 16), 206, "34", "bytes 3-4/20"},
      // More than sixteen ranges: the whole file.
      {Repeated("0-0", 17), 200, std::string(kBytes), ""},
      {Repeated("0-0", 3900), 200, std::string(kBytes), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.range);
    auto answer = Send("GET", {{"Range", c.range}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->get_header_value("Content-Range"), c.content_range);
    // A single range keeps the file's own type; only several parts change it to multipart.
    if (c.status == 206) {
      EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// Requested as 0-1, 18- and 5-6, the parts come sorted as 0-1, 5-6 and 18-19. Each part has its
// own type and range headers, a blank line, the bytes and CRLF, and a closing delimiter ends the
// body.
TEST_F(StaticFileTest, SeveralRangesComeAsMultipartByteranges) {
  // In the order of the file, whatever the order asked.
  auto answer = Send("GET", {{"Range", "bytes=0-1, 18-, 5-6"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 206);
  const std::string type = answer->get_header_value("Content-Type");
  const std::string kPrefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(kPrefix)) << type;
  const std::string boundary = type.substr(kPrefix.size());
  // The check asks for a boundary of at least sixteen characters.
  EXPECT_GE(boundary.size(), 16u);
  // The body opens with "--", so the boundary first appears at offset 2.
  EXPECT_EQ(answer->body.find(boundary), 2u);
  const std::string expected =
      "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/20\r\n\r\n01\r\n" +
      "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 5-6/20\r\n\r\n56\r\n" +
      "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 18-19/20\r\n\r\nij\r\n" +
      "--" + boundary + "--\r\n";
  EXPECT_EQ(answer->body, expected);

  // A fresh boundary per answer: a file cannot be made to contain it.
  auto again = Send("GET", {{"Range", "bytes=0-1,3-4"}});
  ASSERT_TRUE(again);
  // Two answers must not share a Content-Type, which here differs only in the boundary.
  EXPECT_NE(again->get_header_value("Content-Type"), type);

  // One satisfiable range left of several: a plain 206.
  auto single = Send("GET", {{"Range", "bytes=0-1,50-60"}});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->status, 206);
  EXPECT_EQ(single->body, "01");
  EXPECT_EQ(single->get_header_value("Content-Range"), "bytes 0-1/20");

  // Ranges that merge into two parts: two parts, each once.
  auto merged = Send("GET", {{"Range", "bytes=10-11,0-1,1-2,11-12,0-0"}});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->status, 206);
  const std::string merged_type = merged->get_header_value("Content-Type");
  ASSERT_TRUE(merged_type.starts_with(kPrefix)) << merged_type;
  const std::string merged_boundary = merged_type.substr(kPrefix.size());
  EXPECT_EQ(merged->body,
            "--" + merged_boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-2/20\r\n\r\n012\r\n" +
            "--" + merged_boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 10-12/20\r\n\r\nabc\r\n" +
            "--" + merged_boundary + "--\r\n");
}

// The rows set the order of checks. If-Match is compared strongly, so a weak tag fails with 412,
// and it overrides If-Unmodified-Since. If-None-Match matches weakly or on "*", gives 304 for GET
// and HEAD and 412 otherwise, and overrides If-Modified-Since. A date equal to or after kModified
// counts as not modified, and an unreadable date is ignored.
TEST_F(StaticFileTest, ConditionalRequests) {
  struct Case {
    std::string what, method;
    httplib::Headers headers;
    int status;
  };
  const std::string tag(kTag);
  const Case kCases[] = {
      {"tag matches", "GET", {{"If-None-Match", tag}}, 304},
      {"one tag of a list", "GET", {{"If-None-Match", "\"other\", " + tag}}, 304},
      {"weak compare", "GET", {{"If-None-Match", "W/" + tag}}, 304},
      {"star", "GET", {{"If-None-Match", "*"}}, 304},
      {"other tag", "GET", {{"If-None-Match", "\"other\""}}, 200},
      {"HEAD too", "HEAD", {{"If-None-Match", tag}}, 304},
      {"not GET: precondition failed", "POST", {{"If-None-Match", tag}}, 412},
      {"not modified since", "GET", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 304},
      {"later date", "GET", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304},
      {"modified since", "GET", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200},
      {"bad date ignored", "GET", {{"If-Modified-Since", "soon"}}, 200},
      {"If-None-Match wins over the date", "GET",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 200},
      {"If-Match matches", "GET", {{"If-Match", tag}}, 200},
      {"If-Match star", "GET", {{"If-Match", "*"}}, 200},
      {"If-Match other", "GET", {{"If-Match", "\"other\""}}, 412},
      {"If-Match is strong", "GET", {{"If-Match", "W/" + tag}}, 412},
      {"unmodified since", "GET", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 200},
      {"modified after", "GET", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 412},
      {"If-Match wins over the date", "GET",
       {{"If-Match", tag}, {"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto answer = Send(c.method, c.headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    // A 304 repeats ETag and Cache-Control and has no body and no Content-Length.
    if (c.status == 304) {
      EXPECT_EQ(answer->body, "");
      // A 304 tells the validators again, and no length of its own.
      EXPECT_EQ(answer->get_header_value("ETag"), kTag);
      EXPECT_EQ(answer->get_header_value("Cache-Control"), "no-cache");
      EXPECT_FALSE(answer->has_header("Content-Length"));
    }
    if (c.status == 412) {
      EXPECT_EQ(answer->body, "");
    }
  }
}

// Sent with Range bytes=0-1, If-Range keeps the range only for the exact strong tag or the exact
// Last-Modified date. A weak tag, another tag, a later date or unreadable text gives the whole
// file with 200.
TEST_F(StaticFileTest, IfRangeKeepsTheRangeOnlyForTheSameFile) {
  struct Case {
    std::string if_range;
    int status;
  };
  const Case kCases[] = {
      {std::string(kTag), 206},
      {"\"other\"", 200},
      {"W/" + std::string(kTag), 200},  // a weak tag never vouches for bytes
      {"Tue, 14 Nov 2023 22:13:20 GMT", 206},
      {"Wed, 15 Nov 2023 00:00:00 GMT", 200},  // only the exact date
      {"garbage", 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.if_range);
    auto answer = Send("GET", {{"Range", "bytes=0-1"}, {"If-Range", c.if_range}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.status == 206 ? "01" : std::string(kBytes));
  }
}

// Each entry becomes a link whose href is percent-encoded and whose text is HTML-escaped, and a
// directory gets a trailing '/' in both. The odd names check that the href encodes '<', space,
// '=', '(', ')', '&', quotes and ':', and that the text escapes '<', '>', '&' and both quotes.
TEST(DirectoryListing, LinksEveryEntryWithItsNameEscaped) {
  Response response;
  ServeDirectoryListing(response, {{"app.js", false},
                                   {"fonts", true},
                                   {"<img src=x onerror=alert(1)>&\"'.txt", false},
                                   {"javascript:alert(1)", false}});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(response.body.find("<a href=\"app.js\">app.js</a>\n"), std::string::npos);
  EXPECT_NE(response.body.find("<a href=\"fonts/\">fonts/</a>\n"), std::string::npos);
  EXPECT_NE(response.body.find("<a href=\"%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%26%22%27.txt\">"
                               "&lt;img src=x onerror=alert(1)&gt;&amp;&#34;&#39;.txt</a>"),
            std::string::npos)
      << response.body;
  // A name never becomes a link to another scheme.
  EXPECT_NE(response.body.find("<a href=\"javascript%3Aalert%281%29\">"), std::string::npos);
  // No raw "<img" anywhere in the body shows that the name's markup never reaches the page
  // unescaped.
  EXPECT_EQ(response.body.find("<img"), std::string::npos);
}

}  // namespace
}  // namespace kelto::http

#include "util/url.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelto {
namespace {

// What a parsed URL holds, flattened so one row of a table can say it.
std::string Describe(const Url& url) {
  std::string out = "scheme=" + url.scheme + " opaque=" + url.opaque;
  if (url.user.has_value()) {
    out += " user=" + url.user->username;
    if (url.user->password.has_value()) out += " password=" + *url.user->password;
  }
  out += " host=" + url.host + " path=" + url.path + " raw_path=" + url.raw_path;
  out += " query=" + url.raw_query + (url.force_query ? " force_query" : "");
  out += " fragment=" + url.fragment;
  return out;
}

TEST(ParseUrl, OrdinaryUrlsWriteBackByteForByte) {
  const char* kUrls[] = {
      "http://example.com",
      "https://example.com:8443/a/b?x=1&y=2#top",
      "https://example.com:/",  // empty port
      "https://user:pass@example.com/",
      "https://user@example.com/",
      "redis://:secret@cache:6379/0",
      "http://[::1]:8080/metrics",
      "http://[fe80::1%25en0]:80/",
      "https://h/files/a%2Fb/c",     // an escaped '/' stays escaped
      "https://h/a%2fb",             // and so does its lower-case spelling
      "https://h/it's(1)",           // sub-delims left as written
      "https://h/?b=2&a=1&a=0",      // query order and spelling kept
      "https://h/?q=a+b%20c&x",      // the query is never decoded
      "https://h/x?",                // a bare '?'
      "https://h/x??",               // a query that is "?"
      "https://h/#section%202",
      "https://h/#a/b?c=d",
      "mailto:a@b",
      "mailto:a@b?subject=hi",
      "file:///etc/hosts",
      "file:/etc/hosts",
      "//cdn.example.com/x.js",
      "/just/a/path?x=1",
      "relative/path",
      "*",
  };
  for (const char* text : kUrls) {
    SCOPED_TRACE(text);
    Result<Url> url = ParseUrl(text);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->String(), text);
  }
}

TEST(ParseUrl, SplitsIntoDecodedParts) {
  struct Case {
    const char* in;
    const char* parts;
  };
  const Case kCases[] = {
      {"HTTPS://u%40x:p%3Aw@Example.com:8443/a%20b/c?k=v&w#fr%20ag",
       "scheme=https opaque= user=u@x password=p:w host=Example.com:8443 path=/a b/c raw_path= "
       "query=k=v&w fragment=fr ag"},
      {"https://h/a%2Fb", "scheme=https opaque= host=h path=/a/b raw_path=/a%2Fb query= fragment="},
      {"https://u:@h/", "scheme=https opaque= user=u password= host=h path=/ raw_path= query= fragment="},
      {"https://a@b@h/", "scheme=https opaque= user=a@b host=h path=/ raw_path= query= fragment="},
      {"http://[fe80::1%25en0]:80/",
       "scheme=http opaque= host=[fe80::1%en0]:80 path=/ raw_path= query= fragment="},
      {"http://%C3%A9.example/", "scheme=http opaque= host=\xc3\xa9.example path=/ raw_path= query= fragment="},
      {"mailto:a@b?x=1#f", "scheme=mailto opaque=a@b host= path= raw_path= query=x=1 fragment=f"},
      {"https://h/x?", "scheme=https opaque= host=h path=/x raw_path= query= force_query fragment="},
      {"https://h?a#b#c", "scheme=https opaque= host=h path= raw_path= query=a fragment=b#c"},
      {"a+b.c-d:x", "scheme=a+b.c-d opaque=x host= path= raw_path= query= fragment="},
      {"1a/b:c", "scheme= opaque= host= path=1a/b:c raw_path= query= fragment="},
      {"///x", "scheme= opaque= host= path=///x raw_path= query= fragment="},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Result<Url> url = ParseUrl(c.in);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(Describe(*url), c.parts);
  }
}

TEST(ParseUrl, WritesUnusualSpellingsInCanonicalForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case kCases[] = {
      {"HTTP://h/", "http://h/"},
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/caf\xc3\xa9", "http://h/caf%C3%A9"},
      {"http://h/#a b", "http://h/#a%20b"},
      {"http://h/x#", "http://h/x"},
      {"http://\xc3\xa9.example/", "http://%C3%A9.example/"},
      {"http:", "http:"},
      {"http://", "http:"},
      {"http:////x", "http:////x"},
      {"http:/%2F%20x", "http:/%2F%20x"},
      // The path "// x" needs the empty authority in front, or "//" would
      // start a host when read again.
      {"http:/%2F x", "http:////%20x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Result<Url> url = ParseUrl(c.in);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->String(), c.out);
    // The canonical form reads back as the same URL.
    Result<Url> again = ParseUrl(c.out);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->host, url->host);
    EXPECT_EQ(again->path, url->path);
    EXPECT_EQ(again->fragment, url->fragment);
    EXPECT_EQ(again->String(), c.out);
  }
}

TEST(ParseUrl, RejectsMalformedUrls) {
  const std::string kBad[] = {
      "http://h/\x01",
      "http://h/a\tb",
      "http://h/\x7f",
      "http://h/#a\nb",  // in the fragment too
      std::string("http://h/\0", 10),
      ":x",
      "://h/",
      "http://h:8a/",
      "http://h:port/",
      "http://h/%zz",
      "http://h/%4",
      "http://h/a%",
      "http://h/#%g0",
      "http://[::1/",
      "http://[::1]x/",
      "http://[::1]:8a/",
      "http://[not-an-address]/",
      "http://[127.0.0.1]/",
      "http://[::1%25%00]/",
      "http://a b/",
      "http://h%41/",  // escapes in host names are for bytes beyond ASCII
      "http://h{x}/",
      "http://us{er@h/",
      "http://us\xc3\xa9r@h/",
      "http://u%zz@h/",
      "http://u:%@h/",
      "1a:b",  // no scheme, so "1a:b" would be a path whose first segment has ':'
      "-a:b",
  };
  for (const std::string& text : kBad) {
    SCOPED_TRACE(::testing::PrintToString(text));
    Result<Url> url = ParseUrl(text);
    EXPECT_FALSE(url.has_value()) << url->String();
  }
}

TEST(ParseUrl, ErrorsNeverQuoteTheInput) {
  for (const char* text : {"https://user:hunter2@h:hunter2/", "https://h/%zzhunter2", "https://hunter2 x/"}) {
    SCOPED_TRACE(text);
    Result<Url> url = ParseUrl(text);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message().find("hunter2"), std::string::npos) << url.error().message();
  }
}

TEST(UrlWriter, BuildsFromParts) {
  Url url;
  url.scheme = "https";
  url.user = UrlUser{.username = "<redacted>", .password = std::nullopt};
  url.host = "h";
  url.path = "a b";  // no leading '/' under a host
  url.raw_query = "x=1";
  url.fragment = "f g";
  EXPECT_EQ(url.String(), "https://%3Credacted%3E@h/a%20b?x=1#f%20g");

  url.user = UrlUser{.username = "a:b@c", .password = "p/w?"};
  url.path = "/";
  url.raw_query.clear();
  url.fragment.clear();
  EXPECT_EQ(url.String(), "https://a%3Ab%40c:p%2Fw%3F@h/");

  // A raw path that does not decode to the path is ignored.
  url.user.reset();
  url.path = "/a/b";
  url.raw_path = "/x%2Fy";
  EXPECT_EQ(url.String(), "https://h/a/b");

  // A relative reference whose first segment holds ':' gets "./" in front.
  Url relative;
  relative.path = "a:b/c";
  EXPECT_EQ(relative.String(), "./a:b/c");
}

TEST(UrlEscape, KeepsTheBytesOfEachPart) {
  const std::string kText = "a-_.~ !\"#$%&'()*+,/:;<=>?@[]\xc3\xa9";
  struct Case {
    UrlPart part;
    const char* out;
  };
  const Case kCases[] = {
      {UrlPart::kUserInfo, "a-_.~%20%21%22%23$%25&%27%28%29%2A+,%2F%3A;%3C=%3E%3F%40%5B%5D%C3%A9"},
      {UrlPart::kHost, "a-_.~%20!\"%23$%25&'()*+,%2F:;<=>%3F%40[]%C3%A9"},
      {UrlPart::kPath, "a-_.~%20%21%22%23$%25&%27%28%29%2A+,/:;%3C=%3E%3F@%5B%5D%C3%A9"},
      {UrlPart::kQueryComponent,
       "a-_.~+%21%22%23%24%25%26%27%28%29%2A%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5D%C3%A9"},
      {UrlPart::kFragment, "a-_.~%20!%22%23$%25&%27()*+,/:;%3C=%3E?@%5B%5D%C3%A9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(UrlEscape(kText, c.part), c.out);
    Result<std::string> back = UrlUnescape(c.out, c.part == UrlPart::kHost ? UrlPart::kPath : c.part);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, kText);
  }
  EXPECT_EQ(UrlEscape(std::string("\x01\x7f", 2), UrlPart::kPath), "%01%7F");
}

TEST(UrlUnescape, DecodesAndRejectsBadEscapes) {
  struct Case {
    const char* in;
    UrlPart part;
    const char* out;  // null: an error
  };
  const Case kCases[] = {
      {"a+b%20c", UrlPart::kQueryComponent, "a b c"},
      {"a+b%20c", UrlPart::kPath, "a+b c"},
      {"%e2%82%AC", UrlPart::kPath, "\xe2\x82\xac"},
      {"%", UrlPart::kPath, nullptr},
      {"%4", UrlPart::kPath, nullptr},
      {"%4g", UrlPart::kQueryComponent, nullptr},
      {"x%", UrlPart::kFragment, nullptr},
      {"%C3%A9", UrlPart::kHost, "\xc3\xa9"},
      {"a%25b", UrlPart::kHost, "a%b"},
      {"%41", UrlPart::kHost, nullptr},
      {"a/b", UrlPart::kHost, nullptr},
      {"a b", UrlPart::kHost, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Result<std::string> out = UrlUnescape(c.in, c.part);
    if (c.out == nullptr) {
      EXPECT_FALSE(out.has_value()) << *out;
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(*out, c.out);
    }
  }
}

TEST(ParseQuery, SplitsPairsAndSkipsBadOnes) {
  struct Case {
    const char* in;
    QueryValues out;
  };
  const Case kCases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}},
      {"a&b=", {{"a", {""}}, {"b", {""}}}},
      {"a==b", {{"a", {"=b"}}}},
      {"&&=x&", {{"", {"x"}}}},
      {"k+1=v%20w+z", {{"k 1", {"v w z"}}}},
      {"a=1;b=2&c=3", {{"c", {"3"}}}},     // a ';' spoils its pair
      {"x=%zz&y=1&%g=2", {{"y", {"1"}}}},  // so does a bad escape
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseQuery(c.in), c.out);
  }
}

TEST(EncodeQuery, SortsKeysByBytesAndKeepsValueOrder) {
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(EncodeQuery({{"b", {"2"}}, {"a", {"1", "0"}}, {"k 1", {"x&y=z"}}}),
            "a=1&a=0&b=2&k+1=x%26y%3Dz");
  EXPECT_EQ(EncodeQuery({{"a", {"x"}}, {"B", {"y"}}, {"", {"e"}}, {"none", {}}}), "=e&B=y&a=x");

  const QueryValues values = {{"token", {"<redacted>"}}, {"a b", {"", "1+1"}}};
  EXPECT_EQ(ParseQuery(EncodeQuery(values)), values);
}

}  // namespace
}  // namespace kelto

// Masking of log text: URLs with user information or secret query values,
// readable or not, credential assignments in their many spellings (quoted,
// in JSON, in a JSON string of a JSON line), values that are already
// masked, trailing punctuation, and text that must come through untouched.
#include "service/logs/log_text.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace kelto::service {
namespace {

struct MaskCase {
  const char* name;
  std::string in;
  std::string want;
};

void ExpectMasked(const MaskCase& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(SanitizeLogText(c.in), c.want) << "in: " << c.in;
}

TEST(SanitizeLogText, CredentialAssignments) {
  const MaskCase kCases[] = {
      {"empty", "", ""},
      {"nothing secret", "GET /api/peers → 200 (12 ms)", "GET /api/peers → 200 (12 ms)"},
      {"token before a semicolon", "auth token=abc123; retry", "auth token=<redacted>; retry"},
      {"password with colon and blank", "password: hunter2", "password: <redacted>"},
      {"colon without blank", "api_key:xyz", "api_key: <redacted>"},
      {"blanks around the equals sign", "token = abc", "token=<redacted>"},
      {"blanks around the colon", "apikey : abc", "apikey: <redacted>"},
      {"equals sign in the value decides", "secret:a=b", "secret=<redacted>"},
      {"colon inside the value", "password: a:b", "password: <redacted>"},
      {"key in any letter case", "DB_PASSWORD=x1 Secret=x2", "DB_PASSWORD=<redacted> Secret=<redacted>"},
      {"word inside a longer key", "x-access_token-v2=abc", "x-access_token-v2=<redacted>"},
      {"every listed word",
       "passwd=1 passphrase=2 credential=3 api_key=4 apikey=5 authorization=6 signature=7",
       "passwd=<redacted> passphrase=<redacted> credential=<redacted> api_key=<redacted> "
       "apikey=<redacted> authorization=<redacted> signature=<redacted>"},
      {"value ends at ampersand and comma", "token=a&x=1,secret=b,c",
       "token=<redacted>&x=1,secret=<redacted>,c"},
      {"value ends at quotes and angle brackets", R"({"token=abc"} <secret=d>)",
       R"({"token=<redacted>"} <secret=<redacted>>)"},
      {"trailing punctuation kept", "secret=abc).", "secret=<redacted>)."},
      {"already masked", "password=<redacted> ok", "password=<redacted> ok"},
      {"already masked, percent-encoded", "token=%3Credacted%3E.", "token=%3Credacted%3E."},
      {"already masked, encoded in lower case", "token=%3credacted%3e", "token=%3credacted%3e"},
      {"encoded marker with more after it is a value", "token=%3Credacted%3Ex",
       "token=<redacted>"},
      {"bearer scheme and its credential", "Authorization: Bearer eyJ.abc.def next",
       "Authorization: <redacted> next"},
      {"basic scheme in any case", "authorization=basic dXNlcjpwdw==",
       "authorization=<redacted>"},
      {"bearer credential already masked", "Authorization: Bearer <redacted>",
       "Authorization: Bearer <redacted>"},
      {"scheme word alone is the value", "authorization=Bearer, next",
       "authorization=<redacted>, next"},
      {"a word that only looks like a key", "tokens are fine", "tokens are fine"},
      {"bytes that are not UTF-8", "token=\xff\xfe; \xc3", "token=<redacted>; \xc3"},
      {"several assignments on one line", "a password=p1 b token:t2 c",
       "a password=<redacted> b token: <redacted> c"},
      {"the other fragments of a secret key", "Cookie: sid; private_key=2 accessKey=3 bearer=4",
       "Cookie: <redacted>; private_key=<redacted> accessKey=<redacted> bearer=<redacted>"},
      {"a value never starts on the next line", "token=\npassword: p1 token:\r\nx",
       "token=\npassword: <redacted> token:\r\nx"},
      {"a backslash before a quote ends the value", R"({"msg":"q=\"token=abc\" x"})",
       R"({"msg":"q=\"token=<redacted>\" x"})"},
      {"a backslash before other text is part of it", R"(secret=a\u0026b\\c)",
       "secret=<redacted>"},
      {"names without a secret fragment", "user=bob key: k1 tlsKey=/k.pem private-key=x",
       "user=bob key: k1 tlsKey=/k.pem private-key=x"},
      {"passwordless prose", "passwordless login enabled; the token's value",
       "passwordless login enabled; the token's value"},
  };
  for (const MaskCase& c : kCases) ExpectMasked(c);
}

// Quoted values go whole, the quotes stay; the escapes of a JSON string,
// and those of a JSON string inside one (how a JSON line writes a message
// that holds JSON), belong to the value.
TEST(SanitizeLogText, QuotedCredentials) {
  const MaskCase kCases[] = {
      {"JSON after a name", R"(req={"password":"x"})", R"(req={"password": "<redacted>"})"},
      {"JSON object", R"({"password":"x"})", R"({"password": "<redacted>"})"},
      {"JSON with blanks, other keys kept",
       R"({"user": "bob", "api_key" : "k 1", "n": 2, "token": "t"})",
       R"({"user": "bob", "api_key": "<redacted>", "n": 2, "token": "<redacted>"})"},
      {"equals sign and double quotes", R"(password="x")", R"(password="<redacted>")"},
      {"colon and double quotes", R"(password: "x")", R"(password: "<redacted>")"},
      {"blanks inside the quotes", R"(password="correct horse battery" ok)",
       R"(password="<redacted>" ok)"},
      {"escaped quote and backslash inside", R"({"token":"a\"b\\" , "x":1})",
       R"({"token": "<redacted>" , "x":1})"},
      {"single quotes", "{'password': 'x y', 'user': 'bob'}",
       "{'password': '<redacted>', 'user': 'bob'}"},
      {"a scheme inside the quotes", R"("Authorization": "Bearer abc")",
       R"("Authorization": "<redacted>")"},
      {"a scheme before the quotes", R"(Authorization: Bearer "abc def")",
       R"(Authorization: "<redacted>")"},
      {"an unclosed quote runs to the line end", "password=\"x y\nnext: 1",
       "password=\"<redacted>\nnext: 1"},
      {"JSON line, escaped JSON", R"({"msg":"req={\"password\":\"x\"}"})",
       R"({"msg":"req={\"password\": \"<redacted>\"}"})"},
      {"JSON line, escaped string with blanks", R"({"msg":"password: \"x y\" sent"})",
       R"({"msg":"password: \"<redacted>\" sent"})"},
      // The secret is a"b\c, written in JSON inside a JSON string.
      {"JSON line, escaped quote and backslash of the inner JSON",
       R"({"msg":"{\"secret\":\"a\\\"b\\\\c\",\"n\":1}"})",
       R"({"msg":"{\"secret\": \"<redacted>\",\"n\":1}"})"},
      {"already masked", R"({"password": "<redacted>"} password="<redacted>")",
       R"({"password": "<redacted>"} password="<redacted>")"},
      {"already masked, escaped", R"({"msg":"{\"token\": \"<redacted>\"}"})",
       R"({"msg":"{\"token\": \"<redacted>\"}"})"},
      {"an empty string hides nothing", R"(password="" {"token":""})",
       R"(password="" {"token":""})"},
      {"keys that are not secret", R"({"user":"x","key":"y"} username="bob")",
       R"({"user":"x","key":"y"} username="bob")"},
      {"a secret name without separator", R"("password" is required)",
       R"("password" is required)"},
  };
  for (const MaskCase& c : kCases) ExpectMasked(c);
}

// The URL pass relies on the URL redaction of hysteria/secret_redaction.h.
TEST(SanitizeLogText, Urls) {
  const MaskCase kCases[] = {
      {"user information with a password, full stop after",
       "fetch https://user:pw@example.com/path.",
       "fetch https://%3Credacted%3E@example.com/path."},
      {"user name alone", "via socks5://alice@10.0.0.1:1080 now",
       "via socks5://%3Credacted%3E@10.0.0.1:1080 now"},
      {"secret query value", "callback https://h.example/cb?code=1&access_token=abc",
       "callback https://h.example/cb?access_token=%3Credacted%3E&code=1"},
      {"several URLs, punctuation after each",
       "from http://u:p@h1.example/, to ftp://x:y@h2.example/f) done",
       "from http://%3Credacted%3E@h1.example/, to ftp://%3Credacted%3E@h2.example/f) done"},
      {"URL ends at a quote", R"(url="https://a:b@h.example/x")",
       R"(url="https://%3Credacted%3E@h.example/x")"},
      {"URL without secrets", "see https://example.com/docs?lang=en",
       "see https://example.com/docs?lang=en"},
      {"no scheme is no URL", "://u:p@h and 1http://", "://u:p@h and 1http://"},
      {"user information that does not read", "fetch http://admin:s3cr%t@10.0.0.1/ now",
       "fetch http://%3Credacted%3E@10.0.0.1/ now"},
      {"user information with a blank", "dial socks5://bob:pa ss@host:1080 failed",
       "dial socks5://%3Credacted%3E@host:1080 failed"},
      {"user information with blanks and an at sign",
       "dial socks5://bob:a b@c d@host/x, retry",
       "dial socks5://%3Credacted%3E@host/x, retry"},
      {"a URL that does not read keeps its query, secret values masked",
       "GET https://h:port/cb?z=1&token=abc;sig=2 done",
       "GET https://h:port/cb?z=1&token=%3Credacted%3E;sig=2 done"},
      {"a blank after a host and path ends the URL", "see http://h:80/x for bob@example.com",
       "see http://h:80/x for bob@example.com"},
      {"a blank after a host without colon ends the URL", "see http://h for bob@example.com",
       "see http://h for bob@example.com"},
      {"JSON line, URL in an escaped string", R"({"msg":"url=\"https://u:p@h/x\""})",
       R"({"msg":"url=\"https://%3Credacted%3E@h/x\""})"},
      {"JSON line, user information with a blank",
       R"({"msg":"dial \"socks5://bob:pa ss@h\" failed"})",
       R"({"msg":"dial \"socks5://%3Credacted%3E@h\" failed"})"},
      // A JSON line writes "&" as \u0026: the query is one pair to the URL
      // pass, and the assignment pass takes the secret.
      {"JSON line, escaped ampersand before a secret query value",
       R"({"msg":"GET https://h/p?a=1\u0026access_token=abc"})",
       R"({"msg":"GET https://h/p?a=1\u0026access_token=<redacted>"})"},
  };
  for (const MaskCase& c : kCases) ExpectMasked(c);
}

TEST(SplitTrailingPunctuation, StripsTheTrailingRun) {
  struct Case {
    const char* in;
    const char* rest;
    const char* tail;
  };
  const Case kCases[] = {
      {"abc", "abc", ""},          {"abc.", "abc", "."},     {"a.b),;:]}!?", "a.b", "),;:]}!?"},
      {"...", "", "..."},          {"", "", ""},             {"(a)x", "(a)x", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    TrailingPunctuation split = splitTrailingPunctuation(c.in);
    EXPECT_EQ(split.rest, c.rest);
    EXPECT_EQ(split.tail, c.tail);
  }
}

// A log of 1 MiB made of assignments or of URLs is masked whole: every
// value is gone and every line keeps its shape.
TEST(SanitizeLogText, LargeLogsAreMaskedWhole) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  };
  const Case kCases[] = {
      {"assignments", "GET /x token=abcdef password: qwerty\n",
       "GET /x token=<redacted> password: <redacted>\n"},
      {"URLs", "dial https://user:pw@host.example/p?x=1, retry\n",
       "dial https://%3Credacted%3E@host.example/p?x=1, retry\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string log;
    std::string want;
    while (log.size() < (size_t{1} << 20)) {
      log += c.line;
      want += c.want;
    }
    const std::string got = SanitizeLogText(log);
    // The first difference only: the texts themselves are too long to print.
    const auto [at, unused] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    const size_t offset = static_cast<size_t>(at - got.begin());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(offset, std::min(got.size(), want.size()))
        << "first difference: " << got.substr(offset, 80);
  }
}

}  // namespace
}  // namespace kelto::service

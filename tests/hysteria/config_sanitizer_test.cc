#include "hysteria/config_sanitizer.h"

#include <cctype>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hysteria/yaml_document.h"
#include "store/store_fixture.h"
#include "support/process.h"

namespace kelto {
namespace {

struct SanitizeCase {
  const char* name;
  const char* yaml;
  const char* want;
};

// The case's name, so that the test's name in ctest is the same every run
// (gtest would print the struct's bytes, which hold addresses).
void PrintTo(const SanitizeCase& c, std::ostream* out) { *out << c.name; }

// YAML in, YAML out. Output is written with four-space indentation.
const SanitizeCase kSanitizeCases[] = {
    {"traffic stats secret",
     "trafficStats:\n  listen: 127.0.0.1:25000\n  secret: s3cr3t-value\n",
     "trafficStats:\n    listen: 127.0.0.1:25000\n    secret: <redacted>\n"},
    {"userpass keeps user names, redacts passwords",
     "auth:\n  type: userpass\n  userpass:\n    alice: pw-a\n    bob: \"pw b\"\n",
     "auth:\n    type: userpass\n    userpass:\n        alice: <redacted>\n        bob: <redacted>\n"},
    {"acme dns config keeps keys",
     "acme:\n  domains: [a.example.com]\n  dns:\n    name: cloudflare\n    config:\n"
     "      cloudflare_api_token: tok\n      zone: z1\n",
     "acme:\n    domains: [a.example.com]\n    dns:\n        name: cloudflare\n        config:\n"
     "            cloudflare_api_token: <redacted>\n            zone: <redacted>\n"},
    {"auth url with a token in the query",
     "auth:\n  type: http\n  http:\n    url: http://127.0.0.1:8080/hook?z=1&access_token=abc&a=2\n"
     "    insecure: false\n",
     "auth:\n    type: http\n    http:\n        url: "
     "http://127.0.0.1:8080/hook?a=2&access_token=%3Credacted%3E&z=1\n        insecure: false\n"},
    {"masquerade proxy url with user and password",
     "masquerade:\n  type: proxy\n  proxy:\n    url: https://user:pass@backend.example.com/\n"
     "    rewriteHost: true\n",
     "masquerade:\n    type: proxy\n    proxy:\n        url: https://%3Credacted%3E@backend.example.com/\n"
     "        rewriteHost: true\n"},
    {"a quoted url is text like any other",
     "outbound:\n  url: \"https://u:p@h.example/\"\n",
     "outbound:\n    url: https://%3Credacted%3E@h.example/\n"},
    {"secret keys at any depth, whole values, nested keys kept",
     "a:\n  b:\n    apiKey: k1\n    X-Auth-Token: [t1, t2]\n    clientSecretFile:\n      path: /x\n"
     "      nested:\n        - 1\n        - true\n",
     "a:\n    b:\n        apiKey: <redacted>\n        X-Auth-Token: [<redacted>, <redacted>]\n"
     "        clientSecretFile:\n            path: <redacted>\n            nested:\n"
     "                - <redacted>\n                - <redacted>\n"},
    {"tls key is a path, not a secret",
     "tls:\n  cert: /etc/hysteria/cert.pem\n  key: /etc/hysteria/key.pem\n",
     "tls:\n    cert: /etc/hysteria/cert.pem\n    key: /etc/hysteria/key.pem\n"},
    {"numbers, booleans and typed scalars under ordinary keys stay",
     "quic:\n  maxIncomingStreams: 1024\n  disablePathMTUDiscovery: true\n  ratio: 1.5\n"
     "  blob: !!binary aGk=\n  nothing: ~\n",
     "quic:\n    maxIncomingStreams: 1024\n    disablePathMTUDiscovery: true\n    ratio: 1.5\n"
     "    blob: !!binary aGk=\n    nothing: ~\n"},
    {"a tag keeps what it had to spell with %-escapes",
     "note: !O2%22x%20y value\nlink: !<tag:example.com,2026:a%3Eb> v\n",
     "note: !O2%22x%20y value\nlink: !<tag:example.com,2026:a%3Eb> v\n"},
    {"text that reads like a document marker is written quoted",
     "\t--- x\ny\n", "\"--- x y\"\n"},
    {"a secret scalar loses its tag and quoting",
     "obfs:\n  salamander:\n    password: !!str \"quoted pass\"\n    count: 3\n",
     "obfs:\n    salamander:\n        password: <redacted>\n        count: 3\n"},
    {"anchor under an ordinary key, alias under a secret key",
     "defaults: &shared plain-value\nauth:\n  password: *shared\n",
     "defaults: &shared <redacted>\nauth:\n    password: *shared\n"},
    {"a value seen first under an ordinary alias is still redacted under a secret one",
     "base: &b\n  inner: v1\nlist:\n  - *b\nsecret: *b\n",
     "base: &b\n    inner: <redacted>\nlist:\n    - *b\nsecret: *b\n"},
    {"an alias already followed elsewhere is followed again into a secret map",
     "inner: &i {alice: pw-a}\nbase: &b {userpass: *i}\nauth: *b\n",
     "inner: &i {alice: <redacted>}\nbase: &b {userpass: *i}\nauth: *b\n"},
    // A merge key puts the keys of the merged mappings into the mapping
    // that holds it, where the reader of the file sees them.
    {"a merged auth section reaches its secret map",
     "base: &base\n  userpass: {carol: pw-c}\nauth:\n  <<: *base\n  type: userpass\n",
     "base: &base\n    userpass: {carol: <redacted>}\nauth:\n    <<: *base\n    type: userpass\n"},
    {"a quoted merge key merges as well",
     "m: &m {userpass: {alice: v}}\nauth:\n  \"<<\": *m\n",
     "m: &m {userpass: {alice: <redacted>}}\nauth:\n    \"<<\": *m\n"},
    {"comments, key order and merges kept",
     "# server\nlisten: :443 # port\n# auth section\nauth:\n  # kind\n  type: password\n"
     "  password: hunter2 # old one\nbase: &base\n  x: 1\nderived:\n  <<: *base\n  y: 2\n",
     "# server\nlisten: :443 # port\n# auth section\nauth:\n    # kind\n    type: password\n"
     "    password: <redacted> # old one\nbase: &base\n    x: 1\nderived:\n    <<: *base\n"
     "    y: 2\n"},
    {"block scalars and sequences of mappings",
     "outbounds:\n  - name: a\n    type: direct\n  - name: b\n    token: |\n      line1\n      line2\n"
     "note: |\n  first\n  second\n",
     "outbounds:\n    - name: a\n      type: direct\n    - name: b\n      token: <redacted>\n"
     "note: |\n    first\n    second\n"},
    {"comments after the last value",
     "a:\n  - x\n  - [1, 2] # after the list\n\n# the end\n   # indented\n",
     "a:\n    - x\n    - [1, 2]\n# after the list\n# the end\n# indented\n"},
    {"a block scalar keeps lines that look like comments",
     "note: |\n  text\n  # part of the text\n# a comment\n",
     "note: |\n    text\n    # part of the text\n# a comment\n"},
    {"null values at the end, then a comment",
     "a:\n  - x\n  -\n? \"k[1]\"\nlast:  # none\n",
     "a:\n    - x\n    -\n\"k[1]\":\nlast:\n# none\n"},
    {"keys that end in a name",
     "- !custom : v\n- &k : w\n- {!t : x, *k : y}\n",
     "- !custom : v\n- &k : w\n- {!t : x, *k : y}\n"},
    {"only comments", "# nothing here\n#   yet\n", "# nothing here\n#   yet\n"},
    // Comments are masked as log text is, wherever they stand.
    {"credentials in comments",
     "# password: OLD\n# was token=\"a b\" via https://u:p@h.example/\nlisten: :443 # api_key: k1\n"
     "auth:\n  type: password # passwordless is prose\n  # {\"secret\":\"s1\"}\n  x: 1\n"
     "# cookie: c1 and socks5://bob:pa ss@h\n",
     "# password: <redacted>\n# was token=\"<redacted>\" via https://%3Credacted%3E@h.example/\n"
     "listen: :443 # api_key: <redacted>\nauth:\n    type: password # passwordless is prose\n"
     "    # {\"secret\": \"<redacted>\"}\n    x: 1\n"
     "# cookie: <redacted> and socks5://%3Credacted%3E@h\n"},
    {"a url value that does not read", "url: http://admin:s3cr%t@10.0.0.1/\n",
     "url: http://%3Credacted%3E@10.0.0.1/\n"},
    {"text that is no url stays as written",
     "listen: \":443\"\nplain: 'it''s'\nspaces: \"  padded  \"\n",
     "listen: \":443\"\nplain: 'it''s'\nspaces: \"  padded  \"\n"},
};

class SanitizeTable : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeTable, WritesTheRedactedDocument) {
  const SanitizeCase& c = GetParam();
  Result<std::string> out = SanitizeHysteria2ConfigYaml(c.yaml);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, c.want);
  // The output is YAML that sanitizes to itself.
  Result<std::string> again = SanitizeHysteria2ConfigYaml(*out);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *out);
}

INSTANTIATE_TEST_SUITE_P(Cases, SanitizeTable, ::testing::ValuesIn(kSanitizeCases),
                         [](const auto& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(SanitizeHysteria2ConfigYaml, RefusesEmptyAndBrokenDocuments) {
  for (const char* empty : {"", "   ", "\n\t \n"}) {
    Result<std::string> out = SanitizeHysteria2ConfigYaml(empty);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "hysteria2 config is empty");
  }
  Result<std::string> broken = SanitizeHysteria2ConfigYaml("auth:\n  type: [unclosed\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("yaml: line ")) << broken.error().message();
  Result<std::string> control = SanitizeHysteria2ConfigYaml(std::string("a: 1\nb: x\0y\n", 12));
  ASSERT_FALSE(control.has_value());
  EXPECT_EQ(control.error().message(), "yaml: line 2: control characters are not allowed");
  Result<std::string> not_utf8 = SanitizeHysteria2ConfigYaml("a: \xff\xfe\n");
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().message(), "yaml: line 1: invalid UTF-8");
}

// Nine levels of aliases, each doubling the one below: expanded, the last
// one stands for 2^9 copies of the first. The walk follows each alias once
// and the output keeps the aliases, so it stays as small as the input.
TEST(SanitizeHysteria2ConfigYaml, AliasesThatExpandExponentiallyStaySmall) {
  std::string yaml = "a0: &a0 [secretish, \"x\"]\n";
  for (int level = 1; level <= 9; ++level) {
    yaml += fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}]\n", level, level - 1);
  }
  yaml += "password: *a9\n";
  Result<std::string> out = SanitizeHysteria2ConfigYaml(yaml);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_LT(out->size(), 2 * yaml.size());
  // Reached through the secret key, the innermost values are redacted where
  // they are defined.
  EXPECT_TRUE(out->starts_with("a0: &a0 [<redacted>, <redacted>]\n")) << *out;
  EXPECT_TRUE(out->ends_with("password: *a9\n")) << *out;
}

TEST(ExportHysteria2ConfigYaml, ReadsTheFileAfresh) {
  testing::TempDir dir;
  std::string path = dir.Join("config.yaml");
  ScopedEnv env("KELTO_HYSTERIA_CONFIG", path);

  Result<std::string> missing = ExportHysteria2ConfigYaml();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + path + ": no such file or directory");

  testing::WriteFile(path, "trafficStats:\n  secret: one\n");
  EXPECT_EQ(ExportHysteria2ConfigYaml().value_or(""), "trafficStats:\n    secret: <redacted>\n");
  testing::WriteFile(path, "listen: :8443\n");
  EXPECT_EQ(ExportHysteria2ConfigYaml().value_or(""), "listen: :8443\n");
}

}  // namespace
}  // namespace kelto

#include "hysteria/secret_redaction.h"

#include <string>

#include <gtest/gtest.h>

namespace kelto {
namespace {

TEST(IsSecretKey, MatchesFragmentsInAnyCase) {
  struct Case {
    const char* key;
    bool secret;
  };
  const Case kCases[] = {
      {"apiKey", true},
      {"X-Auth-Token", true},
      {"clientSecretFile", true},
      {"PASSWORD", true},
      {"db_passwd", true},
      {"gpgPassphrase", true},
      {"aws_access_key_id", true},
      {"accessKeyId", true},
      {"private_key_pem", true},
      {"Authorization", true},
      {"Set-Cookie", true},
      {"bearer", true},
      {"requestSignature", true},
      {"credentials", true},
      {"key", false},
      {"tlsKey", false},
      {"monkey", false},
      {"private-key", false},  // no fragment spells it with '-'
      {"api-key", false},
      {"sig", false},
      {"pass", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(isSecretKey(c.key), c.secret);
  }
}

TEST(SanitizeURLValue, RedactsUserInfoAndSecretQueryValues) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case kCases[] = {
      // The machine token of an auth callback; the other keys come out sorted.
      {"https://panel.example.com/internal/hysteria/auth?z=9&access_token=tok123&b=2",
       "https://panel.example.com/internal/hysteria/auth?access_token=%3Credacted%3E&b=2&z=9"},
      {"https://user:pass@proxy.example.com:8443/",
       "https://%3Credacted%3E@proxy.example.com:8443/"},
      {"https://user@h/x", "https://%3Credacted%3E@h/x"},
      {"redis://:s3cret@cache:6379/0", "redis://%3Credacted%3E@cache:6379/0"},
      {"https://h/?token=a&token=b&TOKEN=c", "https://h/?TOKEN=%3Credacted%3E&token=%3Credacted%3E"},
      {"https://h/?apiKey=1&Password=2&x=a+b",
       "https://h/?Password=%3Credacted%3E&apiKey=%3Credacted%3E&x=a+b"},
      {"https://h/?secret", "https://h/?secret=%3Credacted%3E"},
      {"mailto:ops@example.com?token=x", "mailto:ops@example.com?token=%3Credacted%3E"},
      {"https://u:p@[::1]:9443/a%2Fb?sig=1&signature=2#frag",
       "https://%3Credacted%3E@[::1]:9443/a%2Fb?sig=1&signature=%3Credacted%3E#frag"},
      // Re-encoding the query drops pairs the query form cannot read, and an
      // unreadable pair that looks secret is reason enough to re-encode.
      {"https://h/?a=1;b=2&token=x&c=%zz", "https://h/?token=%3Credacted%3E"},
      {"https://h/?token=abc;x=1&a=2", "https://h/?a=2"},
      {"https://h/?x=1&password=%zzabc", "https://h/?x=1"},
      {"https://h/?b=1;c=2&a=%zz", "https://h/?b=1;c=2&a=%zz"},
      // Nothing secret: written back as it was.
      {"https://h/x?a=1", "https://h/x?a=1"},
      {"https://h/x?b=2&a=1&key=v", "https://h/x?b=2&a=1&key=v"},
      {"mailto:a@b", "mailto:a@b"},
      // Normalised parts count as a change.
      {" https://h/ ", "https://h/"},
      {"\thttps://h/a b\n", "https://h/a%20b"},
      {"HTTPS://h/", "https://h/"},
      // "scheme://" text that does not read: masked as text, then trimmed.
      {"http://admin:s3cr%t@10.0.0.1/", "http://%3Credacted%3E@10.0.0.1/"},
      {"socks5://bob:pa ss@host:1080", "socks5://%3Credacted%3E@host:1080"},
      {"http://a@b:c d@h:1/x", "http://%3Credacted%3E@h:1/x"},  // up to the last '@'
      {" https://h:port/?token=x ", "https://h:port/?token=%3Credacted%3E"},
      {"https://h/\x01?token=x", "https://h/\x01?token=%3Credacted%3E"},
      // The query keeps its order; ';' separates pairs too, and a key counts
      // decoded as well.
      {"https://u:p:x@h:bad/p?a=1;secret=s&B=2&acc%65ss_token=t&Token=#frag",
       "https://%3Credacted%3E@h:bad/p?a=1;secret=%3Credacted%3E&B=2&"
       "acc%65ss_token=%3Credacted%3E&Token=#frag"},
      // Masked, it reads, and takes the standard form.
      {"HTTP://u:p%@h/?z=1&token=x", "http://%3Credacted%3E@h/?token=%3Credacted%3E&z=1"},
      // Nothing to mask: unchanged and untrimmed.
      {" https://h:port/x?a=1 ", " https://h:port/x?a=1 "},
      {"https://%3Credacted%3E@h:port/", "https://%3Credacted%3E@h:port/"},
      // Not an absolute URL: unchanged and untrimmed.
      {"", ""},
      {"   ", "   "},
      {"plain text", "plain text"},
      {" example.com/path?token=x ", " example.com/path?token=x "},
      {"/etc/hysteria/server.key", "/etc/hysteria/server.key"},
      {"//h/?token=x", "//h/?token=x"},
      {"//u:p%@h/?token=x", "//u:p%@h/?token=x"},
      {"1http://u:p%@h/", "1http://u:p%@h/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(sanitizeURLValue(c.in), c.out);
  }
}

TEST(SanitizeURLValue, RedactingTwiceChangesNothingMore) {
  for (const char* in : {"https://user:pass@h/?token=1&a=2", "https://h/?Cookie=a%20b#x y",
                         "mailto:a@b?passwd=1", "https://h/x?b=2&a=1",
                         "https://u:p@h:port/?token=1;b=2", "HTTP://u:p%@h/?z=1&token=x",
                         " socks5://bob:pa ss@h\x01 "}) {
    SCOPED_TRACE(in);
    const std::string once = sanitizeURLValue(in);
    EXPECT_EQ(sanitizeURLValue(once), once);
  }
}

}  // namespace
}  // namespace kelto

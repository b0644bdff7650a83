/*
 * Tests how hysteria2 share links are built. It covers the URI encoder on its own, the IP-address
 * check, the choice of server name, and the reading of the public host and port from the
 * environment. It also covers Hysteria2Url, which joins a stored peer's sealed secret with the
 * Hysteria2 configuration file and the environment. The table tests set environment variables
 * through ScopedEnv objects scoped to each loop pass. ShareLinkTest points KELTO_HYSTERIA_CONFIG
 * at a file in the test folder and sets the public host, port and domain; single tests override
 * one of these in a nested scope.
 */
#include "service/peers/share_link.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "model/entities.h"
#include "service/peers/peer_secret.h"
#include "store/peer_store.h"
#include "store/store_errors.h"
#include "store/store_fixture.h"
#include "support/process.h"

namespace kelto {
namespace {

// Generated secrets hold only characters allowed unencoded in user info, so the first case expects
// the secret unchanged.
constexpr std::string_view kGeneratedSecret = "office01.Ab3dEf6hIj9kLm2nOp5qRs8t";

TEST(ShareLink, BuildsTheURI) {
  struct Case {
    const char* name;
    std::string_view secret;
    std::string_view host;
    int port;
    std::string_view obfs_type;
    std::string_view obfs_password;
    std::string_view sni;
    std::string_view label;
    ShareInsecure insecure;
    std::string_view uri;
  };
  // The expected URIs encode these rules. The secret is percent-encoded as user info, keeping
  // sub-delimiters, and an IPv6 host is bracketed. Query keys appear in sorted order with form
  // encoding, so a space becomes +. obfs appears only for a known lower-case type with a password.
  // A blank label leaves out the fragment, and characters that would end the authority are encoded
  // in the host.
  const Case kCases[] = {
      {"generated secret stays as it is", kGeneratedSecret, "vpn.example.com", 443, "", "",
       "vpn.example.com", "office01", ShareInsecure::kNo,
       "hysteria2://office01.Ab3dEf6hIj9kLm2nOp5qRs8t@vpn.example.com:443/"
       "?insecure=0&sni=vpn.example.com#office01"},
      {"user info encodes @ : / ? space % and keeps $&+,;=~-_.", "a@b:c/d?e f%g$&+,;=~-_.h",
       "h.example", 1, "", "", "", "x", ShareInsecure::kNo,
       "hysteria2://a%40b%3Ac%2Fd%3Fe%20f%25g$&+,;=~-_.h@h.example:1/?insecure=0#x"},
      {"non-ASCII secret is encoded byte by byte", "пароль1", "h.example", 443, "", "", "", "x",
       ShareInsecure::kNo,
       "hysteria2://%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C1@h.example:443/?insecure=0#x"},
      {"IPv6 host in brackets", "secret", "2001:db8::1", 8443, "", "", "", "x", ShareInsecure::kNo,
       "hysteria2://secret@[2001:db8::1]:8443/?insecure=0#x"},
      {"query sorted and form-encoded", "secret", "h.example", 443, "salamander", "a b&c=d+é",
       "sni.example", "x", ShareInsecure::kNo,
       "hysteria2://secret@h.example:443/"
       "?insecure=0&obfs=salamander&obfs-password=a+b%26c%3Dd%2B%C3%A9&sni=sni.example#x"},
      {"gecko obfuscation", "secret", "h.example", 443, "gecko", "pw", "", "x", ShareInsecure::kNo,
       "hysteria2://secret@h.example:443/?insecure=0&obfs=gecko&obfs-password=pw#x"},
      {"obfuscation without a password is left out", "secret", "h.example", 443, "salamander", "",
       "", "x", ShareInsecure::kNo, "hysteria2://secret@h.example:443/?insecure=0#x"},
      {"unknown obfuscation type is left out", "secret", "h.example", 443, "Salamander", "pw", "",
       "x", ShareInsecure::kNo, "hysteria2://secret@h.example:443/?insecure=0#x"},
      {"insecure flag", "secret", "h.example", 443, "", "", "", "x", ShareInsecure::kYes,
       "hysteria2://secret@h.example:443/?insecure=1#x"},
      {"label encodes # % ^ space and keeps the fragment set", "secret", "h.example", 443, "", "",
       "", "#1 50%^a-_.~$&+,/:;=?@!()*", ShareInsecure::kNo,
       "hysteria2://secret@h.example:443/?insecure=0#%231%2050%25%5Ea-_.~$&+,/:;=?@!()*"},
      {"non-ASCII label", "secret", "h.example", 443, "", "", "", "Пётр", ShareInsecure::kNo,
       "hysteria2://secret@h.example:443/?insecure=0#%D0%9F%D1%91%D1%82%D1%80"},
      {"blank label leaves no fragment", "secret", "h.example", 443, "", "", "", " \t ",
       ShareInsecure::kNo, "hysteria2://secret@h.example:443/?insecure=0"},
      {"host cannot end the authority early", "secret", "h.example/x?y#z", 443, "", "", "", "",
       ShareInsecure::kNo, "hysteria2://secret@h.example%2Fx%3Fy%23z:443/?insecure=0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildHysteria2ShareURI(c.secret, c.host, c.port, c.obfs_type, c.obfs_password, c.sni,
                                     c.label, c.insecure),
              c.uri);
  }
}

TEST(ShareLink, RecognisesIPAddresses) {
  struct Case {
    std::string_view text;
    bool is_ip;
  };
  // Only bare addresses count. Surrounding blanks are allowed, but brackets, a zone suffix, a
  // three-part or out-of-range IPv4 address, and a leading zero are not.
  const Case kCases[] = {
      {"203.0.113.5", true},   {" 203.0.113.5 ", true},  {"::1", true},
      {"2001:db8::1", true},   {"::ffff:1.2.3.4", true}, {"", false},
      {"[::1]", false},        {"fe80::1%eth0", false},  {"vpn.example.com", false},
      {"1.2.3", false},        {"1.2.3.256", false},     {"01.2.3.4", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isIPAddress(c.text), c.is_ip);
  }
}

TEST(ShareLink, ChoosesTheServerName) {
  struct Case {
    const char* name;
    std::string_view acme_domain;
    std::optional<std::string> domain_env;
    std::string_view public_host;
    std::string_view sni;
  };
  // The order of preference is the trimmed ACME domain, then KELTO_DOMAIN unless it is an address,
  // then the public host unless it is an address; otherwise there is no server name.
  const Case kCases[] = {
      {"ACME domain wins over KELTO_DOMAIN", "  acme.example.com ", "vpn.example.com",
       "host.example.com", "acme.example.com"},
      {"KELTO_DOMAIN next, trimmed", "", " vpn.example.com ", "host.example.com",
       "vpn.example.com"},
      {"KELTO_DOMAIN that is an address is passed over", "", "198.51.100.1", "host.example.com",
       "host.example.com"},
      {"public host name last", " ", std::nullopt, "host.example.com", "host.example.com"},
      {"IPv4 public host gives none", "", std::nullopt, "203.0.113.5", ""},
      {"IPv6 public host gives none", "", "::1", "2001:db8::1", ""},
      {"nothing at all", "", "", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv domain(kDomainEnv, c.domain_env);
    EXPECT_EQ(resolveShareSni(c.acme_domain, c.public_host), c.sni);
  }
}

TEST(ShareLink, ReadsThePublicEndpoint) {
  const std::string kHostMessage = "KELTO_PUBLIC_HOST must be set to public domain or IPv4";
  const std::string kPortRequired = "KELTO_PUBLIC_PORT is required";
  const std::string kPortInvalid = "KELTO_PUBLIC_PORT must be a valid port";
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> port;
    std::string expected;  // "host:port" or the error
  };
  const Case kCases[] = {
      {"vpn.example.com", "443", "vpn.example.com:443"},
      {" 2001:db8::1\t", " 8443 ", "2001:db8::1:8443"},
      {"h.example", "1", "h.example:1"},
      {"h.example", "65535", "h.example:65535"},
      {std::nullopt, "443", kHostMessage},
      {"  ", "443", kHostMessage},
      {"0.0.0.0", "443", kHostMessage},
      {"0.0.0.0", std::nullopt, kHostMessage},
      {"h.example", std::nullopt, kPortRequired},
      {"h.example", " ", kPortRequired},
      {"h.example", "0", kPortInvalid},
      {"h.example", "65536", kPortInvalid},
      {"h.example", "443x", kPortInvalid},
      {"h.example", "-443", kPortInvalid},
      {"h.example", "4 43", kPortInvalid},
      {"h.example", "99999999999999999999", kPortInvalid},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host.value_or("<unset>") + " " + c.port.value_or("<unset>"));
    ScopedEnv host(kPublicHostEnv, c.host);
    ScopedEnv port(kPublicPortEnv, c.port);
    Result<PublicEndpoint> endpoint = resolvePublicEndpoint();
    // Folds success and failure into one string, so each case compares against a single expected
    // text.
    std::string got = endpoint.has_value()
                          ? endpoint->host + ":" + std::to_string(endpoint->port)
                          : endpoint.error().message();
    EXPECT_EQ(got, c.expected);
  }
}

// A database with peers, a Hysteria2 configuration file of the test's folder,
// and the public endpoint in the environment.
class ShareLinkTest : public StoreTest {
 protected:
  // Every input that Hysteria2Url reads is set here, so each test overrides only the piece it
  // checks.
  void SetUp() override {
    StoreTest::SetUp();
    config_path_ = dir_ + "/config.yaml";
    env_config_.emplace("KELTO_HYSTERIA_CONFIG", config_path_);
    env_host_.emplace(kPublicHostEnv, "203.0.113.5");
    env_port_.emplace(kPublicPortEnv, "8443");
    env_domain_.emplace(kDomainEnv, "panel.example.com");
  }
  void TearDown() override {
    // The environment guards are released in the reverse order of setup, before the store is torn
    // down.
    env_domain_.reset();
    env_port_.reset();
    env_host_.reset();
    env_config_.reset();
    StoreTest::TearDown();
  }

  void WriteConfig(const std::string& yaml) { testing::WriteFile(config_path_, yaml); }

  // Saves a peer whose sealed secret is `secret` sealed, or `sealed` as given.
  int64_t AddPeer(const std::string& name, const std::string& secret,
                  std::optional<std::string> sealed = std::nullopt) {
    Peer peer;
    peer.Name = name;
    // AuthId and SecretDigest are numbered from peers_, so each saved peer gets distinct values.
    peer.AuthId = "auth-" + std::to_string(++peers_);
    peer.SecretDigest = "digest-" + std::to_string(peers_);
    // Without an explicit sealed value the secret is sealed by EncryptPeerSecret; passing sealed
    // stores its text as is, which the failing test uses for a secret kept in the clear.
    if (!sealed.has_value()) {
      Result<std::string> sealing = EncryptPeerSecret(secret);
      EXPECT_TRUE(sealing.has_value()) << sealing.error().message();
      sealed = sealing.value_or("");
    }
    peer.SecretEncrypted = *sealed;
    Result<int64_t> id = SharedPeerTx().SavePeer(peer);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }

  static std::string Url(int64_t id) {
    Result<std::string> url = Hysteria2Url(id);
    // Prefixes errors with "error: ", so tests can compare success and failure as plain strings.
    return url.has_value() ? *url : "error: " + url.error().message();
  }

  std::string config_path_;
  std::optional<ScopedEnv> env_config_, env_host_, env_port_, env_domain_;
  int peers_ = 0;
};

constexpr std::string_view kFullConfig =
    "listen: :443\n"
    "obfs:\n"
    "  type: salamander\n"
    "  salamander:\n"
    "    password: ob fs\n"
    "acme:\n"
    "  domains:\n"
    "    - vpn.example.com\n"
    "    - other.example.com\n"
    "trafficStats:\n"
    "  listen: 127.0.0.1:25413\n";

TEST_F(ShareLinkTest, BuildsThePeersLinkFromConfigEnvironmentAndSecret) {
  WriteConfig(std::string(kFullConfig));
  // The name is trimmed and used as the label, with # encoded as %23; the secret's @ and : are
  // percent-encoded.
  int64_t id = AddPeer("  office#1 ", "my@secret:x");
  EXPECT_EQ(Url(id),
            "hysteria2://my%40secret%3Ax@203.0.113.5:8443/"
            "?insecure=0&obfs=salamander&obfs-password=ob+fs&sni=vpn.example.com#office%231");
}

TEST_F(ShareLinkTest, FallsBackToDomainAndHost) {
  WriteConfig("listen: :443\nobfs:\n  type: salamander\n  salamander:\n    password: ''\n");
  int64_t blank_name = AddPeer("  ", "secret01");
  EXPECT_EQ(Url(blank_name),
            "hysteria2://secret01@203.0.113.5:8443/?insecure=0&sni=panel.example.com#203.0.113.5");

  // Without KELTO_DOMAIN and with an IPv6 public host there is no server name, so sni is omitted
  // and the host is bracketed.
  ScopedEnv no_domain(kDomainEnv, std::nullopt);
  ScopedEnv ipv6(kPublicHostEnv, "2001:db8::7");
  int64_t named = AddPeer("office02", "secret02");
  EXPECT_EQ(Url(named), "hysteria2://secret02@[2001:db8::7]:8443/?insecure=0#office02");
}

TEST_F(ShareLinkTest, FailsAtTheFirstMissingPiece) {
  WriteConfig(std::string(kFullConfig));
  int64_t good = AddPeer("office01", "secret01");
  int64_t plain = AddPeer("office02", "", "secret-in-the-clear");

  // No configuration file: the reader's error, before anything else.
  {
    // The missing file is reported even though the host is unset as well, which shows the file is
    // read first.
    ScopedEnv missing("KELTO_HYSTERIA_CONFIG", dir_ + "/absent.yaml");
    ScopedEnv no_host(kPublicHostEnv, std::nullopt);
    EXPECT_EQ(Url(good),
              "error: open " + dir_ + "/absent.yaml: no such file or directory");
  }
  // A configuration with no top-level listen address, or an empty one, is reported as
  // kHysteria2ConfigEmpty ahead of the unset host.
  for (std::string config : {"trafficStats:\n  listen: :25413\n", "listen: ''\n"}) {
    SCOPED_TRACE(config);
    WriteConfig(config);
    ScopedEnv no_host(kPublicHostEnv, std::nullopt);
    Result<std::string> url = Hysteria2Url(good);
    ASSERT_FALSE(url.has_value());
    EXPECT_TRUE(url.error().Is(kHysteria2ConfigEmpty)) << url.error().message();
  }
  WriteConfig(std::string(kFullConfig));
  {
    ScopedEnv any_address(kPublicHostEnv, "0.0.0.0");
    // Peer 999 does not exist, yet the endpoint errors win, so the peer is looked up only after
    // the configuration and environment pass.
    EXPECT_EQ(Url(999), "error: KELTO_PUBLIC_HOST must be set to public domain or IPv4");
  }
  {
    ScopedEnv bad_port(kPublicPortEnv, "65536");
    EXPECT_EQ(Url(999), "error: KELTO_PUBLIC_PORT must be a valid port");
  }
  Result<std::string> missing = Hysteria2Url(999);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kPeerNotFound));

  // A stored secret without the v1: prefix is refused and not shared.
  EXPECT_EQ(Url(plain),
            "error: секрет пира хранится в неизвестном формате: ожидался префикс \"v1:\". KELTO "
            "хранит секреты пиров только зашифрованными");
  // The properly sealed peer still yields a link after the failures; only the start of the URI is
  // compared.
  EXPECT_EQ(Url(good).rfind("hysteria2://secret01@", 0), 0u) << Url(good);
}

}  // namespace
}  // namespace kelto

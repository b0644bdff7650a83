#include "hysteria/config_profile.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/store_fixture.h"
#include "support/process.h"

namespace kelto {
namespace {

Hysteria2ProfileVo ProfileOf(const std::string& yaml) {
  Result<Hysteria2ServerConfig> config = DecodeHysteria2Config(yaml);
  EXPECT_TRUE(config.has_value()) << config.error().message();
  return config.has_value() ? hysteria2ProfileFromConfig(*config) : Hysteria2ProfileVo{};
}

TEST(Hysteria2Profile, ObfsPasswordCountsOnlyForTheNamedRecord) {
  struct Case {
    const char* yaml;
    bool password_set;
    std::optional<int64_t> min_packet;
  };
  const Case cases[] = {
      {"obfs:\n  type: salamander\n  salamander:\n    password: p\n", true, std::nullopt},
      {"obfs:\n  type: salamander\n  salamander:\n    password: \"  \"\n", false, std::nullopt},
      {"obfs:\n  type: Salamander\n  salamander:\n    password: p\n", false, std::nullopt},
      {"obfs:\n  type: salamander\n  gecko:\n    password: p\n", false, std::nullopt},
      {"obfs:\n  type: gecko\n  gecko:\n    password: p\n    minPacketSize: 100\n", true, 100},
      {"obfs:\n  type: gecko\n  gecko:\n    minPacketSize: 100\n", false, 100},
      {"obfs:\n  type: other\n  salamander:\n    password: p\n", false, std::nullopt},
  };
  for (const Case& c : cases) {
    Hysteria2ProfileVo profile = ProfileOf(c.yaml);
    ASSERT_TRUE(profile.obfs.has_value()) << c.yaml;
    EXPECT_EQ(profile.obfs->passwordSet, c.password_set) << c.yaml;
    EXPECT_EQ(profile.obfs->minPacketSize, c.min_packet) << c.yaml;
  }
}

TEST(Hysteria2Profile, SecretsBecomeFlagsAndNeverAppear) {
  Hysteria2ProfileVo profile = ProfileOf(
      "auth:\n  type: userpass\n  password: top\n  userpass:\n    alice: pa\n"
      "  http:\n    url: https://h.example/auth?access_token=tk&b=2\n    insecure: true\n"
      "trafficStats:\n  listen: 127.0.0.1:25000\n  secret: \"  s  \"\n"
      "acme:\n  dns:\n    name: cloudflare\n    config:\n      zeta: z\n      api_token: t\n");
  ASSERT_TRUE(profile.auth.has_value());
  EXPECT_EQ(profile.auth->type, "userpass");
  EXPECT_EQ(profile.auth->url, "https://h.example/auth?access_token=%3Credacted%3E&b=2");
  EXPECT_EQ(profile.auth->insecure, true);
  ASSERT_TRUE(profile.trafficStats.has_value());
  EXPECT_TRUE(profile.trafficStats->secretSet);
  EXPECT_EQ(profile.trafficStats->listen, "127.0.0.1:25000");
  ASSERT_TRUE(profile.acme.has_value());
  EXPECT_EQ(profile.acme->dnsProvider, "cloudflare");
  EXPECT_EQ(profile.acme->dnsConfigKeys, (std::vector<std::string>{"api_token", "zeta"}));
  EXPECT_TRUE(profile.acme->domains.empty());

  Hysteria2ProfileVo blank = ProfileOf("trafficStats:\n  secret: \" \"\nauth:\n  type: password\n");
  EXPECT_FALSE(blank.trafficStats->secretSet);
  EXPECT_EQ(blank.auth->url, std::nullopt);
  EXPECT_EQ(blank.auth->insecure, std::nullopt);
}

TEST(Hysteria2ConfigDrift, ListsUnknownTopLevelKeysSorted) {
  struct Case {
    const char* yaml;
    std::vector<std::string> drift;
  };
  const Case cases[] = {
      {"zzz: 1\nlisten: :443\nmasquerade:\n  type: file\n", {"masquerade", "zzz"}},
      {"listen: :443\nauth: {}\nquic: {}\n", {}},
      {"speedTest: true\nacl: {}\noutbounds: []\nresolver: {}\nsniff: {}\n",
       {"acl", "outbounds", "resolver", "sniff", "speedTest"}},
      {"base: &b {extra: 1}\n<<: *b\n", {"base", "extra"}},
      {"", {}},
      {"- a\n- b\n", {}},         // not a mapping
      {"a: [unclosed\n", {}},     // not YAML
      {"? [x]\n: 1\nb: 2\n", {}}  // a key that is not text
  };
  for (const Case& c : cases) EXPECT_EQ(hysteria2ConfigDrift(c.yaml), c.drift) << c.yaml;
}

TEST(BuildHysteria2Profile, FileStates) {
  testing::TempDir dir;
  std::string path = dir.Join("config.yaml");
  ScopedEnv env("KELTO_HYSTERIA_CONFIG", path);

  Result<Hysteria2ProfileVo> missing = BuildHysteria2Profile();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + path + ": no such file or directory");

  testing::WriteFile(path, "");
  Result<Hysteria2ProfileVo> empty = BuildHysteria2Profile();
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->listen.has_value() || empty->auth.has_value() || empty->quic.has_value());
  EXPECT_TRUE(empty->drift.empty());

  testing::WriteFile(path, "quic:\n  maxIncomingStreams: lots\n");
  Result<Hysteria2ProfileVo> wrong_type = BuildHysteria2Profile();
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(wrong_type.error().message(),
            "yaml: line 2: cannot unmarshal !!str `lots` into int64 (quic.maxIncomingStreams)");

  testing::WriteFile(path, "listen: :443\nfoo: 1\n");
  Result<Hysteria2ProfileVo> fine = BuildHysteria2Profile();
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->listen, ":443");
  EXPECT_EQ(fine->drift, std::vector<std::string>{"foo"});
}

}  // namespace
}  // namespace kelto

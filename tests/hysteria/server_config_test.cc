// The Hysteria2 configuration model: lenient decoding, the Traffic Stats port
// lookup with its messages, the share helpers and the file cache.
#include "hysteria/server_config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/store_fixture.h"
#include "support/log_file.h"
#include "support/process.h"
#include "util/paths.h"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// "" on success, else the error's text.
template <typename T>
std::string ErrorText(const Result<T>& result) {
  return result.has_value() ? "" : result.error().message();
}

// The operator message for a Traffic Stats listener on another host.
std::string UnreachableText(std::string_view host) {
  std::string text =
      "trafficStats.listen слушает %s, а админка обращается к Traffic Stats API строго через "
      "127.0.0.1: слушатель на конкретном адресе соединения на 127.0.0.1 не принимает. Пока "
      "адреса расходятся, лимит устройств, учёт трафика и принудительное отключение не "
      "работают. Верните 127.0.0.1 через `kelto-orchestrator reconfigure`";
  text.replace(text.find("%s"), 2, host);
  return text;
}

Hysteria2ServerConfig MustDecode(std::string_view yaml) {
  Result<Hysteria2ServerConfig> config = DecodeHysteria2Config(yaml);
  EXPECT_TRUE(config.has_value()) << config.error().message();
  return config.value_or(Hysteria2ServerConfig{});
}

// ---- parseTrafficStatsPort and the host rule ------------------------------

TEST(ParseTrafficStatsPort, ListenValues) {
  struct Case {
    std::string listen;
    int64_t port;       // when `error` is empty
    std::string error;  // exact text
  };
  const Case kCases[] = {
      {":25413", 25413, ""},
      {" :25413 ", 25413, ""},
      {"\t:25413\n", 25413, ""},
      {"0.0.0.0:9999", 9999, ""},
      {"127.0.0.1:9999", 9999, ""},
      {"[127.0.0.1]:9999", 9999, ""},
      {":1", 1, ""},
      {":65535", 65535, ""},
      {":+80", 80, ""},
      {"localhost:9999", 0, UnreachableText("localhost")},
      {"[::1]:9999", 0, UnreachableText("::1")},
      {"[::]:9999", 0, UnreachableText("::")},
      {"192.0.2.1:9999", 0, UnreachableText("192.0.2.1")},
      // The host is refused before the port is looked at.
      {"192.0.2.1:abc", 0, UnreachableText("192.0.2.1")},
      {"127.0.0.1:0", 0, "port out of range"},
      {":0", 0, "port out of range"},
      {"127.0.0.1:65536", 0, "port out of range"},
      {":-1", 0, "port out of range"},
      {"127.0.0.1:abc", 0, "invalid port \"abc\""},
      {"127.0.0.1:", 0, "invalid port \"\""},
      {":99999999999999999999", 0, "invalid port \"99999999999999999999\""},
      {"25413", 0, "address 25413: missing port in address"},
      {"[::1", 0, "address [::1: missing ']' in address"},
      {"[::1]", 0, "address [::1]: missing port in address"},
      {"[::1]9999", 0, "address [::1]9999: missing port in address"},
      {"[::1]:99:1", 0, "address [::1]:99:1: too many colons in address"},
      {"a:b:1", 0, "address a:b:1: too many colons in address"},
      {"127.0.0.1]:1", 0, "address 127.0.0.1]:1: unexpected ']' in address"},
      {"", 0, "empty listen"},
      {"   ", 0, "empty listen"},
      {"\t\n", 0, "empty listen"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("listen: [" + c.listen + "]");
    Result<int64_t> port = parseTrafficStatsPort(c.listen);
    EXPECT_EQ(ErrorText(port), c.error);
    if (c.error.empty() && port.has_value()) {
      EXPECT_EQ(*port, c.port);
    }
  }
}

TEST(ParseTrafficStatsPort, FixedErrorsKeepTheirIdentity) {
  EXPECT_TRUE(parseTrafficStatsPort(" ").error().Is(kEmptyListen));
  EXPECT_TRUE(parseTrafficStatsPort(":70000").error().Is(kPortOutOfRange));
}

TEST(AssertTrafficStatsHostReachable, OnlyLoopbackAndAllInterfacesPass) {
  for (std::string_view host : {"", "  ", "127.0.0.1", " 127.0.0.1 ", "0.0.0.0", "\t0.0.0.0"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(assertTrafficStatsHostReachable(host).has_value());
  }
  struct Refused {
    std::string_view host;
    std::string_view named;  // the host as the message names it
  };
  const Refused kRefused[] = {{"localhost", "localhost"}, {"::1", "::1"},
                              {"::", "::"},               {" 127.0.0.2 ", "127.0.0.2"},
                              {"127.0.0.1.", "127.0.0.1."}, {"0", "0"}};
  for (const Refused& c : kRefused) {
    SCOPED_TRACE(c.host);
    Status status = assertTrafficStatsHostReachable(c.host);
    EXPECT_EQ(ErrorText(status), UnreachableText(c.named));
  }
}

// ---- Decoding ---------------------------------------------------------------

constexpr std::string_view kRealisticConfig = R"yaml(# written by the installer
listen: :443
version: 7                     # unknown top-level keys are ignored
tls:
  cert: /etc/hysteria/server.crt
  key: /etc/hysteria/server.key
  sniGuard: strict
  unknownTlsKnob: [1, 2, 3]
acme:
  domains:
    - vpn.example.com
    - alt.example.com
  email: admin@example.com
  dns:
    name: cloudflare
    config:
      cloudflare_api_token: tok
      zone: 42
    extra: {a: 1}
obfs:
  type: salamander
  salamander:
    password: "  pass word  "
    strength: high
quic:
  initStreamReceiveWindow: 8388608
  maxConnReceiveWindow: 18446744073709551615
  maxIdleTimeout: 30s
  maxIncomingStreams: 1024
  disablePathMTUDiscovery: yes
  disableStatelessReset: False
bandwidth:
  up: 1 gbps
  down: 1 gbps
ignoreClientBandwidth:
speedTest: ~
disableUDP: false
udpIdleTimeout: 60
auth:
  type: http
  userpass:
    alice: "1234"
    bob: 5678
  http:
    url: http://127.0.0.1:8081/internal/hysteria/auth
    insecure: false
    headers: {X-Unknown: 1}
outbounds:
  - name: direct
    type: direct
    direct:
      mode: auto
      fastOpen: true
      tuning: {x: 1}
  - name: proxy
    socks5:
      addr: 10.0.0.2:1080
    weight: 3
masquerade:
  type: string
  string:
    content: hello
    headers:
      content-type: text/plain
    statusCode: 200
realm:
  stunServers: [stun.example.com:3478]
  portMapping:
    enabled: on
trafficStats:
  listen: 127.0.0.1:25413
  secret: s3cret
  future: true
)yaml";

TEST(DecodeHysteria2Config, RealisticFileWithUnknownKeysAtEveryLevel) {
  Hysteria2ServerConfig config = MustDecode(kRealisticConfig);

  EXPECT_EQ(config.Listen, ":443");
  ASSERT_TRUE(config.TLS.has_value());
  EXPECT_EQ(config.TLS->Cert, "/etc/hysteria/server.crt");
  EXPECT_EQ(config.TLS->Key, "/etc/hysteria/server.key");
  EXPECT_EQ(config.TLS->SniGuard, "strict");
  EXPECT_EQ(config.TLS->ClientCA, std::nullopt);

  ASSERT_TRUE(config.ACME.has_value());
  EXPECT_THAT(config.ACME->Domains, ElementsAre("vpn.example.com", "alt.example.com"));
  EXPECT_EQ(config.ACME->Email, "admin@example.com");
  EXPECT_EQ(config.ACME->CA, std::nullopt);
  ASSERT_TRUE(config.ACME->DNS.has_value());
  EXPECT_EQ(config.ACME->DNS->Name, "cloudflare");
  EXPECT_EQ(config.ACME->DNS->Config,
            (std::map<std::string, std::string>{{"cloudflare_api_token", "tok"}, {"zone", "42"}}));

  ASSERT_TRUE(config.Obfs.has_value());
  EXPECT_EQ(config.Obfs->Type, "salamander");
  ASSERT_TRUE(config.Obfs->Salamander.has_value());
  EXPECT_EQ(config.Obfs->Salamander->Password, "  pass word  ");
  EXPECT_EQ(config.Obfs->Gecko, std::nullopt);

  ASSERT_TRUE(config.QUIC.has_value());
  EXPECT_EQ(config.QUIC->InitStreamReceiveWindow, 8388608u);
  EXPECT_EQ(config.QUIC->MaxStreamReceiveWindow, std::nullopt);
  EXPECT_EQ(config.QUIC->MaxConnectionReceiveWindow, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(config.QUIC->MaxIdleTimeout, "30s");
  EXPECT_EQ(config.QUIC->MaxIncomingStreams, 1024);
  EXPECT_EQ(config.QUIC->DisablePathMTUDiscovery, true);
  EXPECT_EQ(config.QUIC->DisableStatelessReset, false);

  ASSERT_TRUE(config.Bandwidth.has_value());
  EXPECT_EQ(config.Bandwidth->Up, "1 gbps");
  EXPECT_EQ(config.IgnoreClientBandwidth, std::nullopt);
  EXPECT_EQ(config.SpeedTest, std::nullopt);
  EXPECT_EQ(config.DisableUDP, false);
  EXPECT_EQ(config.UDPIdleTimeout, "60");
  EXPECT_EQ(config.Congestion, std::nullopt);
  EXPECT_EQ(config.ECH, std::nullopt);

  ASSERT_TRUE(config.Auth.has_value());
  EXPECT_EQ(config.Auth->Type, "http");
  EXPECT_EQ(config.Auth->Userpass,
            (std::map<std::string, std::string>{{"alice", "1234"}, {"bob", "5678"}}));
  ASSERT_TRUE(config.Auth->HTTP.has_value());
  EXPECT_EQ(config.Auth->HTTP->URL, "http://127.0.0.1:8081/internal/hysteria/auth");
  EXPECT_EQ(config.Auth->HTTP->Insecure, false);

  ASSERT_EQ(config.Outbounds.size(), 2u);
  EXPECT_EQ(config.Outbounds[0].Name, "direct");
  ASSERT_TRUE(config.Outbounds[0].Direct.has_value());
  EXPECT_EQ(config.Outbounds[0].Direct->Mode, "auto");
  EXPECT_EQ(config.Outbounds[0].Direct->FastOpen, true);
  EXPECT_EQ(config.Outbounds[0].Direct->BindIPv4, std::nullopt);
  EXPECT_EQ(config.Outbounds[1].Name, "proxy");
  EXPECT_EQ(config.Outbounds[1].Type, std::nullopt);
  ASSERT_TRUE(config.Outbounds[1].SOCKS5.has_value());
  EXPECT_EQ(config.Outbounds[1].SOCKS5->Addr, "10.0.0.2:1080");

  ASSERT_TRUE(config.Masquerade.has_value());
  ASSERT_TRUE(config.Masquerade->String.has_value());
  EXPECT_EQ(config.Masquerade->String->Content, "hello");
  EXPECT_EQ(config.Masquerade->String->Headers,
            (std::map<std::string, std::string>{{"content-type", "text/plain"}}));
  EXPECT_EQ(config.Masquerade->String->StatusCode, 200);

  ASSERT_TRUE(config.Realm.has_value());
  EXPECT_THAT(config.Realm->StunServers, ElementsAre("stun.example.com:3478"));
  ASSERT_TRUE(config.Realm->PortMapping.has_value());
  EXPECT_EQ(config.Realm->PortMapping->Enabled, true);

  ASSERT_TRUE(config.TrafficStats.has_value());
  EXPECT_EQ(config.TrafficStats->Listen, "127.0.0.1:25413");
  EXPECT_EQ(config.TrafficStats->Secret, "s3cret");
}

TEST(DecodeHysteria2Config, EmptyDocumentsGiveAnEmptyModel) {
  for (std::string_view yaml : {"", "\n\n", "# only a comment\n", "---\n", "~\n", "null"}) {
    SCOPED_TRACE(std::string(yaml));
    Hysteria2ServerConfig config = MustDecode(yaml);
    EXPECT_EQ(config.Listen, std::nullopt);
    EXPECT_EQ(config.TrafficStats, std::nullopt);
    EXPECT_THAT(config.Outbounds, IsEmpty());
  }
}

TEST(DecodeHysteria2Config, MismatchedValuesFailTheWholeRead) {
  struct Case {
    std::string_view yaml;
    std::string error;
  };
  const Case kCases[] = {
      {"listen: :443\nquic:\n  maxIncomingStreams: fast\n",
       "yaml: line 3: cannot unmarshal !!str `fast` into int64 (quic.maxIncomingStreams)"},
      {"quic: {maxIncomingStreams: \"12\"}\n",
       "yaml: line 1: cannot unmarshal !!str `12` into int64 (quic.maxIncomingStreams)"},
      {"quic:\n  maxIncomingStreams: supersecretvalue\n",
       "yaml: line 2: cannot unmarshal !!str `superse...` into int64 (quic.maxIncomingStreams)"},
      {"quic:\n  maxIncomingStreams: 9223372036854775808\n",
       "yaml: line 2: cannot unmarshal !!int `9223372...` into int64 (quic.maxIncomingStreams): "
       "value out of range"},
      {"quic:\n  initStreamReceiveWindow: -1\n",
       "yaml: line 2: cannot unmarshal !!int `-1` into uint64 (quic.initStreamReceiveWindow): "
       "value out of range"},
      {"quic:\n  maxStreamReceiveWindow: 18446744073709551616\n",
       "yaml: line 2: cannot unmarshal !!int `1844674...` into uint64 (quic.maxStreamReceiveWindow): "
       "value out of range"},
      {"obfs:\n  type: gecko\n  gecko:\n    minPacketSize: 1.5\n",
       "yaml: line 4: cannot unmarshal !!float `1.5` into int64 (obfs.gecko.minPacketSize)"},
      {"masquerade:\n  string:\n    statusCode: true\n",
       "yaml: line 3: cannot unmarshal !!bool `true` into int64 (masquerade.string.statusCode)"},
      {"disableUDP: maybe\n", "yaml: line 1: cannot unmarshal !!str `maybe` into bool (disableUDP)"},
      {"disableUDP: \"true\"\n",
       "yaml: line 1: cannot unmarshal !!str `true` into bool (disableUDP)"},
      {"disableUDP: 1\n", "yaml: line 1: cannot unmarshal !!int `1` into bool (disableUDP)"},
      // A mapping or list is reported at the line of its key.
      {"listen:\n  host: 0.0.0.0\n", "yaml: line 1: cannot unmarshal !!map into string (listen)"},
      {"quic:\n  maxIncomingStreams: [\n    1]\n",
       "yaml: line 2: cannot unmarshal !!seq into int64 (quic.maxIncomingStreams)"},
      {"listen: [a]\n", "yaml: line 1: cannot unmarshal !!seq into string (listen)"},
      {"obfs: salamander\n", "yaml: line 1: cannot unmarshal !!str into serverConfigObfs (obfs)"},
      {"acme:\n  domains: vpn.example.com\n",
       "yaml: line 2: cannot unmarshal !!str into list of string (acme.domains)"},
      {"acme:\n  domains:\n    - a.example\n    - {b: 1}\n",
       "yaml: line 4: cannot unmarshal !!map into string (acme.domains[1])"},
      {"outbounds:\n  - name: a\n  - plain\n",
       "yaml: line 3: cannot unmarshal !!str into serverConfigOutboundEntry (outbounds[1])"},
      {"outbounds: {name: a}\n",
       "yaml: line 1: cannot unmarshal !!map into list of serverConfigOutboundEntry (outbounds)"},
      {"auth:\n  userpass:\n    alice: [1]\n",
       "yaml: line 3: cannot unmarshal !!seq into string (auth.userpass.alice)"},
      {"auth:\n  userpass: alice\n",
       "yaml: line 2: cannot unmarshal !!str into map of string to string (auth.userpass)"},
      {"disableUDP: maybe\nspeedTest: perhaps\n",
       "yaml: line 1: cannot unmarshal !!str `maybe` into bool (disableUDP); line 2: cannot "
       "unmarshal !!str `perhaps` into bool (speedTest)"},
      // Past five faults the rest are counted.
      {"disableUDP: a\nspeedTest: b\nignoreClientBandwidth: c\nmimic: {enabled: d}\n"
       "realm: {insecure: e}\nsniff: {enable: f}\n",
       "yaml: line 1: cannot unmarshal !!str `a` into bool (disableUDP); line 2: cannot "
       "unmarshal !!str `b` into bool (speedTest); line 3: cannot unmarshal !!str `c` into bool "
       "(ignoreClientBandwidth); line 4: cannot unmarshal !!str `d` into bool (mimic.enabled); "
       "line 5: cannot unmarshal !!str `e` into bool (realm.insecure); and 1 more"},
      {"hello\n", "yaml: line 1: cannot unmarshal !!str into Hysteria2ServerConfig"},
      {"- a\n- b\n", "yaml: line 1: cannot unmarshal !!seq into Hysteria2ServerConfig"},
      {"listen: :1\nlisten: :2\n", "yaml: line 2: duplicate key"},
      {"listen: *nowhere\n", "yaml: line 1: unknown anchor 'nowhere' referenced"},
      {"tls:\n  <<: plain\n",
       "yaml: line 2: map merge requires map or sequence of maps as the value (tls)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.yaml));
    EXPECT_EQ(ErrorText(DecodeHysteria2Config(c.yaml)), c.error);
  }
}

TEST(DecodeHysteria2Config, SyntaxErrorsCarryTheParserLine) {
  Result<Hysteria2ServerConfig> config = DecodeHysteria2Config("listen: :443\nacl: [a, b\n");
  ASSERT_FALSE(config.has_value());
  EXPECT_THAT(config.error().message(), StartsWith("yaml: line "));
  EXPECT_GT(config.error().message().size(), std::string("yaml: line 3: ").size());
}

TEST(DecodeHysteria2Config, TextThatIsNotUtf8IsRefusedWithItsLine) {
  struct Case {
    std::string_view yaml;
    std::string_view error;
  };
  const Case kCases[] = {
      // The parser took these as text.
      {"listen: \"\xde\"\n", "yaml: line 1: invalid UTF-8"},
      {"listen: :443\nacl:\n  inline: [\"\xf0\x9f\x98\"]\n", "yaml: line 3: invalid UTF-8"},
      // The parser never returned from these directive lines.
      {"%\xde", "yaml: line 1: invalid UTF-8"},
      {"trafficStats:\n  listen: :1\n%\xe2\x82", "yaml: line 3: invalid UTF-8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.yaml));
    Result<Hysteria2ServerConfig> config = DecodeHysteria2Config(c.yaml);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), c.error);
  }
  // Well-formed UTF-8 beyond ASCII is fine, a byte order mark included.
  Hysteria2ServerConfig config =
      MustDecode("\xef\xbb\xbflisten: \"\xf0\x9f\x98\x80\" # порт\nacl:\n  inline: [\"é\"]\n");
  EXPECT_EQ(config.Listen, "\xf0\x9f\x98\x80");
  EXPECT_THAT(config.ACL->Inline, ElementsAre("é"));
}

TEST(DecodeHysteria2Config, ScalarForms) {
  struct Case {
    std::string_view value;
    std::optional<bool> as_bool;  // disableUDP
  };
  const Case kBools[] = {
      {"true", true}, {"True", true},   {"TRUE", true},   {"yes", true},  {"Yes", true},
      {"YES", true},  {"on", true},     {"On", true},     {"ON", true},   {"y", true},
      {"Y", true},    {"false", false}, {"False", false}, {"FALSE", false}, {"no", false},
      {"No", false},  {"NO", false},    {"off", false},   {"Off", false}, {"OFF", false},
      {"n", false},   {"N", false},     {"!!bool yes", true}, {"~", std::nullopt},
      {"null", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : kBools) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(MustDecode("disableUDP: " + std::string(c.value) + "\n").DisableUDP, c.as_bool);
  }

  struct IntCase {
    std::string_view value;
    int64_t expected;
  };
  const IntCase kInts[] = {
      {"0", 0},         {"-5", -5},        {"+5", 5},       {"0x1F", 31},
      {"0o17", 15},     {"0b101", 5},      {"1_000_000", 1000000}, {"!!int \"7\"", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const IntCase& c : kInts) {
    SCOPED_TRACE(c.value);
    Hysteria2ServerConfig config = MustDecode("quic:\n  maxIncomingStreams: " +
                                              std::string(c.value) + "\n");
    ASSERT_TRUE(config.QUIC.has_value());
    EXPECT_EQ(config.QUIC->MaxIncomingStreams, c.expected);
  }

  // A text field takes any scalar as it is written; null forms leave it absent.
  struct TextCase {
    std::string_view value;
    std::optional<std::string> expected;
  };
  const TextCase kTexts[] = {
      {"60", "60"},       {"1.5", "1.5"},       {"true", "true"}, {"'  x '", "  x "},
      {"\"\"", ""},       {"!!str 12", "12"},   {"~", std::nullopt}, {"null", std::nullopt},
      {"", std::nullopt}, {"|\n  two\n  lines", "two\nlines\n"},
  };
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(MustDecode("udpIdleTimeout: " + std::string(c.value) + "\n").UDPIdleTimeout,
              c.expected);
  }
}

TEST(DecodeHysteria2Config, NullAndEmptyRecordsAndLists) {
  Hysteria2ServerConfig config = MustDecode(
      "obfs:\ntls: {}\nacme:\n  domains: []\nrealm:\n  stunServers: [a, ~, \"\"]\n"
      "outbounds:\n  - ~\n");
  EXPECT_EQ(config.Obfs, std::nullopt);
  ASSERT_TRUE(config.TLS.has_value());
  EXPECT_EQ(config.TLS->Cert, std::nullopt);
  ASSERT_TRUE(config.ACME.has_value());
  EXPECT_THAT(config.ACME->Domains, IsEmpty());
  ASSERT_TRUE(config.Realm.has_value());
  EXPECT_THAT(config.Realm->StunServers, ElementsAre("a", "", ""));
  ASSERT_EQ(config.Outbounds.size(), 1u);
  EXPECT_EQ(config.Outbounds[0].Name, std::nullopt);
}

TEST(DecodeHysteria2Config, AliasesAndMergeKeysAreFollowed) {
  Hysteria2ServerConfig config = MustDecode(R"yaml(
x-common: &files
  cert: /common.crt
  key: /common.key
x-extra: &extra
  key: /extra.key
  clientCA: /extra.ca
x-port: &port 127.0.0.1:7000
tls:
  <<: [*files, *extra]
  sniGuard: dns-san
  key: /own.key
trafficStats:
  listen: *port
realm:
  stunServers: [*port]
)yaml");
  ASSERT_TRUE(config.TLS.has_value());
  // The mapping's own keys win, then the earlier merge source.
  EXPECT_EQ(config.TLS->Cert, "/common.crt");
  EXPECT_EQ(config.TLS->Key, "/own.key");
  EXPECT_EQ(config.TLS->ClientCA, "/extra.ca");
  EXPECT_EQ(config.TLS->SniGuard, "dns-san");
  ASSERT_TRUE(config.TrafficStats.has_value());
  EXPECT_EQ(config.TrafficStats->Listen, "127.0.0.1:7000");
  ASSERT_TRUE(config.Realm.has_value());
  EXPECT_THAT(config.Realm->StunServers, ElementsAre("127.0.0.1:7000"));
}

TEST(DecodeHysteria2Config, AliasErrorsPointAtTheUse) {
  EXPECT_EQ(ErrorText(DecodeHysteria2Config("x: &word fast\nquic:\n  maxIncomingStreams: *word\n")),
            "yaml: line 3: cannot unmarshal !!str `fast` into int64 (quic.maxIncomingStreams)");
}

TEST(DecodeHysteria2Config, OnlyTheFirstDocumentIsRead) {
  Hysteria2ServerConfig config = MustDecode("listen: :1\n---\nlisten: :2\nquic: bad\n");
  EXPECT_EQ(config.Listen, ":1");
  EXPECT_EQ(config.QUIC, std::nullopt);
}

// ---- ObfsShare and AcmeDomain -----------------------------------------------

TEST(Hysteria2ServerConfig, ObfsShare) {
  struct Case {
    std::string_view yaml;
    std::string type;
    std::string password;
  };
  const Case kCases[] = {
      {"obfs: {type: salamander, salamander: {password: pw1}}", "salamander", "pw1"},
      {"obfs: {type: gecko, gecko: {password: pw2, minPacketSize: 10}}", "gecko", "pw2"},
      {"obfs: {type: salamander, salamander: {password: ''}}", "salamander", ""},
      {"obfs: {type: Salamander, salamander: {password: pw1}}", "", ""},
      {"obfs: {type: GECKO, gecko: {password: pw2}}", "", ""},
      {"obfs: {type: salamander, gecko: {password: pw2}}", "", ""},
      {"obfs: {type: gecko, salamander: {password: pw1}}", "", ""},
      {"obfs: {type: gecko, gecko: {minPacketSize: 10}}", "", ""},
      {"obfs: {salamander: {password: pw1}}", "", ""},
      {"listen: :443", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.yaml);
    ObfsShareConfig share = MustDecode(c.yaml).ObfsShare();
    EXPECT_EQ(share.Type, c.type);
    EXPECT_EQ(share.Password, c.password);
  }
}

TEST(Hysteria2ServerConfig, AcmeDomain) {
  struct Case {
    std::string_view yaml;
    std::string domain;
  };
  const Case kCases[] = {
      {"acme: {domains: [vpn.example.com, alt.example.com]}", "vpn.example.com"},
      {"acme: {domains: []}", ""},
      {"acme: {email: a@example.com}", ""},
      {"listen: :443", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(MustDecode(c.yaml).AcmeDomain(), c.domain);
  }
}

// ---- The file, the port lookup and the cache ---------------------------------

// KELTO_HYSTERIA_CONFIG points at a file of the test's own folder, the log
// goes to a file there, and readings are reused as soon as they are made
// (settling time 0) unless a test says otherwise.
class Hysteria2ConfigFileTest : public testing::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    config_path_ = dir_.Join("config.yaml");
    env_.emplace("KELTO_HYSTERIA_CONFIG", config_path_);
    previous_settle_ = TEST_SetHysteria2ConfigSettleTime(0ns);
  }
  void TearDown() override {
    TEST_SetHysteria2ConfigSettleTime(previous_settle_);
    env_.reset();
    LogFileTest::TearDown();
  }

  void Write(const std::string& content) { testing::WriteFile(config_path_, content); }

  // Sets the file's modification time to `seconds` past the epoch.
  void SetModified(int64_t seconds) {
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, config_path_.c_str(), times, 0), 0);
  }

  // The messages of the error lines logged so far.
  std::vector<std::string> ErrorMessages() const {
    std::vector<std::string> messages;
    for (const std::string& line : Lines()) {
      nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("level", "") == "error") {
        messages.push_back(entry.value("msg", ""));
      }
    }
    return messages;
  }

  std::string Listen() {
    Result<Hysteria2ServerConfig> config = GetHysteria2Config();
    if (!config.has_value()) return "error: " + config.error().message();
    if (!config->TrafficStats || !config->TrafficStats->Listen) return "<none>";
    return *config->TrafficStats->Listen;
  }

  std::string config_path_;
  std::optional<ScopedEnv> env_;
  std::chrono::nanoseconds previous_settle_{};
};

TEST_F(Hysteria2ConfigFileTest, ReadsTheFileNamedByTheEnvironment) {
  Write("trafficStats:\n  listen: :25413\n");
  EXPECT_EQ(HysteriaConfigPath(), config_path_);
  Result<int64_t> port = GetHysteria2ApiPort();
  ASSERT_TRUE(port.has_value()) << port.error().message();
  EXPECT_EQ(*port, 25413);
  EXPECT_THAT(ErrorMessages(), IsEmpty());
}

TEST_F(Hysteria2ConfigFileTest, MissingFileNamesPathAndCauseWithoutLogging) {
  const std::string expected = "open " + config_path_ + ": no such file or directory";
  EXPECT_EQ(ErrorText(GetHysteria2Config()), expected);
  EXPECT_EQ(ErrorText(GetRawHysteria2Config()), expected);
  EXPECT_EQ(ErrorText(GetHysteria2ApiPort()), expected);
  EXPECT_THAT(ErrorMessages(), IsEmpty());
}

TEST_F(Hysteria2ConfigFileTest, DirectoryIsAReadError) {
  ScopedEnv at_dir("KELTO_HYSTERIA_CONFIG", dir_.path());
  EXPECT_EQ(ErrorText(GetRawHysteria2Config()), "read " + dir_.path() + ": is a directory");
  EXPECT_EQ(ErrorText(GetHysteria2Config()), "read " + dir_.path() + ": is a directory");
}

TEST_F(Hysteria2ConfigFileTest, RawReadReturnsTheBytesEvenWhenTheyDoNotDecode) {
  const std::string content = "listen: [unclosed\n\xff\x00tail";
  Write(content);
  Result<std::string> raw = GetRawHysteria2Config();
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ(*raw, content);
  EXPECT_THAT(ErrorText(GetHysteria2Config()), StartsWith("yaml: line "));
}

TEST_F(Hysteria2ConfigFileTest, DecodeErrorIsReturnedByThePortLookupWithoutLogging) {
  Write("trafficStats:\n  listen: :25413\nquic:\n  maxIncomingStreams: fast\n");
  EXPECT_EQ(ErrorText(GetHysteria2ApiPort()),
            "yaml: line 4: cannot unmarshal !!str `fast` into int64 (quic.maxIncomingStreams)");
  EXPECT_THAT(ErrorMessages(), IsEmpty());
}

TEST_F(Hysteria2ConfigFileTest, MissingListenIsLoggedAndReturnedAtEveryCall) {
  const std::string kNil = "hysteria2 Traffic Stats API (HTTP) Listen is nil";
  for (std::string content : {"listen: :443\n", "listen: :443\ntrafficStats:\n  secret: s\n",
                              "trafficStats:\n  listen: ~\n", "trafficStats:\n"}) {
    SCOPED_TRACE(content);
    Write(content);
    size_t logged = ErrorMessages().size();
    for (int call = 0; call < 2; ++call) {
      Result<int64_t> port = GetHysteria2ApiPort();
      ASSERT_FALSE(port.has_value());
      EXPECT_TRUE(port.error().Is(kTrafficStatsListenNil));
      EXPECT_EQ(port.error().message(), kNil);
    }
    std::vector<std::string> messages = ErrorMessages();
    ASSERT_EQ(messages.size(), logged + 2);
    EXPECT_EQ(messages[logged], kNil);
    EXPECT_EQ(messages[logged + 1], kNil);
  }
}

TEST_F(Hysteria2ConfigFileTest, InvalidListenIsLoggedAndReturnedAtEveryCall) {
  struct Case {
    std::string yaml_listen;  // as written in the file
    std::string message;
  };
  const Case kCases[] = {
      {"\" localhost:9999 \"",
       "apiPort:  localhost:9999  is invalid: " + UnreachableText("localhost")},
      {"127.0.0.1:0", "apiPort: 127.0.0.1:0 is invalid: port out of range"},
      {"25413", "apiPort: 25413 is invalid: address 25413: missing port in address"},
      {"\"  \"", "apiPort:    is invalid: empty listen"},
      {"127.0.0.1:http", "apiPort: 127.0.0.1:http is invalid: invalid port \"http\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.yaml_listen);
    Write("trafficStats:\n  listen: " + c.yaml_listen + "\n");
    size_t logged = ErrorMessages().size();
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(ErrorText(GetHysteria2ApiPort()), c.message);
    }
    std::vector<std::string> messages = ErrorMessages();
    ASSERT_EQ(messages.size(), logged + 2);
    EXPECT_EQ(messages[logged], c.message);
    EXPECT_EQ(messages[logged + 1], c.message);
  }
}

TEST_F(Hysteria2ConfigFileTest, InvalidListenKeepsTheCauseIdentity) {
  Write("trafficStats:\n  listen: :0\n");
  Result<int64_t> port = GetHysteria2ApiPort();
  ASSERT_FALSE(port.has_value());
  EXPECT_TRUE(port.error().Is(kPortOutOfRange));
}

TEST_F(Hysteria2ConfigFileTest, UnchangedFileIsDecodedOnce) {
  Write("trafficStats:\n  listen: :1111\n");
  SetModified(1'600'000'000);
  uint64_t reads = TEST_Hysteria2ConfigFileReads();
  EXPECT_EQ(Listen(), ":1111");
  EXPECT_EQ(GetHysteria2ApiPort().value_or(0), 1111);
  EXPECT_EQ(Listen(), ":1111");
  EXPECT_EQ(TEST_Hysteria2ConfigFileReads() - reads, 1u);
}

TEST_F(Hysteria2ConfigFileTest, SameSizeRewriteWithNewModificationTimeIsSeen) {
  Write("trafficStats:\n  listen: :1111\n");
  SetModified(1'600'000'000);
  EXPECT_EQ(Listen(), ":1111");
  Write("trafficStats:\n  listen: :2222\n");
  SetModified(1'600'000'001);
  EXPECT_EQ(Listen(), ":2222");
  EXPECT_EQ(GetHysteria2ApiPort().value_or(0), 2222);
}

TEST_F(Hysteria2ConfigFileTest, SameSizeRewriteWithRestoredModificationTimeIsSeen) {
  // As after a copy that keeps the source's time: only the change time moves.
  Write("trafficStats:\n  listen: :1111\n");
  SetModified(1'600'000'000);
  EXPECT_EQ(Listen(), ":1111");
  // Let the change-time clock tick (it is coarser than the wall clock).
  std::this_thread::sleep_for(50ms);
  Write("trafficStats:\n  listen: :2222\n");
  SetModified(1'600'000'000);
  EXPECT_EQ(Listen(), ":2222");
}

TEST_F(Hysteria2ConfigFileTest, ReplacedFileIsSeen) {
  Write("trafficStats:\n  listen: :1111\n");
  SetModified(1'600'000'000);
  EXPECT_EQ(Listen(), ":1111");
  const std::string next = dir_.Join("next.yaml");
  testing::WriteFile(next, "trafficStats:\n  listen: :3333\n");
  ASSERT_EQ(std::rename(next.c_str(), config_path_.c_str()), 0);
  SetModified(1'600'000'000);
  EXPECT_EQ(Listen(), ":3333");
}

TEST_F(Hysteria2ConfigFileTest, AnotherPathIsReadAfresh) {
  Write("trafficStats:\n  listen: :1111\n");
  SetModified(1'600'000'000);
  EXPECT_EQ(Listen(), ":1111");
  const std::string other = dir_.Join("other.yaml");
  testing::WriteFile(other, "trafficStats:\n  listen: :4444\n");
  ScopedEnv at_other("KELTO_HYSTERIA_CONFIG", other);
  EXPECT_EQ(Listen(), ":4444");
}

TEST_F(Hysteria2ConfigFileTest, RecentlyChangedFileIsReadAtEveryCall) {
  TEST_SetHysteria2ConfigSettleTime(2s);
  Write("trafficStats:\n  listen: :1111\n");
  // An old modification time does not help: the change time is recent.
  SetModified(1'600'000'000);
  uint64_t reads = TEST_Hysteria2ConfigFileReads();
  EXPECT_EQ(Listen(), ":1111");
  EXPECT_EQ(Listen(), ":1111");
  EXPECT_EQ(TEST_Hysteria2ConfigFileReads() - reads, 2u);
}

TEST_F(Hysteria2ConfigFileTest, ConcurrentReadersSeeWholeVersions) {
  const std::string kFirst = "trafficStats:\n  listen: :1111\n";
  const std::string kSecond = "trafficStats:\n  listen: :2222\npadding: xyz\n";
  Write(kFirst);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Result<int64_t> port = GetHysteria2ApiPort();
        if (!port.has_value() || (*port != 1111 && *port != 2222)) bad.fetch_add(1);
      }
    });
  }
  const std::string next = dir_.Join("next.yaml");
  for (int round = 0; round < 200; ++round) {
    testing::WriteFile(next, round % 2 == 0 ? kSecond : kFirst);
    if (std::rename(next.c_str(), config_path_.c_str()) != 0) {
      ADD_FAILURE() << "rename failed";
      break;
    }
  }
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
  // The last round wrote the first version.
  EXPECT_EQ(GetHysteria2ApiPort().value_or(0), 1111);
}

}  // namespace
}  // namespace kelto

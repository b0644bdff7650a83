// The Hysteria2 configuration views through the route table on loopback.
#include "api/hysteria_config_handlers.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api_fixture.h"
#include "support/process.h"

namespace kelto {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr char kInstallerConfig[] = R"(# written by the installer
listen: :443
tls:
  cert: /etc/hysteria/server.crt
  key: /etc/hysteria/server.key
obfs:
  type: salamander
  salamander:
    password: obfs-pass-1
auth:
  type: http
  http:
    url: http://127.0.0.1:9999/internal/hysteria/auth?token=machine-token-1&v=2
    insecure: false
bandwidth:
  up: 1 gbps
  down: 1 gbps
ignoreClientBandwidth: false
quic:
  initStreamReceiveWindow: 8388608
  maxIncomingStreams: 1024
  maxIdleTimeout: 30s
trafficStats:
  listen: 127.0.0.1:25413
  secret: stats-secret-1
masquerade:
  type: proxy
  proxy:
    url: https://bing.example/
zzz: 1
)";

// Each test gets its own temporary directory, and the environment variable points the handlers at
// config.yaml inside it. Members initialise in declaration order, so dir_ exists before path_
// joins it, and path_ is set before env_ reads it.
class HysteriaConfigApiTest : public testing::ApiServerTest {
 protected:
  testing::TempDir dir_;
  std::string path_ = dir_.Join("config.yaml");
  ScopedEnv env_{"KELTO_HYSTERIA_CONFIG", path_};
};

TEST_F(HysteriaConfigApiTest, ProfileShowsFlagsInsteadOfSecrets) {
  testing::WriteFile(path_, kInstallerConfig);
  json answer = Call("GET", "/api/config/getHysteria2Config");
  ASSERT_EQ(answer["code"], 20000) << answer.dump();
  EXPECT_EQ(answer["data"], json::parse(R"({
    "listen": ":443",
    "auth": {"type": "http",
             "url": "http://127.0.0.1:9999/internal/hysteria/auth?token=%3Credacted%3E&v=2",
             "insecure": false},
    "tls": {"cert": "/etc/hysteria/server.crt", "key": "/etc/hysteria/server.key",
            "sniGuard": null, "clientCA": null},
    "acme": null,
    "obfs": {"type": "salamander", "passwordSet": true, "minPacketSize": null, "maxPacketSize": null},
    "bandwidth": {"up": "1 gbps", "down": "1 gbps", "disableLossCompensation": null},
    "ignoreClientBandwidth": false,
    "congestion": null,
    "quic": {"initStreamReceiveWindow": 8388608, "maxStreamReceiveWindow": null,
             "initConnReceiveWindow": null, "maxConnReceiveWindow": null,
             "maxIdleTimeout": "30s", "maxIncomingStreams": 1024,
             "disablePathMTUDiscovery": null, "disableStatelessReset": null},
    "trafficStats": {"listen": "127.0.0.1:25413", "secretSet": true},
    "drift": ["masquerade", "zzz"]
  })"));
  // Checks the whole dumped answer, code and message included, rather than only the pinned data
  // object.
  for (const char* secret : {"obfs-pass-1", "machine-token-1", "stats-secret-1"}) {
    EXPECT_THAT(answer.dump(), Not(HasSubstr(secret)));
  }
}

// The export is the same file with secret values replaced. It keeps the leading comment and the
// key order, but writes nested keys with four-space indentation where the input used two, so the
// expected substrings use the output's spacing.
TEST_F(HysteriaConfigApiTest, ExportDownloadsTheRedactedFile) {
  testing::WriteFile(path_, kInstallerConfig);
  httplib::Result file = Client().Post("/api/config/exportHysteria2Config", Auth(), "", "");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->status, 200);
  EXPECT_EQ(file->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(file->get_header_value("Content-Transfer-Encoding"), "binary");
  // The filename ends in a 14-digit stamp, so only its shape is matched.
  EXPECT_THAT(file->get_header_value("Content-Disposition"),
              MatchesRegex("attachment; filename=Hysteria2Config-[0-9]{14}\\.yaml"));
  EXPECT_THAT(file->body, HasSubstr("# written by the installer\nlisten: :443\n"));
  EXPECT_THAT(file->body, HasSubstr("    salamander:\n        password: <redacted>\n"));
  EXPECT_THAT(file->body, HasSubstr("auth?token=%3Credacted%3E&v=2\n"));
  // The stats secret is redacted, and masquerade follows directly, which shows that keys the
  // profile does not model stay in place.
  EXPECT_THAT(file->body, HasSubstr("    secret: <redacted>\nmasquerade:\n"));
  for (const char* secret : {"obfs-pass-1", "machine-token-1", "stats-secret-1"}) {
    EXPECT_THAT(file->body, Not(HasSubstr(secret)));
  }
}

// What each view answers for a file it cannot use: the profile needs values
// of the right types, the export only well-formed YAML.
TEST_F(HysteriaConfigApiTest, FailuresAnswerTheErrorText) {
  struct Case {
    const char* name;
    // Only nullopt means the file is absent; an empty string writes an empty file.
    std::optional<std::string> content;  // nullopt: no file
    std::string profile;                 // "" when the profile succeeds
    std::string export_error;            // "" when the export succeeds
  };
  // The two views fail differently. A missing file fails both. An empty file gives an all-null
  // profile with no drift, but the export refuses it. A mistyped value breaks only the profile,
  // since the export needs only well-formed YAML. Unparsable text fails both, and only the start
  // of the parser's message is pinned.
  const Case cases[] = {
      {"missing", std::nullopt, "open " + path_ + ": no such file or directory",
       "open " + path_ + ": no such file or directory"},
      {"empty", "", "", "hysteria2 config is empty"},
      {"wrong type", "quic:\n  maxIncomingStreams: many\n",
       "yaml: line 2: cannot unmarshal !!str `many` into int64 (quic.maxIncomingStreams)", ""},
      {"unparsable", "listen: [\n", "yaml: line", "yaml: line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file before every case, so the missing case really has no file and no earlier
    // content carries over.
    std::remove(path_.c_str());
    if (c.content.has_value()) testing::WriteFile(path_, *c.content);

    json profile = Call("GET", "/api/config/getHysteria2Config");
    if (c.profile.empty()) {
      EXPECT_EQ(profile["code"], 20000);
      EXPECT_EQ(profile["data"]["drift"], json::array());
      EXPECT_TRUE(profile["data"]["listen"].is_null());
    } else {
      EXPECT_EQ(profile["code"], 50000);
      EXPECT_THAT(profile["message"].get<std::string>(), ::testing::StartsWith(c.profile));
    }

    httplib::Result file = Client().Post("/api/config/exportHysteria2Config", Auth(), "", "");
    ASSERT_TRUE(file);
    // The export answers HTTP 200 even when it fails. Success is told apart by the octet-stream
    // content type, and failure by a JSON body with code 50000.
    ASSERT_EQ(file->status, 200);
    if (c.export_error.empty()) {
      EXPECT_EQ(file->get_header_value("Content-Type"), "application/octet-stream");
    } else {
      json failed = json::parse(file->body);
      EXPECT_EQ(failed["code"], 50000);
      EXPECT_THAT(failed["message"].get<std::string>(), ::testing::StartsWith(c.export_error));
    }
  }
}

// Without the token the call must not succeed, and nothing from the file may appear in the answer.
TEST_F(HysteriaConfigApiTest, NeedsTheAdministratorToken) {
  testing::WriteFile(path_, kInstallerConfig);
  json answer = Call("GET", "/api/config/getHysteria2Config", "", /*with_token=*/false);
  EXPECT_NE(answer["code"], 20000);
  EXPECT_THAT(answer.dump(), Not(HasSubstr("salamander")));
}

}  // namespace
}  // namespace kelto

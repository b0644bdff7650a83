// GET and HEAD /sub/<token> on the full route table, served on loopback over
// a real database file: the answer and headers client apps read, the refusals
// (unknown tokens exactly like unknown paths, the two limits, the server not
// ready) and what the logs keep of it all.
#include "api/subscription_endpoint.h"

#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "api/routes.h"
#include "http/router.h"
#include "http/server.h"
#include "service/peers/peer_service.h"
#include "service/subscription/subscription_service.h"
#include "store/config_store.h"
#include "store/store_fixture.h"
#include "support/process.h"
#include "util/crypto.h"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class SubscriptionEndpointTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CaptureLog();
    testing::WriteFile(config_path_, "listen: :443\n");
    // A frozen clock: no allowance comes back while a test runs.
    const RateLimiter::TimePoint frozen = RateLimiter::TimePoint() + std::chrono::hours(1);
    api::Router(engine_, std::make_shared<RateLimiter>(), limits_, [frozen] { return frozen; });
    server_ = std::make_unique<http::Server>(engine_, http::ServerOptions{});
    ASSERT_TRUE(server_->Bind().has_value());
    loop_ = std::thread([this] { (void)server_->Serve(); });
  }

  void TearDown() override {
    EXPECT_TRUE(server_->Shutdown(std::chrono::seconds(3)).has_value());
    loop_.join();
    StoreTest::TearDown();
  }

  // A peer created through the service, with these counters and limits
  // written afterwards; its token.
  std::string PeerWithToken(const std::string& name, const std::string& columns = "") {
    Result<service::PeerVo> created = service::CreatePeer(service::PeerCreate{
        .name = name, .secret = name + "-secret"});
    EXPECT_TRUE(created.has_value());
    if (!created.has_value()) return "";
    peer_id_ = created->id;
    if (!columns.empty()) Exec(fmt::format("UPDATE peer SET {} WHERE id = {}", columns, peer_id_));
    return service::GetSubscriptionLink(peer_id_)->token;
  }

  httplib::Client Client() const { return httplib::Client("127.0.0.1", server_->port()); }
  httplib::Result Get(const std::string& target, const httplib::Headers& headers = {}) {
    return Client().Get(target, headers);
  }

  api::SubscriptionLimits limits_{
      .per_client = {.capacity = 6, .refill_tokens = 6, .refill_period = std::chrono::minutes(1)},
      .per_token = {.capacity = 3, .refill_tokens = 3, .refill_period = std::chrono::minutes(1)}};
  int64_t peer_id_ = 0;
  testing::TempDir config_dir_;
  std::string config_path_ = config_dir_.Join("config.yaml");
  ScopedEnv config_env_{"KELTO_HYSTERIA_CONFIG", config_path_};
  ScopedEnv host_env_{"KELTO_PUBLIC_HOST", "vpn.example.com"};
  ScopedEnv port_env_{"KELTO_PUBLIC_PORT", "8443"};
  ScopedEnv base_env_{"KELTO_SUBSCRIPTION_BASE_URL", std::nullopt};
  http::Router engine_;
  std::unique_ptr<http::Server> server_;
  std::thread loop_;
};

// The headers every client app reads, with the peer's own figures: upload and
// download from its counters, total its quota (0 when unlimited, 1 for a quota
// of 0, which allows nothing), expire its
// end in seconds (0 when never).
TEST_F(SubscriptionEndpointTest, ProfileCarriesTheUsageHeaders) {
  struct Case {
    const char* name;
    std::string columns;
    std::string userinfo;
  };
  const Case kCases[] = {
      {"limited01", "upload_bytes = 1024, download_bytes = 4096, quota_bytes = 10737418240, "
                    "expires_at = 1767225600000",
       "upload=1024; download=4096; total=10737418240; expire=1767225600"},
      {"unlimited1", "upload_bytes = 0, download_bytes = 7, quota_bytes = -1, expires_at = 0",
       "upload=0; download=7; total=0; expire=0"},
      // A quota of 0 allows nothing: the header's 0 would read as
      // unlimited, so the app is told of one byte.
      {"nothing01", "upload_bytes = 0, download_bytes = 0, quota_bytes = 0, expires_at = 0",
       "upload=0; download=0; total=1; expire=0"},
      // Refused at admission, served here all the same, so its app can
      // show why.
      {"stopped01", "disabled = 1, banned_until = 99999999999999, quota_bytes = 10, "
                    "download_bytes = 20, expires_at = 1000",
       "upload=0; download=20; total=10; expire=1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string token = PeerWithToken(c.name, c.columns);
    httplib::Result answer = Get("/sub/" + token + "?format=plain");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_THAT(answer->body,
                StartsWith(fmt::format("hysteria2://{}-secret@vpn.example.com:8443/", c.name)));
    EXPECT_EQ(answer->get_header_value("subscription-userinfo"), c.userinfo);
    EXPECT_EQ(answer->get_header_value("profile-update-interval"), "12");
    EXPECT_EQ(answer->get_header_value("profile-title"),
              "base64:" + EncodeBase64(Bytes(c.name, c.name + std::string(c.name).size())));
    EXPECT_EQ(answer->get_header_value("content-disposition"),
              fmt::format("attachment; filename=\"{0}.txt\"; filename*=UTF-8''{0}.txt", c.name));
    EXPECT_EQ(answer->get_header_value("cache-control"), "no-store");
  }
  ASSERT_TRUE(UpsertConfigValue(kConfigSubscriptionUpdateHours, "36").has_value());
  EXPECT_EQ(Get("/sub/" + PeerWithToken("later001") + "?format=plain")
                ->get_header_value("profile-update-interval"),
            "36");
}

TEST_F(SubscriptionEndpointTest, FormatFollowsTheRequestAndAnyAgentIsServed) {
  struct Case {
    std::string query;
    httplib::Headers headers;
    std::string content_type_prefix;
    bool attachment;
  };
  const Case kCases[] = {
      {"", {{"User-Agent", "curl/8.5.0"}}, "text/plain", true},
      {"", {{"User-Agent", "SFA/1.11.4 (Android 14; sing-box 1.11.4)"}}, "application/json", true},
      {"", {{"User-Agent", "ClashMetaForAndroid/2.11.1.Meta"}}, "text/yaml", true},
      {"?format=clash", {{"User-Agent", "Wget/1.21"}}, "text/yaml", true},
      {"", {{"Accept", "text/html,application/xhtml+xml"}}, "text/html", false},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query + " " + c.headers.begin()->second);
    // A peer each, so that the allowance of one token does not run out.
    const std::string path = "/sub/" + PeerWithToken(fmt::format("format{:02d}", n++));
    httplib::Result answer = Get(path + c.query, c.headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_THAT(answer->get_header_value("Content-Type"), StartsWith(c.content_type_prefix));
    EXPECT_EQ(answer->has_header("content-disposition"), c.attachment);
    EXPECT_EQ(answer->get_header_value("cache-control"), "no-store");
    EXPECT_TRUE(answer->has_header("subscription-userinfo"));
  }
}

// The browser page shows the absolute link: the configured base, else the
// request's own host, https only when a trusted proxy says so.
TEST_F(SubscriptionEndpointTest, BrowserPageLinksToItself) {
  const std::string token = PeerWithToken("alpha01");
  const httplib::Headers browser = {{"Accept", "text/html"}, {"Host", "panel.test:8080"}};
  httplib::Result plain = Get("/sub/" + token, browser);
  ASSERT_TRUE(plain);
  EXPECT_THAT(plain->body, HasSubstr("http://panel.test:8080/sub/" + token));
  EXPECT_EQ(plain->get_header_value("Referrer-Policy"), "no-referrer");

  httplib::Headers proxied = browser;
  proxied.emplace("X-Forwarded-Proto", "https");
  EXPECT_THAT(Get("/sub/" + token, proxied)->body,
              HasSubstr("https://panel.test:8080/sub/" + token));

  ScopedEnv base("KELTO_SUBSCRIPTION_BASE_URL", "https://panel.example.com/");
  EXPECT_THAT(Get("/sub/" + token, browser)->body,
              HasSubstr("https://panel.example.com/sub/" + token));
}

TEST_F(SubscriptionEndpointTest, HeadCarriesTheSameHeadersWithoutABody) {
  const std::string target = "/sub/" + PeerWithToken("alpha01") + "?format=singbox";
  httplib::Result got = Get(target);
  httplib::Result head = Client().Head(target);
  ASSERT_TRUE(got);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  EXPECT_FALSE(got->body.empty());
  for (const char* name : {"subscription-userinfo", "profile-update-interval", "profile-title",
                           "content-disposition", "cache-control", "Content-Type",
                           "Content-Length"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(head->has_header(name));
    EXPECT_EQ(head->get_header_value(name), got->get_header_value(name));
  }
}

// Nothing tells a made-up, malformed or rotated token apart from a path the
// panel does not have: status, headers and body are those of the fallback.
TEST_F(SubscriptionEndpointTest, UnknownTokensAnswerExactlyAsUnknownPaths) {
  const std::string token = PeerWithToken("alpha01");
  ASSERT_TRUE(service::RotateSubscriptionToken(peer_id_).has_value());
  auto comparable = [](const httplib::Result& answer) {
    std::string text = std::to_string(answer->status) + "\n";
    for (const auto& [name, value] : answer->headers) text += name + ": " + value + "\n";
    return text + answer->body;
  };
  httplib::Result unknown_path = Get("/no/such/path");
  ASSERT_TRUE(unknown_path);
  ASSERT_EQ(unknown_path->status, 404);
  const std::string made_up(43, 'A');
  for (const std::string& candidate :
       {token, made_up, token.substr(0, 42), token + "A", std::string("..%2F..%2Fetc")}) {
    SCOPED_TRACE(candidate);
    httplib::Result answer = Get("/sub/" + candidate);
    ASSERT_TRUE(answer);
    EXPECT_EQ(comparable(answer), comparable(unknown_path));
  }
  httplib::Result head_unknown_path = Client().Head("/no/such/path");
  httplib::Result head_rotated = Client().Head("/sub/" + token);
  ASSERT_TRUE(head_unknown_path);
  ASSERT_TRUE(head_rotated);
  EXPECT_EQ(comparable(head_rotated), comparable(head_unknown_path));
}

TEST_F(SubscriptionEndpointTest, LimitsPerTokenAndPerClient) {
  const std::string first = PeerWithToken("alpha01");
  const std::string second = PeerWithToken("bravo02");
  auto status = [&](const std::string& token, const std::string& client) {
    httplib::Result answer = Get("/sub/" + token + "?format=plain", {{"X-Forwarded-For", client}});
    return answer ? answer->status : -1;
  };
  // Three a token: the fourth is refused whoever asks, another token is not.
  EXPECT_EQ(status(first, "198.51.100.1"), 200);
  EXPECT_EQ(status(first, "198.51.100.2"), 200);
  EXPECT_EQ(status(first, "198.51.100.3"), 200);
  EXPECT_EQ(status(first, "198.51.100.4"), 429);
  EXPECT_EQ(status(second, "198.51.100.4"), 200);

  // Six a client, whatever it asks for (unknown tokens included); the
  // client is the visitor the trusted loopback proxy names.
  const std::string made_up(43, 'A');
  for (int i = 0; i < 4; ++i) EXPECT_EQ(status(made_up, "198.51.100.4"), 404) << i;
  EXPECT_EQ(status(made_up, "198.51.100.4"), 429);
  EXPECT_EQ(status(second, "198.51.100.4"), 429);
  EXPECT_EQ(status(second, "198.51.100.5"), 200);

  httplib::Result refused = Get("/sub/" + second, {{"X-Forwarded-For", "198.51.100.4"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, R"({"code":429,"data":null,"message":"click too fast","type":"no"})");
}

TEST_F(SubscriptionEndpointTest, UnresolvablePublicEndpointIsUnavailableWithItsReasonLogged) {
  const std::string token = PeerWithToken("alpha01");
  ScopedEnv no_host("KELTO_PUBLIC_HOST", "0.0.0.0");
  httplib::Result answer = Get("/sub/" + token);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_THAT(answer->get_header_value("Content-Type"), StartsWith("text/plain"));
  EXPECT_THAT(answer->body, HasSubstr("public address"));
  EXPECT_FALSE(answer->has_header("subscription-userinfo"));

  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("KELTO_PUBLIC_HOST must be set to public domain or IPv4"));
  EXPECT_THAT(log, HasSubstr(fmt::format("\"peerId\":{}", peer_id_)));
  EXPECT_THAT(log, Not(HasSubstr(token)));
}

// Whatever the answer, the request log shows the path without the token,
// and no line anywhere in the log holds it.
TEST_F(SubscriptionEndpointTest, TokenNeverReachesTheLog) {
  const std::string token = PeerWithToken("alpha01");
  const std::string rotated_away = token;
  EXPECT_EQ(Get("/sub/" + token + "?format=plain")->status, 200);
  ASSERT_TRUE(service::RotateSubscriptionToken(peer_id_).has_value());
  const std::string current = service::GetSubscriptionLink(peer_id_)->token;
  EXPECT_EQ(Get("/sub/" + rotated_away)->status, 404);
  for (int i = 0; i < 3; ++i) (void)Get("/sub/" + current);
  EXPECT_EQ(Get("/sub/" + current)->status, 429);

  const std::string log = LogText();
  // The log writes < and > as \u003c and \u003e.
  EXPECT_THAT(log, HasSubstr(R"(GET /sub/\u003credacted\u003e → 200)"));
  EXPECT_THAT(log, HasSubstr(R"(GET /sub/\u003credacted\u003e → 404)"));
  EXPECT_THAT(log, HasSubstr(R"(GET /sub/\u003credacted\u003e → 429)"));
  EXPECT_THAT(log, HasSubstr(R"("reqPath":"/sub/\u003credacted\u003e")"));
  EXPECT_THAT(log, Not(HasSubstr(rotated_away)));
  EXPECT_THAT(log, Not(HasSubstr(current)));
}

}  // namespace
}  // namespace kelto

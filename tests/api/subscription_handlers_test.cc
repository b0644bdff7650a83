// Subscriptions end to end: the administrator's routes for a peer's link and
// the public /sub/<token> endpoint, on the full route table served on
// loopback over a real database file.
#include "api/subscription_handlers.h"

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/api_fixture.h"
#include "store/database.h"
#include "store/store_fixture.h"

namespace kelto {
namespace {

using json = nlohmann::json;
using ::testing::MatchesRegex;

// Fixture built on ApiServerTest's route table on loopback, with helpers that call the peer and
// subscription routes as the administrator and read the stored token row straight from the
// database file.
class SubscriptionApiTest : public testing::ApiServerTest {
 protected:
  // Creates a peer through the API; its id.
  int64_t CreatePeer(const std::string& name) {
    // The peer is created with quotaBytes -1, expiresAt 0 and three devices. A code other than
    // 20000 fails the test, and the id comes from data.id.
    json answer = Call("POST", "/api/peers",
                       fmt::format(R"({{"name":"{}","quotaBytes":-1,"expiresAt":0,)"
                                   R"("maxDevices":3,"disabled":0}})",
                                   name));
    EXPECT_EQ(answer["code"], 20000) << answer.dump();
    return answer["data"]["id"].get<int64_t>();
  }

  // Reads the peer's current link. The tests read token, path and url from the data it returns.
  json Link(int64_t id) {
    json answer = Call("GET", fmt::format("/api/peers/{}/subscription", id));
    EXPECT_EQ(answer["code"], 20000) << answer.dump();
    return answer["data"];
  }

  // The rotate route answers with the new link in the same shape as the read route.
  json Rotate(int64_t id) {
    json answer = Call("PATCH", fmt::format("/api/peers/{}/subscription/rotate", id));
    EXPECT_EQ(answer["code"], 20000) << answer.dump();
    return answer["data"];
  }

  // The stored forms of the peer's token: ciphertext and digest.
  std::pair<std::string, std::string> StoredToken(int64_t peer_id) {
    std::pair<std::string, std::string> stored;
    // If no row matches, the callback never runs and the pair stays empty. The Status only reports
    // a failed query, not a missing row.
    Status read = CurrentDatabase()->WithConnection([&](Connection& conn) {
      return conn.Query(
          "SELECT token_ciphertext, token_digest FROM peer_subscription_token WHERE peer_id = ?",
          {peer_id}, [&](const Row& row) { stored = {row.Text(0), row.Text(1)}; });
    });
    EXPECT_TRUE(read.has_value());
    return stored;
  }

  // Unset for every test, so url stays null unless a test sets a base through its own ScopedEnv.
  ScopedEnv base_url_{"KELTO_SUBSCRIPTION_BASE_URL", std::nullopt};
};

TEST_F(SubscriptionApiTest, EveryNewPeerHasAStableLinkStoredOnlySealed) {
  const int64_t id = CreatePeer("alpha01");
  json link = Link(id);
  const std::string token = link["token"];
  // 43 characters of the URL-safe base64 alphabet with no padding, which is 32 bytes.
  EXPECT_THAT(token, MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(link["path"], "/sub/" + token);
  // Null because base_url_ leaves KELTO_SUBSCRIPTION_BASE_URL unset.
  EXPECT_TRUE(link["url"].is_null());
  EXPECT_EQ(Link(id)["token"], token);  // reading does not change it

  // The database holds only two things: a "v1:"-prefixed ciphertext that never contains the token
  // in clear, and a 64-character lowercase hex digest, which is 32 bytes.
  auto [ciphertext, digest] = StoredToken(id);
  EXPECT_TRUE(ciphertext.starts_with("v1:")) << ciphertext;
  EXPECT_EQ(ciphertext.find(token), std::string::npos);
  EXPECT_THAT(digest, MatchesRegex("[0-9a-f]{64}"));

  // Two peers never share a token.
  EXPECT_NE(Link(CreatePeer("bravo02"))["token"], token);
}

TEST_F(SubscriptionApiTest, UrlJoinsTheConfiguredBase) {
  const int64_t id = CreatePeer("alpha01");
  const std::string token = Link(id)["token"];
  struct Case {
    const char* base;
    const char* url_before_path;  // nullptr: url is null
  };
  // Surrounding blanks and trailing slashes are dropped before "/sub/<token>" is joined, and a
  // path inside the base is kept. A base of blanks only counts as unset, so url is null.
  const Case kCases[] = {
      {"https://panel.example.com", "https://panel.example.com"},
      {"https://panel.example.com/", "https://panel.example.com"},
      {"  https://panel.example.com//  ", "https://panel.example.com"},
      {"https://example.com/panel/", "https://example.com/panel"},
      {"   ", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.base);
    ScopedEnv base("KELTO_SUBSCRIPTION_BASE_URL", c.base);
    json link = Link(id);
    if (c.url_before_path == nullptr) {
      EXPECT_TRUE(link["url"].is_null()) << link.dump();
    } else {
      EXPECT_EQ(link["url"], std::string(c.url_before_path) + "/sub/" + token);
    }
  }
}

TEST_F(SubscriptionApiTest, RotateReplacesTheToken) {
  const int64_t id = CreatePeer("alpha01");
  const std::string before = Link(id)["token"];
  const auto stored_before = StoredToken(id);
  json rotated = Rotate(id);
  const std::string after = rotated["token"];
  EXPECT_NE(after, before);
  EXPECT_EQ(rotated["path"], "/sub/" + after);
  EXPECT_EQ(Link(id)["token"], after);
  // Rotation replaces the stored digest as well, not only the token the API returns.
  EXPECT_NE(StoredToken(id).second, stored_before.second);
}

// The subscription routes give the same refusals as the peer routes. An unknown id yields exactly
// the JSON of GET /api/peers/987654, and a call without the admin token yields exactly that of an
// unsigned peer read.
TEST_F(SubscriptionApiTest, MissingPeerAndMissingTokenAnswerAsThePeerRoutes) {
  const json missing_peer = Call("GET", "/api/peers/987654");
  ASSERT_EQ(missing_peer["code"], 50000);
  EXPECT_EQ(Call("GET", "/api/peers/987654/subscription"), missing_peer);
  EXPECT_EQ(Call("PATCH", "/api/peers/987654/subscription/rotate"), missing_peer);

  const json unsigned_peer = Call("GET", "/api/peers/1", "", /*with_token=*/false);
  ASSERT_EQ(unsigned_peer["code"], 50401);
  EXPECT_EQ(Call("GET", "/api/peers/1/subscription", "", false), unsigned_peer);
  EXPECT_EQ(Call("PATCH", "/api/peers/1/subscription/rotate", "", false), unsigned_peer);
}

}  // namespace
}  // namespace kelto

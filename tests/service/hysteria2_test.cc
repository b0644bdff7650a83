// The Traffic Stats service operations over a real database, a Hysteria2
// configuration file in the test folder and the Hysteria2 stand-in.
#include "service/hysteria2/hysteria2.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sim.h"
#include "store/config_store.h"
#include "store/store_errors.h"
#include "store/store_fixture.h"
#include "support/loopback_server.h"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The one secret both handed to the simulated server and stored in the config table, so requests
// authenticate until a test stores a different value.
constexpr const char* kSecret = "stats secret";

// Ids are zero-padded to three digits, so text order matches creation order: Ids(250) gives
// "id-000" up to "id-249".
std::vector<std::string> Ids(int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back(fmt::format("id-{:03}", i));
  return ids;
}

// Copies the half-open range [from, to), and callers keep `to` within ids.size(); for example,
// Slice(ids, 200, 250) is the last 50 of 250 ids.
std::vector<std::string> Slice(const std::vector<std::string>& ids, size_t from, size_t to) {
  return std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                  ids.begin() + static_cast<std::ptrdiff_t>(to));
}

class Hysteria2ServiceTest : public StoreTest {
 protected:
  // The simulated server must start before the configuration is written, because the file carries
  // its port. The secret is stored last, so every test begins with a secret that authenticates.
  void SetUp() override {
    StoreTest::SetUp();
    CaptureLog();
    sim::Options options;
    options.secret = kSecret;
    sim_ = std::make_unique<sim::Sim>(options);
    Status started = sim_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    config_path_ = dir_ + "/config.yaml";
    PointConfigAt(sim_->stats_port());
    // The service finds the configuration file through this variable, and the optional lets
    // TearDown restore the environment at a chosen point.
    env_.emplace("KELTO_HYSTERIA_CONFIG", config_path_);
    SetSecret(kSecret);
  }

  void TearDown() override {
    // Teardown runs in reverse of SetUp: the server stops first, then the variable is restored,
    // then the store fixture is torn down.
    sim_.reset();
    env_.reset();
    StoreTest::TearDown();
  }

  // Writes a Hysteria2 configuration whose Traffic Stats API listens on `port`.
  void PointConfigAt(int port) {
    // Truncating means repeated calls, as in the case loop below, each leave exactly one
    // configuration.
    std::ofstream out(config_path_, std::ios::trunc);
    // Only the listen port is taken from this file. The secret written here differs from the
    // stored one, and the tests show that the stored secret is the one sent.
    out << "listen: :443\n"
        << "auth:\n  type: http\n  http:\n    url: http://127.0.0.1:9/internal/hysteria/auth\n"
        << "trafficStats:\n  listen: 127.0.0.1:" << port << "\n  secret: not-read-from-here\n";
  }

  void SetSecret(const std::string& value) {
    Status stored = UpsertConfigValue(kConfigTrafficStatsSecret, value);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
  }
  // Removing the row gives kConfigNotExist, whereas SetSecret("") leaves a row and gives
  // kTrafficSecretNotConfigured.
  void DeleteSecretRow() { Exec("DELETE FROM config WHERE key = 'HYSTERIA2_TRAFFIC_STATS_SECRET'"); }
  void DeleteConfigFile() { std::filesystem::remove(config_path_); }

  // Totals every endpoint, so a zero proves that a failed check stopped the work before any HTTP
  // request.
  int64_t ApiRequests() const {
    return sim_->RequestCount("/online") + sim_->RequestCount("/kick") +
           sim_->RequestCount("/traffic");
  }

  std::unique_ptr<sim::Sim> sim_;
  std::string config_path_;
  std::optional<ScopedEnv> env_;
};

// The stored value comes back byte for byte with no trimming. An empty value and a missing row
// fail with different errors.
TEST_F(Hysteria2ServiceTest, TrafficSecretIsTheStoredValueUntouched) {
  Result<std::string> secret = hysteria2TrafficSecret();
  ASSERT_TRUE(secret.has_value()) << secret.error().message();
  EXPECT_EQ(*secret, kSecret);

  SetSecret("  padded\t");
  secret = hysteria2TrafficSecret();
  ASSERT_TRUE(secret.has_value()) << secret.error().message();
  EXPECT_EQ(*secret, "  padded\t");

  SetSecret("");
  secret = hysteria2TrafficSecret();
  ASSERT_FALSE(secret.has_value());
  EXPECT_TRUE(secret.error().Is(kTrafficSecretNotConfigured));
  EXPECT_EQ(secret.error().message(), "hysteria2 traffic stats secret is not configured");

  DeleteSecretRow();
  secret = hysteria2TrafficSecret();
  ASSERT_FALSE(secret.has_value());
  EXPECT_TRUE(secret.error().Is(kConfigNotExist));
}

TEST_F(Hysteria2ServiceTest, OnlineAsksHysteria2WithTheStoredSecret) {
  Result<Hysteria2OnlineMap> online = hysteria2Online();
  ASSERT_TRUE(online.has_value()) << online.error().message();
  EXPECT_THAT(*online, IsEmpty());
  // The exported form asks again: nothing is cached.
  Result<Hysteria2OnlineMap> exported = Hysteria2Online();
  ASSERT_TRUE(exported.has_value()) << exported.error().message();
  EXPECT_EQ(sim_->RequestCount("/online"), 2);

  // Another stored secret is sent as it is and refused.
  SetSecret(std::string(kSecret) + "x");
  Result<Hysteria2OnlineMap> refused = hysteria2Online();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kHttpConnectionError));
  EXPECT_THAT(LogText(),
              HasSubstr("Hysteria2 OnlineUsers failed: unexpected status 401 Unauthorized"));
}

// The port is checked before the secret: with the file missing, even a missing secret row reports
// kGetApiPortErr. Disconnect follows the same order.
TEST_F(Hysteria2ServiceTest, OnlineChecksPortThenSecretBeforeAnyRequest) {
  struct Case {
    std::string name;
    bool config_present;
    std::optional<std::string> secret;  // nullopt: no settings row
    const FixedError* error;
  };
  const Case kCases[] = {
      {"no configuration file", false, kSecret, &kGetApiPortErr},
      {"no configuration and no secret row", false, std::nullopt, &kGetApiPortErr},
      {"empty secret", true, "", &kTrafficSecretNotConfigured},
      {"no secret row", true, std::nullopt, &kConfigNotExist},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the file first, because an earlier case may have deleted it.
    PointConfigAt(sim_->stats_port());
    if (!c.config_present) DeleteConfigFile();
    if (c.secret.has_value()) {
      SetSecret(*c.secret);
    } else {
      DeleteSecretRow();
    }
    Result<Hysteria2OnlineMap> online = hysteria2Online();
    ASSERT_FALSE(online.has_value());
    EXPECT_TRUE(online.error().Is(*c.error)) << online.error().message();

    Status kicked = disconnectAuthIDs({"someone"});
    ASSERT_FALSE(kicked.has_value());
    EXPECT_TRUE(kicked.error().Is(*c.error)) << kicked.error().message();
  }
  EXPECT_EQ(ApiRequests(), 0);
}

// 250 ids are sent as 100, 100 and 50, each batch keeping the input order.
TEST_F(Hysteria2ServiceTest, DisconnectSendsBatchesOfAHundredInOrder) {
  const std::vector<std::string> ids = Ids(250);
  Status kicked = disconnectAuthIDs(ids);
  ASSERT_TRUE(kicked.has_value()) << kicked.error().message();
  EXPECT_THAT(sim_->Kicks(),
              ElementsAre(Slice(ids, 0, 100), Slice(ids, 100, 200), Slice(ids, 200, 250)));
}

TEST_F(Hysteria2ServiceTest, DisconnectDropsEmptyAndRepeatedIdsKeepingFirstOccurrences) {
  // Empty ids are dropped and repeats keep their first position, so b, "", a, b, c, a, "" becomes
  // b, a, c.
  Status kicked = disconnectAuthIDs({"b", "", "a", "b", "c", "a", ""});
  ASSERT_TRUE(kicked.has_value()) << kicked.error().message();
  EXPECT_THAT(sim_->Kicks(), ElementsAre(ElementsAre("b", "a", "c")));

  // 100 distinct ids with repeats make one full batch, not two.
  std::vector<std::string> ids = Ids(100);
  std::vector<std::string> doubled = ids;
  doubled.insert(doubled.end(), ids.begin(), ids.end());
  ASSERT_TRUE(disconnectAuthIDs(doubled).has_value());
  // 200 entries with 100 distinct ids make one batch; the count of 2 includes the earlier batch
  // from above.
  EXPECT_EQ(sim_->Kicks().size(), 2u);
  EXPECT_EQ(sim_->Kicks().back(), ids);
}

TEST_F(Hysteria2ServiceTest, DisconnectWithNothingToKickLooksNothingUp) {
  // With both the file and the secret gone, inputs that filter down to nothing still succeed,
  // which shows that filtering happens before any lookup.
  DeleteSecretRow();
  DeleteConfigFile();
  for (const std::vector<std::string>& ids :
       {std::vector<std::string>{}, std::vector<std::string>{"", ""}}) {
    Status kicked = disconnectAuthIDs(ids);
    EXPECT_TRUE(kicked.has_value()) << kicked.error().message();
  }
  EXPECT_EQ(ApiRequests(), 0);
  EXPECT_THAT(LogText(), IsEmpty());
}

// Accepts the first /kick and answers 500 to every later one, recording the
// ids of each.
class FailAfterFirstKick {
 public:
  FailAfterFirstKick() {
    server_.server().Post("/kick", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      kicks_.push_back(nlohmann::json::parse(req.body).get<std::vector<std::string>>());
      // The size already includes this request, so only the very first one gets 200.
      res.status = kicks_.size() == 1 ? 200 : 500;
    });
    server_.Start();
  }
  int port() const { return server_.port(); }
  std::vector<std::vector<std::string>> Kicks() {
    std::lock_guard<std::mutex> lock(mu_);
    return kicks_;
  }

 private:
  // The handler runs on the server's thread while the test reads Kicks(), so both lock this mutex.
  std::mutex mu_;
  std::vector<std::vector<std::string>> kicks_;
  // Last, so that it stops serving before the members its handlers use go.
  testing::LoopbackServer server_;
};

// The second batch receives 500, so the third batch of 50 is never sent and the call fails.
TEST_F(Hysteria2ServiceTest, DisconnectStopsAtTheFirstFailingBatch) {
  FailAfterFirstKick server;
  PointConfigAt(server.port());
  const std::vector<std::string> ids = Ids(250);
  Status kicked = disconnectAuthIDs(ids);
  ASSERT_FALSE(kicked.has_value());
  EXPECT_TRUE(kicked.error().Is(kHttpConnectionError));
  EXPECT_THAT(server.Kicks(), ElementsAre(Slice(ids, 0, 100), Slice(ids, 100, 200)));
  EXPECT_THAT(LogText(), HasSubstr("Hysteria2 KickUsers failed: unexpected status 500 "
                                   "Internal Server Error"));
}

}  // namespace
}  // namespace kelto

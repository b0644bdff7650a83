// Hysteria2's authentication call end to end: the full route table on a
// fresh database, served on loopback, with the stand-in server making the
// calls and answering the online queries.
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/routes.h"
#include "http/router.h"
#include "http/server.h"
#include "model/account.h"
#include "service/admins/admin_auth.h"
#include "service/admission/hysteria2_auth.h"
#include "service/hysteria2/hysteria2.h"
#include "service/peers/peer_access.h"
#include "service/peers/peer_secret.h"
#include "service/scripted_query.h"
#include "sim.h"
#include "store/admin_store.h"
#include "store/config_store.h"
#include "store/peer_store.h"
#include "store/store_fixture.h"
#include "support/connect_tally.h"
#include "support/allowed_peer.h"
#include "support/panel_process.h"
#include "support/process.h"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSecret[] = "machine-secret-for-tests";
constexpr int64_t kT0 = 1'800'000'000'000;

std::atomic<int64_t> g_now{kT0};
int64_t TestClock() { return g_now.load(); }

class Hysteria2AuthTest : public StoreTest {
 public:  // the case tables reach the fixture through plain functions
  void SetUp() override {
    StoreTest::SetUp();
    CaptureLog();
    g_now = kT0;
    TEST_SetAdmissionClock(TestClock);
    TEST_ResetAdmissions();
    ASSERT_TRUE(UpsertConfigValue(kConfigTrafficStatsSecret, kSecret).has_value());

    api::Router(engine_);
    server_ = std::make_unique<http::Server>(engine_, http::ServerOptions{});
    ASSERT_TRUE(server_->Bind().has_value());
    loop_ = std::thread([this] { (void)server_->Serve(); });

    sim::Options options;
    options.secret = kSecret;
    options.auth_url = "http://127.0.0.1:" + std::to_string(server_->port()) +
                       "/internal/hysteria/auth?access_token=" + kSecret;
    // Admitted clients come online only when a test says so.
    options.online_delay = std::chrono::hours(1);
    sim_ = std::make_unique<sim::Sim>(options);
    ASSERT_TRUE(sim_->Start().has_value());
    WriteConfig("trafficStats:\n  listen: 127.0.0.1:" + std::to_string(sim_->stats_port()) +
                "\n  secret: " + kSecret + "\n");
  }

  void TearDown() override {
    sim_.reset();
    if (server_ != nullptr) {
      EXPECT_TRUE(server_->Shutdown(std::chrono::seconds(3)).has_value());
      loop_.join();
    }
    TEST_SetAdmissionClock(nullptr);
    TEST_ResetAdmissions();
    StoreTest::TearDown();
  }

  void WriteConfig(const std::string& yaml) { testing::WriteFile(config_path_, yaml); }

  // Stores an allowed peer with the given secret and device limit; returns
  // its auth id.
  std::string AddPeer(const std::string& secret, int64_t max_devices,
                      void (*change)(Peer&) = nullptr) {
    Peer peer = testing::AllowedPeer(secret, max_devices);
    if (change != nullptr) change(peer);
    Result<int64_t> id = SharedPeerTx().SavePeer(peer);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return *peer.AuthId;
  }

  bool Admitted(const std::string& secret) {
    sim::ConnectResult result = sim_->Connect(secret);
    EXPECT_EQ(result.http_status, 200) << result.error;
    return result.ok;
  }

  httplib::Result PostAuth(const std::string& body) {
    httplib::Client client("127.0.0.1", server_->port());
    return client.Post("/internal/hysteria/auth?access_token=" + std::string(kSecret), body,
                       "application/json");
  }

  http::Router engine_;
  std::unique_ptr<http::Server> server_;
  std::thread loop_;
  std::unique_ptr<sim::Sim> sim_;
  testing::TempDir config_dir_;
  std::string config_path_ = config_dir_.Join("config.yaml");
  ScopedEnv config_env_{"KELTO_HYSTERIA_CONFIG", config_path_};
};

TEST_F(Hysteria2AuthTest, AdmitsByDeviceLimitWhileTheOnlineCountLags) {
  std::string id = AddPeer("alice-secret", 2);

  // Three quick attempts, nothing online yet: the third waits for a slot.
  sim::ConnectResult first = sim_->Connect("alice-secret");
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.id, id);
  EXPECT_TRUE(Admitted("alice-secret"));
  EXPECT_FALSE(Admitted("alice-secret"));
  EXPECT_EQ(TEST_PendingReservations(id).size(), 2u);

  // Both clients come online: their reservations are taken as connected and
  // the count alone keeps the third out.
  sim_->SettleNow();
  EXPECT_EQ(sim_->Online().at(id), 2);
  g_now += 1000;
  EXPECT_FALSE(Admitted("alice-secret"));
  EXPECT_TRUE(TEST_PendingReservations(id).empty());

  // One leaves: the next attempt gets its slot.
  sim_->Disconnect(first.device);
  EXPECT_TRUE(Admitted("alice-secret"));

  // The admission was stamped on the peer, once its answer had gone.
  testing::SpinUntil([&] {
    return Value("SELECT last_connection_at FROM peer WHERE auth_id = '" + id + "'") != "0";
  });
}

TEST_F(Hysteria2AuthTest, AdmitsEvenWhenTheConnectionStampCannotBeSaved) {
  AddPeer("gina-secret", 2);
  Exec("CREATE TRIGGER refuse_stamp BEFORE UPDATE OF last_connection_at ON peer "
       "BEGIN SELECT RAISE(FAIL, 'stamp refused'); END");
  sim::ConnectResult result = sim_->Connect("gina-secret");
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.id, "auth-gina-secret");
  // The stamp is written after the answer: wait for its warning, which the
  // log writes straight to its file.
  testing::SpinUntil([&] {
    std::ifstream in(dir_ + "/app.log");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return text.find("failed to update peer last_connection_at") != std::string::npos;
  });
  EXPECT_EQ(Value("SELECT last_connection_at FROM peer WHERE auth_id = 'auth-gina-secret'"), "0");
  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("\"msg\":\"failed to update peer last_connection_at\""));
  EXPECT_THAT(log, HasSubstr("\"level\":\"warning\""));
}

TEST_F(Hysteria2AuthTest, ReservationOfAClientThatNeverConnectsExpires) {
  AddPeer("bob-secret", 1);
  EXPECT_TRUE(Admitted("bob-secret"));  // never comes online
  g_now += 29'999;
  EXPECT_FALSE(Admitted("bob-secret"));
  g_now += 1'001;  // 31 s after the admission
  EXPECT_TRUE(Admitted("bob-secret"));
}

TEST_F(Hysteria2AuthTest, AccessRuleRefusals) {
  struct Case {
    const char* secret;
    void (*change)(Peer&);
    bool admitted;
  };
  const Case kCases[] = {
      {"quota-zero", [](Peer& p) { p.QuotaBytes = 0; }, false},
      {"quota-unlimited", [](Peer& p) { p.QuotaBytes = -1; p.DownloadBytes = 1LL << 40; }, true},
      {"quota-reached", [](Peer& p) { p.QuotaBytes = 100; p.DownloadBytes = 60; p.UploadBytes = 40; }, false},
      {"expires-now", [](Peer& p) { p.ExpiresAt = kT0; }, false},
      {"ban-ends-now", [](Peer& p) { p.BannedUntil = kT0; }, true},
      {"banned", [](Peer& p) { p.BannedUntil = kT0 + 1; }, false},
      {"disabled", [](Peer& p) { p.Disabled = 1; }, false},
      {"no-auth-id", [](Peer& p) { p.AuthId = ""; }, false},
      {"no-device-limit", [](Peer& p) { p.MaxDevices = 0; }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.secret);
    AddPeer(c.secret, 3, c.change);
    sim::ConnectResult result = sim_->Connect(c.secret);
    EXPECT_EQ(result.http_status, 200);
    EXPECT_EQ(result.ok, c.admitted);
    if (!c.admitted) {
      EXPECT_EQ(result.id, "");
    }
  }
  EXPECT_FALSE(Admitted("nobody-has-this-secret"));

  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("peer row has no usable identity; rejecting auth"));
  EXPECT_THAT(log, HasSubstr("peer has no usable maxDevices; rejecting auth"));
}

TEST_F(Hysteria2AuthTest, FailsClosedWhenTheOnlineCountIsUnavailable) {
  AddPeer("carol-secret", 5);
  AddPeer("dave-secret", 5);
  struct Case {
    const char* name;
    void (*setup)(Hysteria2AuthTest&);
  };
  const Case kCases[] = {
      {"api answers 500", [](Hysteria2AuthTest& t) { t.sim_->SetFault(sim::ApiFault::kStatus500); }},
      {"api refuses the secret", [](Hysteria2AuthTest& t) { t.sim_->SetSecret("another"); }},
      {"listen moved off loopback",
       [](Hysteria2AuthTest& t) { t.WriteConfig("trafficStats:\n  listen: 192.0.2.1:9999\n"); }},
      {"no configuration file",
       [](Hysteria2AuthTest& t) { std::remove(t.config_path_.c_str()); }},
  };
  const std::string good_config = testing::ReadFile(config_path_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    sim_->SetFault(sim::ApiFault::kNone);
    sim_->SetSecret(kSecret);
    WriteConfig(good_config);
    ASSERT_TRUE(Admitted("carol-secret"));  // each case starts from a working setup
    TEST_ResetAdmissions();
    c.setup(*this);
    EXPECT_FALSE(Admitted("carol-secret"));
    EXPECT_FALSE(Admitted("dave-secret"));
  }
  std::string log = LogText();
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("device limit cannot be enforced", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 8u);  // one per refused attempt
  EXPECT_THAT(log, HasSubstr("\"peerId\":"));
}

TEST_F(Hysteria2AuthTest, BadBodies) {
  AddPeer("erin-secret", 5);
  struct Case {
    const char* name;
    std::string body;
    int status;
    bool ok;
  };
  const Case kCases[] = {
      {"not json", "addr=1", 400, false},
      {"no tx", R"({"addr":"1.2.3.4:5","auth":"erin-secret"})", 400, false},
      {"null auth", R"({"addr":"1.2.3.4:5","auth":null,"tx":0})", 400, false},
      {"no addr", R"({"auth":"erin-secret","tx":0})", 400, false},
      {"tx of the wrong type", R"({"addr":"a","auth":"erin-secret","tx":"fast"})", 400, false},
      {"bad utf-8", "{\"addr\":\"\xff\",\"auth\":\"erin-secret\",\"tx\":0}", 400, false},
      {"over 1 MiB", R"({"addr":")" + std::string(1 << 20, 'a') + R"(","auth":"erin-secret","tx":0})",
       400, false},
      {"tx 0 is processed", R"({"addr":"1.2.3.4:5","auth":"erin-secret","tx":0})", 200, true},
      {"wrong secret", R"({"addr":"1.2.3.4:5","auth":"wrong","tx":0})", 200, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    httplib::Result answer = PostAuth(c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    nlohmann::json body = nlohmann::json::parse(answer->body);
    EXPECT_EQ(body["ok"], c.ok);
    EXPECT_EQ(body["id"].is_string(), true);
    if (c.ok) {
      EXPECT_EQ(answer->body, R"({"ok":true,"id":"auth-erin-secret"})");
    } else {
      EXPECT_EQ(answer->body, R"({"ok":false,"id":""})");
    }
  }
}

TEST_F(Hysteria2AuthTest, ConcurrentAttemptsNeverOverAdmit) {
  constexpr int kPeers = 8;
  constexpr int kLimit = 3;
  constexpr int kAttemptsPerPeer = 12;
  for (int p = 0; p < kPeers; ++p) AddPeer("peer-" + std::to_string(p), kLimit);

  std::map<std::string, std::atomic<int>> admitted;
  for (int p = 0; p < kPeers; ++p) admitted["peer-" + std::to_string(p)] = 0;
  // Admitted clients keep coming online while the attempts run, so online
  // counts change between one attempt's query and another's reservation.
  std::atomic<bool> attempts_done{false};
  std::thread settler([&] {
    while (!attempts_done) {
      sim_->SettleNow();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int p = 0; p < kPeers; ++p) {
    for (int a = 0; a < kAttemptsPerPeer; ++a) {
      std::string secret = "peer-" + std::to_string(p);
      threads.emplace_back([this, secret, &admitted] {
        if (sim_->Connect(secret).ok) admitted.at(secret).fetch_add(1);
      });
    }
  }
  for (std::thread& thread : threads) thread.join();
  attempts_done = true;
  settler.join();
  for (auto& [secret, count] : admitted) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(count.load(), kLimit);
  }
  // Nothing waits any more, so no gate is left behind.
  EXPECT_EQ(TEST_AdmissionGates(), 0u);
}

// Enforcement as the accounting cycle does it, against both ways a kick can
// behave: repeated cycles of "read who is online, apply the live-session rule,
// kick" must bring every user within its rules, also when a kick only ends one
// connection per user at a time.
TEST_F(Hysteria2AuthTest, RepeatedKicksBringEveryUserWithinItsRules) {
  for (sim::KickMode mode : {sim::KickMode::kAll, sim::KickMode::kOneAtATime}) {
    SCOPED_TRACE(mode == sim::KickMode::kAll ? "kick ends all" : "kick ends one at a time");
    TEST_ResetAdmissions();
    Exec("DELETE FROM peer");
    sim_->SetKickMode(mode);
    std::string over = AddPeer("over-limit", 3);
    std::string banned = AddPeer("banned-later", 2);
    std::string fine = AddPeer("within-rules", 2);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Admitted("over-limit"));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Admitted("banned-later"));
    ASSERT_TRUE(Admitted("within-rules"));
    sim_->SettleNow();
    // The administrator lowers one limit and bans another peer.
    Exec("UPDATE peer SET max_devices = 1 WHERE auth_id = '" + over + "'");
    Exec("UPDATE peer SET banned_until = " + std::to_string(kT0 + 3'600'000) +
         " WHERE auth_id = '" + banned + "'");

    auto needing_kick = [&] {
      std::vector<std::string> ids;
      Result<Hysteria2OnlineMap> online = hysteria2Online();
      EXPECT_TRUE(online.has_value());
      if (!online) return ids;
      for (const auto& [id, count] : *online) {
        Result<Peer> peer = SharedPeerTx().GetPeer("auth_id = ?", {id});
        EXPECT_TRUE(peer.has_value()) << id;
        if (peer && peerSessionNeedsReconcile(count, g_now.load(), *peer)) ids.emplace_back(id);
      }
      return ids;
    };
    int cycles = 0;
    for (std::vector<std::string> ids = needing_kick(); !ids.empty() && cycles < 20;
         ids = needing_kick(), ++cycles) {
      auto devices = [&] {
        int64_t total = 0;
        for (const auto& [id, count] : sim_->Online()) total += count;
        return total;
      };
      const int64_t before = devices();
      ASSERT_TRUE(disconnectAuthIDs(ids).has_value());
      // The stand-in acts on its marks at its next tick.
      for (int wait = 0; wait < 200 && devices() == before; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    EXPECT_THAT(needing_kick(), ::testing::IsEmpty());
    std::map<std::string, int64_t> online = sim_->Online();
    EXPECT_EQ(online.count(banned), 0u);
    EXPECT_EQ(online[fine], 1);
    if (mode == sim::KickMode::kAll) {
      EXPECT_EQ(online.count(over), 0u);  // every connection ended by the first kick
      EXPECT_EQ(cycles, 1);
    } else {
      EXPECT_EQ(online[over], 1);  // one left: within the lowered limit
      EXPECT_GE(cycles, 2);
    }
    sim_->DisconnectUser(fine);
  }
}

TEST_F(Hysteria2AuthTest, MachineGuardsStillApply) {
  AddPeer("frank-secret", 5);
  httplib::Client client("127.0.0.1", server_->port());
  httplib::Result answer = client.Post("/internal/hysteria/auth",
                                       R"({"addr":"a","auth":"frank-secret","tx":0})",
                                       "application/json");
  ASSERT_TRUE(answer);
  EXPECT_THAT(answer->body, Not(HasSubstr("\"ok\":true")));
  EXPECT_NE(answer->status, 200);
}

TEST_F(Hysteria2AuthTest, StormOfOnePeerLeavesOtherPeersAndTheApiAnswering) {
  ASSERT_TRUE(UpsertConfigValue(kConfigJwtSecret, "signing-key-for-tests").has_value());
  AdminUser admin;
  admin.Username = "root";
  Result<int64_t> admin_id = SaveAdminUser(admin);
  ASSERT_TRUE(admin_id.has_value());
  Result<std::string> token = GenToken(AccountBo{
      .Id = *admin_id, .Username = "root", .Roles = {"admin"}, .Deleted = 0, .TokenVersion = 1});
  ASSERT_TRUE(token.has_value());
  const std::string admin_token = *token;
  AddPeer("stormy-secret", 100);
  std::string calm = AddPeer("calm-secret", 1);
  // Every online query takes half a second, so the storm's attempts pile up
  // at their peer's gate.
  sim_->SetFault(sim::ApiFault::kLate, std::chrono::milliseconds(500));

  constexpr int kAttempts = 40;
  testing::ConnectTally tally;
  for (int i = 0; i < kAttempts; ++i) {
    sim_->ConnectAsync("stormy-secret", "127.0.0.1:50000", 0, tally.Add());
  }
  // Wait until the attempts beyond the gate's queue have been turned away.
  ASSERT_TRUE(tally.WaitUntil(std::chrono::seconds(20),
                              [](int, int refused) { return refused >= kAttempts - 9; }));

  // Meanwhile another peer is admitted and an administrator's request,
  // which runs on a worker of its own pool, is answered.
  sim::ConnectResult other = sim_->Connect("calm-secret");
  EXPECT_TRUE(other.ok) << other.error;
  EXPECT_EQ(other.id, calm);
  std::string why;
  EXPECT_TRUE(testing::AdminMeAnswers(server_->port(), admin_token, std::chrono::seconds(3), &why))
      << why;

  ASSERT_TRUE(tally.WaitUntil(std::chrono::seconds(30), [](int admitted, int refused) {
    return admitted + refused == kAttempts;
  }));
  // The holder of the gate and the 8 behind it, one after another; the rest
  // refused at once and never admitted.
  EXPECT_EQ(tally.admitted(), 9);
  EXPECT_EQ(tally.refused(), kAttempts - 9);
  EXPECT_THAT(LogText(), HasSubstr("admission queue of peer full; refusing attempts"));
}

// Admissions waiting for the online map hold no thread: with a single
// machine worker, the attempts of many peers all wait for one held query at
// the same time, and every one is answered once it returns.
TEST_F(Hysteria2AuthTest, WaitingAdmissionsHoldNoWorker) {
  constexpr int kPeers = 20;
  for (int i = 0; i < kPeers; ++i) AddPeer("waiting-secret-" + std::to_string(i), 1);
  testing::ScriptedQuery script;
  TEST_SetAdmissionOnlineQuery(script.AsQuery());
  http::Server narrow(engine_, http::ServerOptions{.machine_worker_count = 1});
  ASSERT_TRUE(narrow.Bind().has_value());
  std::thread loop([&] { (void)narrow.Serve(); });

  std::vector<std::future<httplib::Result>> attempts;
  for (int i = 0; i < kPeers; ++i) {
    attempts.push_back(std::async(std::launch::async, [&narrow, i] {
      httplib::Client client("127.0.0.1", narrow.port());
      client.set_read_timeout(std::chrono::seconds(60));
      return client.Post("/internal/hysteria/auth?access_token=" + std::string(kSecret),
                         R"({"addr":"1.2.3.4:5","auth":"waiting-secret-)" + std::to_string(i) +
                             R"(","tx":0})",
                         "application/json");
    }));
  }
  // One attempt sent the query; every other one waits for the next.
  script.AwaitStarted(1);
  testing::SpinUntil([] { return TEST_AdmissionQueryWaiting() == kPeers - 1; });
  EXPECT_EQ(script.started(), 1);
  script.ReleaseUpTo(1'000'000);
  for (int i = 0; i < kPeers; ++i) {
    SCOPED_TRACE(i);
    httplib::Result answer = attempts[i].get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body,
              R"({"ok":true,"id":"auth-waiting-secret-)" + std::to_string(i) + R"("})");
  }
  EXPECT_EQ(script.started(), 2);
  TEST_SetAdmissionOnlineQuery(nullptr);
  EXPECT_TRUE(narrow.Shutdown(std::chrono::seconds(3)).has_value());
  loop.join();
}

}  // namespace
}  // namespace kelto

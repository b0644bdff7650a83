// The accounting cycle against a real database file, the full route table
// on loopback (so the stand-in's clients authenticate for real) and the
// Hysteria2 stand-in's Traffic Stats API.
#include "service/accounting/accounting.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/stand_in_fixture.h"
#include "service/admission/hysteria2_auth.h"
#include "sim.h"
#include "store/config_store.h"
#include "store/peer_store.h"
#include "store/store_fixture.h"
#include "support/allowed_peer.h"
#include "support/process.h"
#include "util/strings.h"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// Fixture for the accounting cycle: peers are saved through SharedPeerTx, devices come online
// through sim_, and Collect and Enforce run the two cron steps on their own against sim_'s stats
// port with kStandInSecret, while CronHandleAccount runs the whole cycle.
class AccountingTest : public testing::StandInTest {
 protected:
  // An allowed peer whose auth id is "auth-<secret>"; its id.
  int64_t AddPeer(const std::string& secret, int64_t max_devices = 3,
                  void (*change)(Peer&) = nullptr) {
    // The change hook runs before the first save, so fields such as QuotaBytes are already on the
    // row when the peer is created.
    Peer peer = testing::AllowedPeer(secret, max_devices);
    if (change != nullptr) change(peer);
    Result<int64_t> id = SharedPeerTx().SavePeer(peer);
    EXPECT_TRUE(id.has_value());
    // value_or(0) lets the test carry on after the failed EXPECT instead of throwing on an empty
    // result.
    return id.value_or(0);
  }

  // value() fails the test if no row matches the id.
  Peer Load(int64_t id) { return SharedPeerTx().GetPeer("id = ?", {id}).value(); }

  int64_t Count(const std::string& sql) {
    std::shared_ptr<Database> db = CurrentDatabase();
    auto lease = db->Acquire();
    // The outer value() requires the query itself to succeed; a query that yields no value reads
    // as -1, which tells it apart from a real 0.
    return (*lease)->QueryInt64(sql).value().value_or(-1);
  }

  // Each Connect is one device session admitted through the real route table; a failed ASSERT
  // returns only from this helper, not from the calling test.
  void Online(const std::string& secret, int devices) {
    for (int i = 0; i < devices; ++i) {
      sim::ConnectResult admitted = sim_->Connect(secret);
      ASSERT_TRUE(admitted.ok) << secret << ": " << admitted.error;
    }
  }

  // Flattens sim_'s kick batches into one list of auth ids, so batch boundaries are lost; the
  // batch-size test reads Kicks() directly.
  std::vector<std::string> Kicked() {
    std::vector<std::string> ids;
    for (const auto& batch : sim_->Kicks()) ids.insert(ids.end(), batch.begin(), batch.end());
    return ids;
  }

  Status Collect() { return saveAccountTraffic(sim_->stats_port(), kStandInSecret); }
  Status Enforce() { return enforcePeerAccess(sim_->stats_port(), kStandInSecret); }
};

TEST_F(AccountingTest, CollectionCountsEachByteOnceIntoCountersSamplesAndTheHour) {
  int64_t alice = AddPeer("alice-secret");
  int64_t bob = AddPeer("bob-secret");
  sim_->AddTraffic("auth-alice-secret", /*tx=*/200, /*rx=*/1000);
  // A user whose traffic is zero gets no sample row, so exactly one sample is expected below.
  sim_->AddTraffic("auth-bob-secret", 0, 0);  // nothing moved: nothing written

  int64_t before = NowUnixMillis();
  ASSERT_TRUE(Collect().has_value());
  int64_t after = NowUnixMillis();

  Peer a = Load(alice);
  // rx maps to DownloadBytes and tx to UploadBytes.
  EXPECT_EQ(a.DownloadBytes, 1000);
  EXPECT_EQ(a.UploadBytes, 200);
  EXPECT_EQ(Load(bob).DownloadBytes, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM traffic_sample"), 1);
  int64_t sampled_at = Count("SELECT sampled_at FROM traffic_sample");
  EXPECT_GE(sampled_at, before);
  EXPECT_LE(sampled_at, after);
  // Packs both columns into one number to check them in a single query: 1000 * 1000000 + 200 =
  // 1000000200, which decodes uniquely while tx stays below one million.
  EXPECT_EQ(Count(fmt::format("SELECT rx_bytes * 1000000 + tx_bytes FROM traffic_sample "
                              "WHERE peer_id = {} AND auth_id = 'auth-alice-secret'",
                              alice)),
            1000 * 1000000 + 200);
  // hour_start is sampled_at floored to the hour in milliseconds; for example, 7250000 - 7250000 %
  // 3600000 = 7200000.
  EXPECT_EQ(Count(fmt::format("SELECT hour_start FROM traffic_aggregate_hourly WHERE peer_id = {}",
                              alice)),
            sampled_at - sampled_at % 3'600'000);
  EXPECT_EQ(Count("SELECT rx_bytes FROM traffic_aggregate_hourly"), 1000);

  // The clearing read handed the bytes over: the next cycle adds nothing.
  ASSERT_TRUE(Collect().has_value());
  EXPECT_EQ(Load(alice).DownloadBytes, 1000);
  sim_->AddTraffic("auth-alice-secret", 1, 10);
  ASSERT_TRUE(Collect().has_value());
  EXPECT_EQ(Load(alice).DownloadBytes, 1010);
  // SUM stays 1010 whether both cycles fell into one hourly row or into two on either side of an
  // hour boundary.
  EXPECT_EQ(Count("SELECT SUM(rx_bytes) FROM traffic_aggregate_hourly"), 1010);
}

TEST_F(AccountingTest, TrafficOfAnUnknownUserIsLostAndCountedWhileOthersLand) {
  int64_t alice = AddPeer("alice-secret");
  sim_->AddTraffic("auth-alice-secret", 5, 50);
  sim_->AddTraffic("ghost", 7, 70);

  // The unknown auth id makes the cycle fail with a TrafficLoss payload counting one lost delta,
  // while alice's delta is still written.
  Status collected = Collect();
  ASSERT_FALSE(collected.has_value());
  ASSERT_NE(collected.error().payload<TrafficLoss>(), nullptr);
  EXPECT_EQ(collected.error().payload<TrafficLoss>()->lost, 1);
  EXPECT_EQ(collected.error().message(), "дельт трафика не записано и потеряно безвозвратно: 1");
  EXPECT_EQ(Load(alice).DownloadBytes, 50);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM traffic_sample"), 1);
  EXPECT_THAT(LogText(), HasSubstr("cron: трафик получен для неизвестного пира и не записан"));
}

// One user's writes land together or not at all: a failing hourly row takes
// that user's sample and counter addition back with it, and no one else's.
TEST_F(AccountingTest, AUserWhoseWritesFailLandsNotAtAll) {
  int64_t alice = AddPeer("alice-secret");
  int64_t bob = AddPeer("bob-secret");
  struct Case {
    const char* name;
    std::string trigger_table;
  };
  for (const Case& c : {Case{"sample refused", "traffic_sample"},
                        Case{"hourly row refused", "traffic_aggregate_hourly"}}) {
    SCOPED_TRACE(c.name);
    // The trigger aborts any insert for bob's peer_id into the chosen table; in the hourly case
    // bob's sample insert has already been accepted, so its absence afterwards shows that it was
    // rolled back.
    Exec(fmt::format("CREATE TRIGGER refuse_bob BEFORE INSERT ON {} WHEN NEW.peer_id = {} "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                     c.trigger_table, bob));
    // Read before each case because alice gains 100 bytes on every pass of the loop.
    int64_t alice_before = *Load(alice).DownloadBytes;
    int64_t samples_before = Count("SELECT COUNT(*) FROM traffic_sample");
    sim_->AddTraffic("auth-alice-secret", 1, 100);
    sim_->AddTraffic("auth-bob-secret", 2, 200);

    Status collected = Collect();
    ASSERT_FALSE(collected.has_value());
    EXPECT_EQ(collected.error().payload<TrafficLoss>()->lost, 1);
    EXPECT_EQ(Load(alice).DownloadBytes, alice_before + 100);
    EXPECT_EQ(Load(bob).DownloadBytes, 0);
    EXPECT_EQ(Load(bob).UploadBytes, 0);
    EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM traffic_sample WHERE peer_id = {}", bob)), 0);
    EXPECT_EQ(Count(fmt::format(
                  "SELECT COUNT(*) FROM traffic_aggregate_hourly WHERE peer_id = {}", bob)),
              0);
    // Only alice's sample is added, and it still lands while bob's writes are refused.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM traffic_sample"), samples_before + 1);
    // Dropped so the next case can create a trigger with the same name, and so the final cycle
    // runs without it.
    Exec("DROP TRIGGER refuse_bob");
  }
  // Nothing is stuck: the next cycle counts bob normally.
  sim_->AddTraffic("auth-bob-secret", 3, 300);
  ASSERT_TRUE(Collect().has_value());
  // 300 and not 700: the 200 bytes from each failed pass are not replayed by the next cycle.
  EXPECT_EQ(Load(bob).DownloadBytes, 300);
}

// Another process holding the write lock for a moment (the reset command)
// makes the collection wait, not lose.
TEST_F(AccountingTest, ABrieflyLockedDatabaseDelaysTheCollection) {
  int64_t alice = AddPeer("alice-secret");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE makes this second connection hold the write lock on the same file until the
  // thread below commits after 800 ms.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  sim_->AddTraffic("auth-alice-secret", 4, 40);
  Status collected = Collect();
  // Joined before the close, so the connection is not closed while the COMMIT may still be
  // running.
  release.join();
  sqlite3_close(other);
  ASSERT_TRUE(collected.has_value()) << collected.error().message();
  EXPECT_EQ(Load(alice).DownloadBytes, 40);
}

TEST_F(AccountingTest, AGarbledTrafficAnswerWritesNothingAndEnforcementStillRuns) {
  int64_t alice = AddPeer("alice-secret");
  sim_->AddTraffic("auth-alice-secret", 4, 40);
  // The fault garbles sim_'s answers; the expected log lines show that enforcement fails too, and
  // the /online count shows that it was still attempted after collection failed.
  sim_->SetFault(sim::ApiFault::kGarbage);
  int64_t online_before = sim_->RequestCount("/online");
  CronHandleAccount();
  EXPECT_EQ(Load(alice).DownloadBytes, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM traffic_sample"), 0);
  EXPECT_GT(sim_->RequestCount("/online"), online_before);
  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("cron: сбор трафика завершился с ошибкой"));
  EXPECT_THAT(log, HasSubstr("cron: принудительное отключение завершилось с ошибкой"));
}

// Who is disconnected, decided on the peer row against the online count.
TEST_F(AccountingTest, EnforcementDisconnectsExactlyThoseNoLongerAllowed) {
  struct Case {
    const char* secret;
    // High enough that every device is admitted; the limit is lowered only afterwards through
    // then.
    int64_t limit_at_connect;
    int devices;
    void (*then)(Peer&);  // the change made after the devices came online
    bool disconnected;
  };
  const std::vector<Case> cases = {
      {"fine-peer", 3, 2, nullptr, false},
      {"at-limit-peer", 2, 2, nullptr, false},
      {"over-limit-peer", 3, 3, [](Peer& p) { p.MaxDevices = 2; }, true},
      {"disabled-peer", 3, 1, [](Peer& p) { p.Disabled = 1; }, true},
      {"banned-peer", 3, 1, [](Peer& p) { p.BannedUntil = NowUnixMillis() + 60'000; }, true},
      {"expired-peer", 3, 1, [](Peer& p) { p.ExpiresAt = NowUnixMillis() - 1; }, true},
      {"zero-limit-peer", 3, 1, [](Peer& p) { p.MaxDevices = 0; }, true},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    int64_t id = AddPeer(c.secret, c.limit_at_connect);
    Online(c.secret, c.devices);
    if (c.then != nullptr) {
      Peer changed = Load(id);
      c.then(changed);
      ASSERT_TRUE(SharedPeerTx().SavePeer(changed).has_value());
    }
    if (c.disconnected) expected.push_back(std::string("auth-") + c.secret);
  }
  // A session whose peer is gone.
  int64_t orphan = AddPeer("orphan-peer");
  Online("orphan-peer", 1);
  // The peer row is removed while its session stays live, so enforcement finds a session with no
  // peer.
  ASSERT_TRUE(DeletePeer({orphan}).has_value());
  expected.push_back("auth-orphan-peer");

  ASSERT_TRUE(Enforce().has_value());
  // Unordered, because the order of kicks within the cycle is not checked.
  EXPECT_THAT(Kicked(), UnorderedElementsAreArray(expected));
  EXPECT_THAT(LogText(), HasSubstr("cron: живая сессия без пира в базе; сессия завершается"));
}

TEST_F(AccountingTest, QuotaReachedByThisCycleIsEnforcedInTheSameCycle) {
  // Neither direction alone reaches the 1000-byte quota (600 each), so the kick needs both
  // directions counted together, and it needs collection to update the counters before enforcement
  // reads them within one CronHandleAccount call.
  AddPeer("heavy-peer", 3, [](Peer& p) { p.QuotaBytes = 1000; });
  Online("heavy-peer", 1);
  sim_->AddTraffic("auth-heavy-peer", 600, 600);
  CronHandleAccount();
  EXPECT_THAT(Kicked(), ElementsAre("auth-heavy-peer"));
  // The kick actually closed the session, not just requested it.
  EXPECT_THAT(sim_->Online(), IsEmpty());
}

TEST_F(AccountingTest, TwoHundredThirtyOrphanSessionsGoInBatchesOfAHundred) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 230; ++i) {
    // {:03} gives distinct secrets orphan-000 through orphan-229.
    std::string secret = fmt::format("orphan-{:03}", i);
    ids.push_back(AddPeer(secret, 1));
    Online(secret, 1);
  }
  ASSERT_TRUE(DeletePeer(ids).has_value());
  ASSERT_TRUE(Enforce().has_value());
  std::vector<size_t> sizes;
  for (const auto& batch : sim_->Kicks()) sizes.push_back(batch.size());
  // 230 auth ids are split in order into batches of at most 100: 100, 100, 30.
  EXPECT_THAT(sizes, ElementsAre(100, 100, 30));
  EXPECT_THAT(sim_->Online(), IsEmpty());
}

// Against a server whose kick closes one connection at a time, repeated
// cycles still bring a peer down to its limit, and no further.
TEST_F(AccountingTest, OneConnectionPerKickConvergesToTheLimit) {
  // In this mode sim_ closes only one connection for each kick.
  sim_->SetKickMode(sim::KickMode::kOneAtATime);
  int64_t id = AddPeer("many-devices", 4);
  Online("many-devices", 4);
  Peer lowered = Load(id);
  lowered.MaxDevices = 1;
  ASSERT_TRUE(SharedPeerTx().SavePeer(lowered).has_value());

  // Each pass runs enforcement once, and up to 20 passes bring four devices down to the new limit
  // of one.
  for (int cycle = 0; cycle < 20 && sim_->Online()["auth-many-devices"] > 1; ++cycle) {
    ASSERT_TRUE(Enforce().has_value());
    // Let the stand-in act on the kick (one connection per tick).
    for (int wait = 0; wait < 50 && !sim_->Kicks().empty() &&
                       sim_->Online()["auth-many-devices"] > 1;
         ++wait) {
      int64_t online = sim_->Online()["auth-many-devices"];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (sim_->Online()["auth-many-devices"] < online) break;
    }
  }
  // Exactly one is left: enforcement stopped at the limit and did not overshoot to zero.
  EXPECT_EQ(sim_->Online()["auth-many-devices"], 1);
  size_t kicks = sim_->Kicks().size();
  ASSERT_TRUE(Enforce().has_value());
  // No new kick batch is recorded once the peer is at its limit.
  EXPECT_EQ(sim_->Kicks().size(), kicks);  // at the limit: left alone
}

// A cycle that finds the previous one still running returns at once and
// logs nothing.
TEST_F(AccountingTest, ASecondCycleWhileOneRunsReturnsAtOnce) {
  // The late fault holds each traffic answer for 1500 ms, which keeps the first cycle inside its
  // read.
  sim_->SetFault(sim::ApiFault::kLate, std::chrono::milliseconds(1500));
  std::thread first([] { CronHandleAccount(); });
  // Wait until the first cycle is inside its traffic read.
  for (int i = 0; i < 200 && sim_->RequestCount("/traffic") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(sim_->RequestCount("/traffic"), 1);
  // Runs while the first cycle still waits on its traffic answer; it makes no request of its own.
  CronHandleAccount();
  EXPECT_EQ(sim_->RequestCount("/traffic"), 1);
  first.join();
  // Still one after the first cycle ends, so the skipped cycle was not queued to run later.
  EXPECT_EQ(sim_->RequestCount("/traffic"), 1);
}

}  // namespace
}  // namespace kelto

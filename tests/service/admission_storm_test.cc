// Admission under a burst of attempts: the bounded queue in front of one
// peer's gate, the rate-limited warning for refused attempts, and the online
// query shared by the admissions of different peers.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/admission/hysteria2_auth.h"
#include "service/peers/peer_secret.h"
#include "service/scripted_query.h"
#include "store/peer_store.h"
#include "store/store_fixture.h"
#include "support/allowed_peer.h"

namespace kelto {
namespace {

using testing::ScriptedQuery;
using testing::SpinUntil;

constexpr int64_t kT0 = 1'800'000'000'000;
constexpr char kQueueFullMessage[] = "admission queue of peer full; refusing attempts";
constexpr char kApiUnavailableMessage[] =
    "hysteria2 traffic stats api unavailable; device limit cannot be enforced, rejecting auth";

std::atomic<int64_t> g_now{kT0};
int64_t TestClock() { return g_now.load(); }

// One attempt holding the gate of an id and kAdmissionQueueLimit more
// waiting behind it, each of which checks that it is alone once it gets in.
class FullGate {
 public:
  FullGate(std::string auth_id, int64_t peer_id)
      : auth_id_(std::move(auth_id)), holder_(tryLockPeerAdmission(auth_id_, peer_id)) {
    EXPECT_TRUE(holder_.has_value());
    for (int i = 0; i < kAdmissionQueueLimit; ++i) {
      waiters_.emplace_back([this, peer_id] {
        std::optional<AdmissionLock> gate = tryLockPeerAdmission(auth_id_, peer_id);
        if (!gate) return;
        if (inside_.fetch_add(1) != 0) overlaps_.fetch_add(1);
        std::this_thread::yield();
        inside_.fetch_sub(1);
        passed_.fetch_add(1);
      });
    }
    SpinUntil([this] { return TEST_AdmissionGateUsers(auth_id_) == 1 + kAdmissionQueueLimit; });
  }

  ~FullGate() { Release(); }

  // True when one more attempt for the id is refused without waiting. An
  // attempt that waits instead fails the test; it passes once Release() is
  // called.
  bool RefusedAtOnce(int64_t peer_id) {
    std::future<bool> entered = std::async(std::launch::async, [this, peer_id] {
      return tryLockPeerAdmission(auth_id_, peer_id).has_value();
    });
    if (entered.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the attempt waits for the gate";
      stragglers_.push_back(std::move(entered));
      return false;
    }
    return !entered.get();
  }

  // Lets the holder go and waits for every waiter to pass.
  void Release() {
    holder_.reset();
    for (std::thread& waiter : waiters_) waiter.join();
    waiters_.clear();
    for (std::future<bool>& straggler : stragglers_) straggler.get();
    stragglers_.clear();
  }

  int passed() const { return passed_.load(); }
  int overlaps() const { return overlaps_.load(); }

 private:
  const std::string auth_id_;
  std::optional<AdmissionLock> holder_;
  std::vector<std::thread> waiters_;
  std::vector<std::future<bool>> stragglers_;
  std::atomic<int> inside_{0};
  std::atomic<int> overlaps_{0};
  std::atomic<int> passed_{0};
};

// Takes and releases the gate of an id, as an admission of it would.
void PassGate(const std::string& auth_id) {
  EXPECT_TRUE(tryLockPeerAdmission(auth_id, 99).has_value());
}

class AdmissionStormTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CaptureLog();
    g_now = kT0;
    TEST_SetAdmissionClock(TestClock);
    TEST_ResetAdmissions();
  }

  void TearDown() override {
    TEST_SetAdmissionOnlineQuery(nullptr);
    TEST_SetAdmissionClock(nullptr);
    TEST_ResetAdmissions();
    StoreTest::TearDown();
  }

  struct StoredPeer {
    int64_t id;
    std::string auth_id;
  };

  // Stores an allowed peer whose secret is `secret`.
  StoredPeer AddPeer(const std::string& secret, int64_t max_devices) {
    Peer peer = testing::AllowedPeer(secret, max_devices);
    Result<int64_t> id = SharedPeerTx().SavePeer(peer);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return {id.value_or(0), *peer.AuthId};
  }

  // Every log entry with the message `msg`, in order; ends the capture.
  std::vector<nlohmann::json> Entries(std::string_view msg) {
    std::vector<nlohmann::json> entries;
    std::istringstream log(LogText());
    for (std::string line; std::getline(log, line);) {
      nlohmann::json entry = nlohmann::json::parse(line);
      if (entry["msg"] == msg) entries.push_back(entry);
    }
    return entries;
  }

  // The `refused` counts of the queue-full warnings of `peer_id`.
  static std::vector<int64_t> RefusedCounts(const std::vector<nlohmann::json>& entries,
                                            int64_t peer_id) {
    std::vector<int64_t> counts;
    for (const nlohmann::json& entry : entries) {
      EXPECT_EQ(entry["level"], "warning");
      if (entry["peerId"] == peer_id) counts.push_back(entry["refused"].get<int64_t>());
    }
    return counts;
  }
};

TEST_F(AdmissionStormTest, EightWaitBehindTheHolderAndFurtherAttemptsAreRefusedAtOnce) {
  FullGate full("a", 7);
  EXPECT_TRUE(full.RefusedAtOnce(7));
  // Another id is not held up.
  PassGate("b");

  // Refusals within the same second are counted, not logged...
  g_now += kAdmissionRefusalLogMillis - 1;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(full.RefusedAtOnce(7));
  // ...and the next line, a second after the previous one, carries the count.
  g_now += 1;
  EXPECT_TRUE(full.RefusedAtOnce(7));
  EXPECT_EQ(full.passed(), 0);

  // Every queued attempt gets its turn, one at a time.
  full.Release();
  EXPECT_EQ(full.passed(), kAdmissionQueueLimit);
  EXPECT_EQ(full.overlaps(), 0);
  EXPECT_EQ(TEST_AdmissionGates(), 0u);
  // With the queue empty again, attempts pass.
  PassGate("a");

  std::vector<nlohmann::json> entries = Entries(kQueueFullMessage);
  EXPECT_EQ(RefusedCounts(entries, 7), (std::vector<int64_t>{1, 5}));
  EXPECT_EQ(entries.size(), 2u);
}

TEST_F(AdmissionStormTest, RefusalCountsAreReportedThenForgotten) {
  {
    FullGate full("a", 7);
    EXPECT_TRUE(full.RefusedAtOnce(7));  // line: 1
    g_now += 500;
    EXPECT_TRUE(full.RefusedAtOnce(7));
    EXPECT_TRUE(full.RefusedAtOnce(7));
  }
  // The gate is gone, but the record stays, and the next admission of any
  // peer once the second is over writes what was left unreported.
  EXPECT_EQ(TEST_AdmissionGates(), 0u);
  EXPECT_EQ(TEST_AdmissionRefusalRecords(), 1u);
  g_now = kT0 + kAdmissionRefusalLogMillis;
  PassGate("b");  // line: 2

  // A new burst within a second of that line is still only counted, though
  // the gate was recreated meanwhile.
  g_now += 200;
  {
    FullGate full("a", 7);
    EXPECT_TRUE(full.RefusedAtOnce(7));
  }
  g_now = kT0 + 2 * kAdmissionRefusalLogMillis;
  PassGate("b");  // line: 1
  EXPECT_EQ(TEST_AdmissionRefusalRecords(), 1u);
  // A quiet second later nothing is left to report and the record goes.
  g_now += kAdmissionRefusalLogMillis;
  PassGate("b");
  EXPECT_EQ(TEST_AdmissionRefusalRecords(), 0u);

  EXPECT_EQ(RefusedCounts(Entries(kQueueFullMessage), 7), (std::vector<int64_t>{1, 2, 1}));
}

TEST_F(AdmissionStormTest, BurstOfOnePeerIsBoundedWhileAnotherPeerIsAdmitted) {
  StoredPeer storm = AddPeer("storm-secret", 3);
  StoredPeer calm = AddPeer("calm-secret", 1);
  ScriptedQuery script;
  TEST_SetAdmissionOnlineQuery(script.AsQuery());

  std::atomic<int> storm_admitted{0};
  std::atomic<int> storm_limited{0};
  auto storm_attempt = [&] {
    Result<Hysteria2Admission> admitted = Hysteria2Auth("storm-secret");
    if (admitted) {
      EXPECT_EQ(admitted->auth_id, storm.auth_id);
      storm_admitted.fetch_add(1);
    } else if (admitted.error().Is(kDeviceLimited)) {
      storm_limited.fetch_add(1);
    } else {
      ADD_FAILURE() << admitted.error().message();
    }
  };
  // The first attempt holds the gate while its query is held open.
  std::vector<std::thread> attempts;
  attempts.emplace_back(storm_attempt);
  script.AwaitStarted(1);
  for (int i = 0; i < kAdmissionQueueLimit; ++i) attempts.emplace_back(storm_attempt);
  SpinUntil([&] { return TEST_AdmissionGateUsers(storm.auth_id) == 1 + kAdmissionQueueLimit; });

  // One more attempt is answered at once, while the gate is still held.
  std::future<Result<Hysteria2Admission>> refused =
      std::async(std::launch::async, [] { return Hysteria2Auth("storm-secret"); });
  EXPECT_EQ(refused.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the attempt waits for the gate";

  // Another peer gets past its own gate and waits only for the next query.
  Result<Hysteria2Admission> calm_result = kPeerNotFound;
  std::thread calm_attempt([&] { calm_result = Hysteria2Auth("calm-secret"); });
  SpinUntil([] { return TEST_AdmissionQueryWaiting() == 1; });

  script.ReleaseUpTo(1'000'000);
  for (std::thread& attempt : attempts) attempt.join();
  calm_attempt.join();

  Result<Hysteria2Admission> refused_result = refused.get();
  ASSERT_FALSE(refused_result.has_value());
  EXPECT_TRUE(refused_result.error().Is(kAdmissionQueueFull));
  ASSERT_TRUE(calm_result.has_value()) << calm_result.error().message();
  EXPECT_EQ(calm_result->peer_id, calm.id);
  // Nothing is online in the answers: exactly the limit is admitted.
  EXPECT_EQ(storm_admitted.load(), 3);
  EXPECT_EQ(storm_limited.load(), 1 + kAdmissionQueueLimit - 3);
  EXPECT_EQ(TEST_PendingReservations(storm.auth_id).size(), 3u);
  EXPECT_EQ(RefusedCounts(Entries(kQueueFullMessage), storm.id), (std::vector<int64_t>{1}));
}

TEST_F(AdmissionStormTest, ASharedQueryFailureIsLoggedByEveryAdmissionItServed) {
  StoredPeer first = AddPeer("first-secret", 5);
  StoredPeer second = AddPeer("second-secret", 5);
  StoredPeer third = AddPeer("third-secret", 5);
  ScriptedQuery script;
  script.Fail(2);
  TEST_SetAdmissionOnlineQuery(script.AsQuery());

  Result<Hysteria2Admission> first_result = kPeerNotFound;
  std::thread first_attempt([&] { first_result = Hysteria2Auth("first-secret"); });
  script.AwaitStarted(1);
  // Both arrive while the first query is in flight: one later query serves both.
  Result<Hysteria2Admission> second_result = kPeerNotFound;
  Result<Hysteria2Admission> third_result = kPeerNotFound;
  std::thread second_attempt([&] { second_result = Hysteria2Auth("second-secret"); });
  std::thread third_attempt([&] { third_result = Hysteria2Auth("third-secret"); });
  SpinUntil([] { return TEST_AdmissionQueryWaiting() == 2; });
  script.ReleaseUpTo(2);
  first_attempt.join();
  second_attempt.join();
  third_attempt.join();

  ASSERT_TRUE(first_result.has_value()) << first_result.error().message();
  EXPECT_EQ(first_result->peer_id, first.id);
  for (const Result<Hysteria2Admission>* result : {&second_result, &third_result}) {
    ASSERT_FALSE(result->has_value());
    EXPECT_TRUE(result->error().Is(kDeviceLimitUnavailable));
  }
  EXPECT_EQ(script.started(), 2);
  EXPECT_TRUE(TEST_PendingReservations(second.auth_id).empty());

  std::set<int64_t> logged_peers;
  std::vector<nlohmann::json> entries = Entries(kApiUnavailableMessage);
  for (const nlohmann::json& entry : entries) {
    EXPECT_EQ(entry["level"], "error");
    EXPECT_EQ(entry["error"], "http connection error");
    logged_peers.insert(entry["peerId"].get<int64_t>());
  }
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(logged_peers, (std::set<int64_t>{second.id, third.id}));
}

}  // namespace
}  // namespace kelto

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/admission/hysteria2_auth.h"

namespace kelto {
namespace {

constexpr int64_t kT0 = 1'700'000'000'000;
constexpr int64_t kSecond = 1000;

class DeviceAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override { TEST_ResetAdmissions(); }
  void TearDown() override { TEST_ResetAdmissions(); }
};

TEST_F(DeviceAdmissionTest, ReservationsStandInForClientsNotYetOnline) {
  // Limit 2, nothing online: two quick attempts pass, the third does not.
  EXPECT_TRUE(reserveDeviceSlot("a", 0, 2, kT0));
  EXPECT_TRUE(reserveDeviceSlot("a", 0, 2, kT0 + 10));
  EXPECT_FALSE(reserveDeviceSlot("a", 0, 2, kT0 + 20));
  EXPECT_EQ(TEST_PendingReservations("a"),
            (std::deque<int64_t>{kT0 + 30 * kSecond, kT0 + 10 + 30 * kSecond}));

  // Both clients show up online: the reservations are taken as connected.
  EXPECT_FALSE(reserveDeviceSlot("a", 2, 2, kT0 + kSecond));
  EXPECT_TRUE(TEST_PendingReservations("a").empty());

  // One leaves: a slot is free again.
  EXPECT_TRUE(reserveDeviceSlot("a", 1, 2, kT0 + 2 * kSecond));
}

TEST_F(DeviceAdmissionTest, ReservationExpiresAfterThirtySeconds) {
  EXPECT_TRUE(reserveDeviceSlot("a", 0, 1, kT0));
  EXPECT_FALSE(reserveDeviceSlot("a", 0, 1, kT0 + 30 * kSecond - 1));
  // Expiry is exclusive: at exactly 30 s the reservation is gone.
  EXPECT_TRUE(reserveDeviceSlot("a", 0, 1, kT0 + 30 * kSecond));
}

TEST_F(DeviceAdmissionTest, LimitThreeWithTwoOnlineAndOneReservation) {
  struct Case {
    const char* name;
    int64_t online_now;
    int64_t elapsed;
    bool admitted;
  };
  const Case kCases[] = {
      {"still two online", 2, 5 * kSecond, false},
      {"the reservation connected", 3, 5 * kSecond, false},
      {"the reservation expired", 2, 31 * kSecond, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TEST_ResetAdmissions();
    ASSERT_TRUE(reserveDeviceSlot("a", 2, 3, kT0));
    EXPECT_EQ(reserveDeviceSlot("a", c.online_now, 3, kT0 + c.elapsed), c.admitted);
  }
}

TEST_F(DeviceAdmissionTest, OnlyARiseOverTheLastCountConsumesReservations) {
  admissionState state;
  state.pending = {10, 20, 30};
  state.dropMaterialized(1);  // one new device: the oldest reservation connected
  EXPECT_EQ(state.pending, (std::deque<int64_t>{20, 30}));
  state.dropMaterialized(1);  // no rise
  EXPECT_EQ(state.pending.size(), 2u);
  state.dropMaterialized(0);  // a fall consumes nothing but is remembered
  EXPECT_EQ(state.lastOnline, 0);
  state.dropMaterialized(5);  // more than pending: all gone
  EXPECT_TRUE(state.pending.empty());
  EXPECT_EQ(state.lastOnline, 5);

  state.pending = {10, 20, 30};
  state.dropExpired(20);
  EXPECT_EQ(state.pending, (std::deque<int64_t>{30}));
}

TEST_F(DeviceAdmissionTest, IdleStatesAreForgotten) {
  // A refused attempt with nothing online and nothing pending leaves no state.
  EXPECT_FALSE(reserveDeviceSlot("zero", 0, 0, kT0));
  EXPECT_EQ(TEST_TrackedAdmissions(), 0u);

  ASSERT_TRUE(reserveDeviceSlot("pending", 0, 1, kT0));
  ASSERT_TRUE(reserveDeviceSlot("online", 0, 2, kT0));
  ASSERT_FALSE(reserveDeviceSlot("online", 2, 2, kT0 + 1));  // reservation connected
  ASSERT_EQ(TEST_TrackedAdmissions(), 2u);

  // The sweep keeps live reservations and ids still online.
  sweepDeviceAdmissions({{"online", 2}}, kT0 + kSecond);
  EXPECT_EQ(TEST_TrackedAdmissions(), 2u);
  // After expiry, only the id still online stays.
  sweepDeviceAdmissions({{"online", 1}}, kT0 + 31 * kSecond);
  EXPECT_EQ(TEST_TrackedAdmissions(), 1u);
  EXPECT_TRUE(TEST_PendingReservations("pending").empty());
  sweepDeviceAdmissions({}, kT0 + 32 * kSecond);
  EXPECT_EQ(TEST_TrackedAdmissions(), 0u);
}

TEST_F(DeviceAdmissionTest, SweepDoesNotChangeTheLastOnlineCount) {
  // lastOnline 2 survives the sweep, so a later report of 3 consumes only one
  // reservation.
  ASSERT_TRUE(reserveDeviceSlot("a", 2, 5, kT0));
  ASSERT_TRUE(reserveDeviceSlot("a", 2, 5, kT0 + 1));
  sweepDeviceAdmissions({{"a", 0}}, kT0 + 2);
  ASSERT_TRUE(reserveDeviceSlot("a", 3, 5, kT0 + 3));  // 3 + 1 + new one = 5 would be full next
  EXPECT_EQ(TEST_PendingReservations("a").size(), 2u);
  EXPECT_FALSE(reserveDeviceSlot("a", 3, 5, kT0 + 4));
}

TEST_F(DeviceAdmissionTest, GateLetsOneAdmissionOfAnIdRunAtATime) {
  // As many threads as may hold or wait for one gate: none is ever refused.
  constexpr int kThreads = 1 + kAdmissionQueueLimit;
  constexpr int kRounds = 200;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> refused{0};
  std::atomic<int> other_id_entered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::optional<AdmissionLock> gate = tryLockPeerAdmission("same", 1);
        if (!gate) {
          refused.fetch_add(1);
          continue;
        }
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  // Another id is never held up by the busy one.
  std::optional<AdmissionLock> busy = tryLockPeerAdmission("busy", 2);
  ASSERT_TRUE(busy.has_value());
  std::thread other([&] {
    std::optional<AdmissionLock> gate = tryLockPeerAdmission("other", 3);
    if (gate) other_id_entered = 1;
  });
  other.join();
  EXPECT_EQ(other_id_entered.load(), 1);
  busy->Unlock();
  busy->Unlock();  // a second release does nothing
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(refused.load(), 0);
  // Every gate is gone once nobody holds or waits for it.
  EXPECT_EQ(TEST_AdmissionGates(), 0u);
}

}  // namespace
}  // namespace kelto

#include "util/rate_limiter.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using std::chrono::milliseconds;

// A clock that moves only when the test says so.
class FakeClock {
 public:
  RateLimiter::Clock AsClock() {
    return [this] { return now_; };
  }
  void Advance(milliseconds by) { now_ += by; }

 private:
  RateLimiter::TimePoint now_ = RateLimiter::TimePoint() + std::chrono::hours(1);
};

TEST(RateLimiter, BurstOfFiveThenFivePerSecond) {
  FakeClock clock;
  RateLimiter limiter({.capacity = 5, .refill_tokens = 5}, clock.AsClock());

  struct Step {
    int advance_ms;
    const char* key;
    bool allowed;
  };
  const Step kSteps[] = {
      // A new key starts full: five at once, the sixth refused.
      {0, "a", true}, {0, "a", true}, {0, "a", true}, {0, "a", true}, {0, "a", true},
      {0, "a", false},
      // Another key has its own bucket.
      {0, "b", true},
      // One token takes 200 ms to come back.
      {199, "a", false}, {1, "a", true}, {0, "a", false},
      // Tokens accumulate between requests: 400 ms give two.
      {400, "a", true}, {0, "a", true}, {0, "a", false},
      // Never more than the capacity, however long the pause.
      {10000, "a", true}, {0, "a", true}, {0, "a", true}, {0, "a", true}, {0, "a", true},
      {0, "a", false},
  };
  int index = 0;
  for (const Step& step : kSteps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    clock.Advance(milliseconds(step.advance_ms));
    EXPECT_EQ(limiter.Allow(step.key), step.allowed);
  }
}

// Per-minute limits: 30 at once, then one every two seconds, and an idle
// minute fills the bucket again.
TEST(RateLimiter, ThirtyAMinute) {
  FakeClock clock;
  RateLimiter limiter(
      {.capacity = 30, .refill_tokens = 30, .refill_period = std::chrono::minutes(1)},
      clock.AsClock());
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(limiter.Allow("t")) << i;
  EXPECT_FALSE(limiter.Allow("t"));
  clock.Advance(milliseconds(1999));
  EXPECT_FALSE(limiter.Allow("t"));
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(limiter.Allow("t"));
  EXPECT_FALSE(limiter.Allow("t"));
  clock.Advance(milliseconds(60'000));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(limiter.Allow("t")) << i;
  EXPECT_FALSE(limiter.Allow("t"));
}

TEST(RateLimiter, RefusedRequestsDoNotDelayTheRefill) {
  FakeClock clock;
  RateLimiter limiter({.capacity = 5, .refill_tokens = 5}, clock.AsClock());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.Allow("k"));
  // Refusals every 50 ms must not reset the time the refill counts from.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(milliseconds(50));
    EXPECT_FALSE(limiter.Allow("k"));
  }
  clock.Advance(milliseconds(50));  // 200 ms since the bucket ran dry
  EXPECT_TRUE(limiter.Allow("k"));
  EXPECT_FALSE(limiter.Allow("k"));
}

TEST(RateLimiter, IdleBucketsAreDroppedWithoutChangingAnswers) {
  FakeClock clock;
  RateLimiter limiter({.capacity = 5, .refill_tokens = 5}, clock.AsClock());

  // A scan over many distinct paths: one request each.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limiter.Allow("10.0.0.9|/p" + std::to_string(i)));
  EXPECT_EQ(limiter.BucketCount(), 1000u);

  // Half a second later one client empties its bucket.
  clock.Advance(milliseconds(500));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.Allow("10.0.0.1|/api/auth/login"));
  EXPECT_FALSE(limiter.Allow("10.0.0.1|/api/auth/login"));

  // After a second without use the scanned buckets are full again and go;
  // the emptied one (only half refilled) stays.
  clock.Advance(milliseconds(500));
  EXPECT_TRUE(limiter.Allow("10.0.0.2|/api/peers"));
  EXPECT_EQ(limiter.BucketCount(), 2u);

  // The kept bucket answers as it would have: 2.5 tokens, so two passes.
  EXPECT_TRUE(limiter.Allow("10.0.0.1|/api/auth/login"));
  EXPECT_TRUE(limiter.Allow("10.0.0.1|/api/auth/login"));
  EXPECT_FALSE(limiter.Allow("10.0.0.1|/api/auth/login"));

  // A dropped key answers like the full bucket it had become.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.Allow("10.0.0.9|/p7"));
  EXPECT_FALSE(limiter.Allow("10.0.0.9|/p7"));
}

TEST(RateLimiter, ContinuousScanStaysBounded) {
  FakeClock clock;
  RateLimiter limiter({.capacity = 5, .refill_tokens = 5}, clock.AsClock());
  // 100 new paths every 100 ms for a minute: only about the last two
  // seconds' worth may remain.
  int n = 0;
  for (int tick = 0; tick < 600; ++tick) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter.Allow("|/scan" + std::to_string(n++)));
    clock.Advance(milliseconds(100));
  }
  EXPECT_LE(limiter.BucketCount(), 2100u);
}

TEST(RateLimiter, ConcurrentRequestsShareOneBucket) {
  FakeClock clock;  // frozen: no refill while the threads run
  RateLimiter limiter({.capacity = 5, .refill_tokens = 5}, clock.AsClock());
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (limiter.Allow("same")) allowed.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(allowed.load(), 5);
}

}  // namespace
}  // namespace kelto

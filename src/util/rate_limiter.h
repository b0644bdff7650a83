// File: util/rate_limiter.h
//
// A token-bucket rate limiter keyed by text. Every key has its own bucket of
// `capacity` tokens, created full on the key's first request and refilled
// continuously at `refill_tokens` tokens per `refill_period`; a request takes
// one token or is refused.
//
//   RateLimiter limiter({.capacity = 5, .refill_tokens = 5});  // 5 a second
//   RateLimiter per_minute({.capacity = 30, .refill_tokens = 30,
//                           .refill_period = std::chrono::minutes(1)});
//   if (!limiter.Allow(client + "|" + path)) return TooFast(c);
//
// Memory stays bounded: a bucket that has refilled to full is the same as a
// bucket that does not exist yet, so such buckets are dropped. A sweep runs
// when a new key is added and at least the time to refill an empty bucket
// has passed since the last sweep; the map therefore holds only keys used
// within about twice that time. Dropping never changes an answer.
//
// Thread-safe: one lock covers taking a token, creating a bucket and the
// sweep.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelto {

struct RateLimiterOptions {
  int64_t capacity = 5;       // tokens of a full bucket; must be > 0
  int64_t refill_tokens = 5;  // tokens added per refill_period; must be > 0
  // At least a nanosecond; capacity × refill_period must fit in 2^63 ns.
  std::chrono::nanoseconds refill_period = std::chrono::seconds(1);
};

class RateLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The time source; tests pass a fake one.
  using Clock = std::function<TimePoint()>;

  // A null `clock` reads std::chrono::steady_clock.
  explicit RateLimiter(RateLimiterOptions options = {}, Clock clock = nullptr);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token from the bucket of `key`, creating it full when absent.
  // True when a token was available.
  bool Allow(const std::string& key) LOCKS_EXCLUDED(mu_);

  // Number of buckets held right now.
  size_t BucketCount() const LOCKS_EXCLUDED(mu_);

  const RateLimiterOptions& options() const { return options_; }

 private:
  // Tokens are counted in units of 1/(refill_period in ns) token, so that a
  // refill over whole nanoseconds is exact integer arithmetic: refill_tokens
  // units per ns.

  struct Bucket {
    int64_t units;      // tokens at `updated`, in units
    TimePoint updated;  // when `units` was last brought up to date
  };

  // The bucket's units at `now`, capped at the capacity.
  int64_t UnitsAt(const Bucket& bucket, TimePoint now) const;
  // Drops every bucket that is full at `now`.
  void SweepFull(TimePoint now) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Fixed at construction.
  const RateLimiterOptions options_;
  const Clock clock_;
  const int64_t units_per_token_;
  const int64_t capacity_units_;
  const std::chrono::nanoseconds fill_time_;  // from empty to full

  mutable Mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_ GUARDED_BY(mu_);
  TimePoint last_sweep_ GUARDED_BY(mu_);
};

}  // namespace kelto

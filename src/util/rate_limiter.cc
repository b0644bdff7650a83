/*
 * Implements the keyed token bucket with lazy refill. A bucket stores its units as of its last
 * update, and UnitsAt works out the refill on demand, so no timer runs. Allow holds mu_ through
 * the lookup, the optional sweep, the refill and the take. SweepFull is reached only from Allow,
 * and only when a key is new.
 */
#include "util/rate_limiter.h"

#include <algorithm>
#include <utility>

namespace kelto {

// With the defaults (capacity 5, 5 tokens per second), a token is 1e9 units, a full bucket is 5e9
// units and fill_time_ is 1e9 ns, so an empty bucket is full again after one second.
RateLimiter::RateLimiter(RateLimiterOptions options, Clock clock)
    : options_(options),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      units_per_token_(options.refill_period.count()),
      capacity_units_(options.capacity * units_per_token_),
      // Rounded up, so that a bucket idle this long is certainly full.
      fill_time_((capacity_units_ + options.refill_tokens - 1) / options.refill_tokens),
      last_sweep_(clock_()) {}

int64_t RateLimiter::UnitsAt(const Bucket& bucket, TimePoint now) const {
  const std::chrono::nanoseconds elapsed = now - bucket.updated;
  if (elapsed <= std::chrono::nanoseconds::zero()) return bucket.units;
  // Past the fill time the bucket is full; capping here also keeps the
  // product below from overflowing.
  if (elapsed >= fill_time_) return capacity_units_;
  return std::min(capacity_units_, bucket.units + elapsed.count() * options_.refill_tokens);
}

void RateLimiter::SweepFull(TimePoint now) {
  std::erase_if(buckets_, [&](const auto& entry) {
    return UnitsAt(entry.second, now) >= capacity_units_;
  });
  last_sweep_ = now;
}

bool RateLimiter::Allow(const std::string& key) {
  MutexLock lock(&mu_);
  const TimePoint now = clock_();
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    // The sweep runs before the new bucket is inserted, so the bucket being created is never
    // dropped at once.
    if (now - last_sweep_ >= fill_time_) SweepFull(now);
    it = buckets_.emplace(key, Bucket{capacity_units_, now}).first;
  }
  Bucket& bucket = it->second;
  bucket.units = UnitsAt(bucket, now);
  // max keeps `updated` from moving backwards when the clock reads earlier than before. If it
  // moved back, the same stretch of time would later be refilled twice.
  bucket.updated = std::max(bucket.updated, now);
  if (bucket.units < units_per_token_) return false;
  bucket.units -= units_per_token_;
  return true;
}

size_t RateLimiter::BucketCount() const {
  MutexLock lock(&mu_);
  return buckets_.size();
}

}  // namespace kelto

#include "service/accounting/peer_usage.h"

#include <algorithm>
#include <chrono>

#include <date/tz.h>

#include "store/traffic_store.h"

namespace kelto::service {
namespace {

using Ms = std::chrono::milliseconds;
constexpr int64_t kUsageHourMs = 3'600'000;

// The bucket of `at`, or nullopt outside the bounds.
std::optional<size_t> BucketOf(const std::vector<int64_t>& bounds, int64_t at) {
  if (bounds.size() < 2 || at < bounds.front() || at >= bounds.back()) return std::nullopt;
  auto after = std::upper_bound(bounds.begin(), bounds.end(), at);
  return static_cast<size_t>(after - bounds.begin()) - 1;
}

}  // namespace

std::optional<UsageRange> ParseUsageRange(std::string_view text) {
  if (text == "24h") return UsageRange::k24h;
  if (text == "7d") return UsageRange::k7d;
  if (text == "30d") return UsageRange::k30d;
  return std::nullopt;
}

std::string_view UsageRangeName(UsageRange range) {
  switch (range) {
    case UsageRange::k24h:
      return "24h";
    case UsageRange::k7d:
      return "7d";
    case UsageRange::k30d:
      return "30d";
  }
  return "24h";
}

std::vector<int64_t> UsageBucketBounds(UsageRange range, int64_t now_ms,
                                       const date::time_zone* zone) {
  const date::sys_time<Ms> now{Ms(now_ms)};
  const auto local = date::make_zoned(zone, now).get_local_time();
  std::vector<int64_t> bounds;
  if (range == UsageRange::k30d) {
    // Local midnights; one that does not exist or comes twice (a change of
    // daylight saving time at midnight) is taken at its first instant.
    const date::local_days today = date::floor<date::days>(local);
    constexpr int kDays = 30;
    for (int k = kDays - 1; k >= -1; --k) {
      const date::local_days day = today - date::days(k);
      bounds.push_back(
          date::floor<Ms>(zone->to_sys(day, date::choose::earliest)).time_since_epoch().count());
    }
    return bounds;
  }
  // The local hour under way began this long ago, whatever the offset.
  const int64_t into_hour = (local - date::floor<std::chrono::hours>(local)).count();
  const int64_t next_hour = now_ms - into_hour + kUsageHourMs;
  const int hours = range == UsageRange::k24h ? 24 : 7 * 24;
  for (int k = hours; k >= 0; --k) bounds.push_back(next_hour - k * kUsageHourMs);
  return bounds;
}

Result<PeerUsage> GetPeerUsage(int64_t peer_id, UsageRange range, int64_t now_ms,
                               const date::time_zone* zone) {
  const std::vector<int64_t> bounds = UsageBucketBounds(range, now_ms, zone);
  PeerUsage usage;
  usage.range = range;
  usage.time_zone = std::string(zone->name());
  for (size_t i = 0; i + 1 < bounds.size(); ++i) usage.buckets.push_back({.start = bounds[i]});

  // Complete hours from the hourly rows; the hour under way from the
  // samples, which the hourly row of that hour is still growing from.
  const int64_t current_hour = now_ms - now_ms % kUsageHourMs;
  std::vector<PeerTrafficAt> rows = TRY(ListPeerHourlyTraffic(peer_id, bounds.front(), current_hour));
  std::vector<PeerTrafficAt> samples =
      TRY(ListPeerTrafficSamples(peer_id, std::max(current_hour, bounds.front()), bounds.back()));
  rows.insert(rows.end(), samples.begin(), samples.end());
  for (const PeerTrafficAt& row : rows) {
    std::optional<size_t> bucket = BucketOf(bounds, row.at);
    if (!bucket.has_value()) continue;
    usage.buckets[*bucket].download += row.rx_bytes;
    usage.buckets[*bucket].upload += row.tx_bytes;
    usage.download += row.rx_bytes;
    usage.upload += row.tx_bytes;
  }
  return usage;
}

}  // namespace kelto::service

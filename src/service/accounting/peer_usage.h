// File: service/accounting/peer_usage.h
//
// One peer's traffic over the last 24 hours or 7 days by hour, or the last 30
// days by day, in the server's local time zone: complete hours from the
// hourly rows, the hour under way from the samples, every bucket present
// (zero where nothing moved).
//
//   PeerUsage usage = TRY(GetPeerUsage(peer_id, UsageRange::k30d, NowUnixMillis(),
//                                      LocalTimeZone()));
//
// The hourly rows start at whole UTC hours; a row counts in the bucket its
// start falls in, so in a zone whose offset is not whole hours each row
// lands in the local hour it begins in.
//
// Thread-safe: stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace date {
class time_zone;
}  // namespace date

namespace kelto::service {

enum class UsageRange { k24h, k7d, k30d };

// "24h", "7d", "30d"; nullopt for anything else.
std::optional<UsageRange> ParseUsageRange(std::string_view text);
std::string_view UsageRangeName(UsageRange range);

// The bounds of a range's buckets, oldest first: N + 1 instants (Unix ms) for
// N buckets (24, 168 or 30), the last bucket holding `now_ms`. Hours are the
// local hours (3,600,000 ms each); days run from local midnight to local
// midnight (23 or 25 hours across a change of daylight saving time).
std::vector<int64_t> UsageBucketBounds(UsageRange range, int64_t now_ms,
                                       const date::time_zone* zone);

struct UsageBucket {
  int64_t start = 0;  // Unix ms
  int64_t download = 0;
  int64_t upload = 0;
};

struct PeerUsage {
  UsageRange range = UsageRange::k24h;
  std::string time_zone;
  std::vector<UsageBucket> buckets;  // oldest first
  int64_t download = 0;              // over the range
  int64_t upload = 0;
};

// Errors: the store's (an unknown peer is not one: it has no rows).
Result<PeerUsage> GetPeerUsage(int64_t peer_id, UsageRange range, int64_t now_ms,
                               const date::time_zone* zone);

}  // namespace kelto::service

// A peer's usage by hour and by local day: the bucket bounds at the edges of
// a range and across changes of daylight saving time, and the sums from the
// hourly rows and the samples of the hour under way.
#include "service/accounting/peer_usage.h"

#include <chrono>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include "store/store_fixture.h"
#include "store/traffic_store.h"

namespace kelto::service {
namespace {

constexpr int64_t kHour = 3'600'000;

int64_t Utc(int y, unsigned m, unsigned d, int hh, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  auto day = date::sys_days(date::year(y) / m / d);
  return duration_cast<milliseconds>((day + hours(hh) + minutes(mm) + seconds(ss)).time_since_epoch())
      .count();
}

TEST(PeerUsageTest, RangeNamesRoundTrip) {
  for (std::string_view name : {"24h", "7d", "30d"}) {
    std::optional<UsageRange> range = ParseUsageRange(name);
    ASSERT_TRUE(range.has_value()) << name;
    EXPECT_EQ(UsageRangeName(*range), name);
  }
  for (std::string_view bad : {"", "1h", "24H", "30d "}) EXPECT_FALSE(ParseUsageRange(bad)) << bad;
}

// Hours: the last bucket is the local hour under way; in a zone half an hour
// off UTC its hours begin at half past.
TEST(PeerUsageTest, HourBucketsEndWithTheLocalHourUnderWay) {
  struct Case {
    const char* zone;
    UsageRange range;
    int64_t now;
    size_t buckets;
    int64_t last_start;
  };
  const Case cases[] = {
      {"UTC", UsageRange::k24h, Utc(2026, 3, 10, 12, 34, 56), 24, Utc(2026, 3, 10, 12)},
      {"UTC", UsageRange::k24h, Utc(2026, 3, 10, 12), 24, Utc(2026, 3, 10, 12)},  // on the hour
      {"UTC", UsageRange::k7d, Utc(2026, 3, 10, 0, 0, 1), 168, Utc(2026, 3, 10, 0)},
      {"Asia/Kolkata", UsageRange::k24h, Utc(2026, 3, 10, 12, 34), 24, Utc(2026, 3, 10, 12, 30)},
      {"Asia/Kolkata", UsageRange::k24h, Utc(2026, 3, 10, 12, 29), 24, Utc(2026, 3, 10, 11, 30)},
      // Across the night Berlin's clocks go back, hours are still hours.
      {"Europe/Berlin", UsageRange::k24h, Utc(2026, 10, 25, 5, 10), 24, Utc(2026, 10, 25, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::string(UsageRangeName(c.range)));
    std::vector<int64_t> bounds = UsageBucketBounds(c.range, c.now, date::locate_zone(c.zone));
    ASSERT_EQ(bounds.size(), c.buckets + 1);
    EXPECT_EQ(bounds[c.buckets - 1], c.last_start);
    EXPECT_LE(bounds[c.buckets - 1], c.now);
    EXPECT_GT(bounds.back(), c.now);
    for (size_t i = 1; i < bounds.size(); ++i) EXPECT_EQ(bounds[i] - bounds[i - 1], kHour);
  }
}

// Days run from local midnight to local midnight: 23 hours on the day the
// clocks go forward, 25 on the day they go back.
TEST(PeerUsageTest, DayBucketsFollowLocalMidnights) {
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  struct Case {
    int64_t now;
    int64_t first_start;         // 29 local days before today's midnight
    int64_t today_start;         // local midnight, as UTC
    int64_t changed_day_start;   // the day of the change (UTC instant of its midnight)
    int64_t changed_day_hours;
  };
  const Case cases[] = {
      // Summer time (UTC+2) began on 2026-03-29; today is 2026-04-10.
      {Utc(2026, 4, 10, 12), Utc(2026, 3, 11, 23), Utc(2026, 4, 9, 22), Utc(2026, 3, 28, 23), 23},
      // It ended on 2026-10-25; today is 2026-11-01 (UTC+1), 00:30 local.
      {Utc(2026, 10, 31, 23, 30), Utc(2026, 10, 2, 22), Utc(2026, 10, 31, 23), Utc(2026, 10, 24, 22),
       25},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> bounds = UsageBucketBounds(UsageRange::k30d, c.now, berlin);
    ASSERT_EQ(bounds.size(), 31u);
    EXPECT_EQ(bounds.front(), c.first_start);
    EXPECT_EQ(bounds[29], c.today_start);
    EXPECT_LE(bounds[29], c.now);
    EXPECT_GT(bounds[30], c.now);
    for (size_t i = 1; i < bounds.size(); ++i) {
      const int64_t hours = (bounds[i] - bounds[i - 1]) / kHour;
      EXPECT_EQ(hours, bounds[i - 1] == c.changed_day_start ? c.changed_day_hours : 24)
          << "day starting " << bounds[i - 1];
    }
  }
}

class PeerUsageStoreTest : public StoreTest {
 protected:
  void Hourly(int64_t peer, int64_t hour_start, int64_t rx, int64_t tx) {
    ASSERT_TRUE(UpsertTrafficAggregateHourly(peer, hour_start, rx, tx).has_value());
  }
  void Sample(int64_t peer, int64_t at, int64_t rx, int64_t tx) {
    TrafficSample sample;
    sample.PeerId = peer;
    sample.AuthId = "auth";
    sample.RxBytes = rx;
    sample.TxBytes = tx;
    sample.SampledAt = at;
    ASSERT_TRUE(SaveTrafficSample(sample).has_value());
  }
};

// Complete hours come from the hourly rows, the hour under way from the
// samples (its hourly row, still growing, is not counted twice); rows of
// other peers and outside the range are left out; empty hours are zeros.
TEST_F(PeerUsageStoreTest, SumsHourlyRowsAndTheSamplesOfTheHourUnderWay) {
  const date::time_zone* utc = date::locate_zone("UTC");
  const int64_t now = Utc(2026, 3, 10, 12, 40);
  const int64_t hour = Utc(2026, 3, 10, 12);
  Hourly(7, hour - 24 * kHour, 1000, 1000);  // just before the 24 h range
  Hourly(7, hour - 23 * kHour, 10, 1);       // the first bucket
  Hourly(7, hour - 2 * kHour, 20, 2);
  Hourly(7, hour, 999, 999);                 // the hour under way: from the samples
  Hourly(8, hour - 2 * kHour, 5000, 5000);   // another peer
  Sample(7, hour + 60'000, 3, 4);
  Sample(7, hour + 30 * 60'000, 5, 6);
  Sample(7, hour - 10 * 60'000, 700, 700);   // in the previous hour's row already
  Sample(8, hour + 60'000, 9000, 9000);

  Result<PeerUsage> usage = GetPeerUsage(7, UsageRange::k24h, now, utc);
  ASSERT_TRUE(usage.has_value()) << usage.error().message();
  ASSERT_EQ(usage->buckets.size(), 24u);
  EXPECT_EQ(usage->time_zone, "UTC");
  std::vector<int64_t> download;
  for (const UsageBucket& b : usage->buckets) download.push_back(b.download);
  std::vector<int64_t> expected(24, 0);
  expected[0] = 10;
  expected[21] = 20;
  expected[23] = 8;
  EXPECT_EQ(download, expected);
  EXPECT_EQ(usage->buckets[23].upload, 10);
  EXPECT_EQ(usage->buckets[0].start, hour - 23 * kHour);
  EXPECT_EQ(usage->download, 38);
  EXPECT_EQ(usage->upload, 13);

  // By day, the same rows fall into today and the day before.
  Result<PeerUsage> days = GetPeerUsage(7, UsageRange::k30d, now, utc);
  ASSERT_TRUE(days.has_value());
  ASSERT_EQ(days->buckets.size(), 30u);
  EXPECT_EQ(days->buckets[29].download, 20 + 8);
  EXPECT_EQ(days->buckets[28].download, 1000 + 10);
  EXPECT_EQ(days->download, 1038);

  // A peer with nothing: every bucket there, all zeros.
  Result<PeerUsage> none = GetPeerUsage(99, UsageRange::k7d, now, utc);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->buckets.size(), 168u);
  EXPECT_EQ(none->download + none->upload, 0);
}

}  // namespace
}  // namespace kelto::service

/*
 * Checks the traffic store's writes and cleanups against a fresh, fully migrated database from
 * StoreTest. Hourly aggregates must add into one row per peer and hour, and samples and metrics
 * must land with their fields. Failed writes must come back as logged system errors, and cleanups
 * must delete only rows before a cut-off. Results are read back as text through the fixture's
 * Column and Value helpers, or from the captured log, so every expectation compares strings.
 */
#include "store/traffic_store.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store_errors.h"
#include "store/store_fixture.h"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Adds nothing to StoreTest; each test still gets its own temporary folder and migrated database.
class TrafficStoreTest : public StoreTest {};

TEST_F(TrafficStoreTest, HourlyAggregateAddsInsideOneRow) {
  // Rounds down to a multiple of 3600000: 1700000000000 % 3600000 is 800000, so kHour is
  // 1699999200000.
  constexpr int64_t kHour = 1700000000000 - 1700000000000 % 3600000;
  ASSERT_TRUE(UpsertTrafficAggregateHourly(7, kHour, 100, 1));
  // Back-dates the row so the later check can tell whether the second upsert rewrote update_time.
  Exec("UPDATE traffic_aggregate_hourly SET update_time = '2000-01-01 00:00:00'");
  // Same peer and hour as the first call, so the row must end with 150 received (100 + 50) and 3
  // sent (1 + 2).
  ASSERT_TRUE(UpsertTrafficAggregateHourly(7, kHour, 50, 2));
  // Another hour and another peer get rows of their own.
  ASSERT_TRUE(UpsertTrafficAggregateHourly(7, kHour + 3600000, 1, 0));
  ASSERT_TRUE(UpsertTrafficAggregateHourly(8, kHour, 0, 9));

  // The ORDER BY fixes the row order that ElementsAre compares against.
  EXPECT_THAT(Column("SELECT peer_id || '|' || hour_start || '|' || rx_bytes || '|' || tx_bytes "
                     "FROM traffic_aggregate_hourly ORDER BY peer_id, hour_start"),
              ElementsAre("7|" + std::to_string(kHour) + "|150|3",
                          "7|" + std::to_string(kHour + 3600000) + "|1|0",
                          "8|" + std::to_string(kHour) + "|0|9"));
  // The addition leaves the row's time stamps as they were at its creation.
  EXPECT_EQ(Value("SELECT update_time FROM traffic_aggregate_hourly WHERE peer_id = 7 AND "
                  "hour_start = " + std::to_string(kHour)),
            "2000-01-01 00:00:00");

  // Nothing moved: no row.
  ASSERT_TRUE(UpsertTrafficAggregateHourly(9, kHour, 0, 0));
  // COUNT(*) always yields one row, so "0" tells a missing row apart from a failed query.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM traffic_aggregate_hourly WHERE peer_id = 9"), "0");
}

TEST_F(TrafficStoreTest, SamplesAreInsertedWithTheirFields) {
  TrafficSample traffic;
  traffic.PeerId = 3;
  traffic.AuthId = "auth-3";
  traffic.RxBytes = 10;
  traffic.TxBytes = 20;
  traffic.SampledAt = 1234;
  ASSERT_TRUE(SaveTrafficSample(traffic));
  // Testing create_time only for NOT NULL accepts whatever stamp the store writes without pinning
  // a clock value.
  EXPECT_EQ(Value("SELECT peer_id || '|' || auth_id || '|' || rx_bytes || '|' || tx_bytes || '|' "
                  "|| sampled_at || '|' || (create_time IS NOT NULL) FROM traffic_sample"),
            "3|auth-3|10|20|1234|1");

  MetricSample metric;
  metric.SampledAt = 5678;
  metric.CpuPercent = 12.5;
  metric.Load1 = 0;
  metric.MemUsedBytes = 100;
  metric.MemTotalBytes = 400;
  metric.MemPercent = 25;
  metric.DiskPath = "/data";
  metric.DiskUsedBytes = 1;
  metric.DiskTotalBytes = 2;
  metric.DiskPercent = 50;
  metric.HysteriaRunning = 1;
  metric.OnlinePeers = 4;
  metric.OnlineDevices = 6;
  ASSERT_TRUE(SaveMetricSample(metric));
  // The integers 25 and 50 come back as "25.0" and "50.0", so these two fields are stored as
  // floating-point values.
  EXPECT_EQ(Value("SELECT sampled_at || '|' || cpu_percent || '|' || mem_used_bytes || '|' || "
                  "mem_total_bytes || '|' || mem_percent || '|' || disk_path || '|' || "
                  "disk_percent || '|' || hysteria_running || '|' || online_peers || '|' || "
                  "online_devices FROM metric_sample"),
            "5678|12.5|100|400|25.0|/data|50.0|1|4|6");

  // A sample without a path takes the column default.
  MetricSample bare;
  // Only sampled_at is set; the value 1 singles this row out from the earlier one at 5678.
  bare.SampledAt = 1;
  ASSERT_TRUE(SaveMetricSample(bare));
  EXPECT_EQ(Value("SELECT disk_path FROM metric_sample WHERE sampled_at = 1"), "/");
}

TEST_F(TrafficStoreTest, WriteFailuresAreLoggedSystemErrors) {
  // With the tables gone, every write below fails inside SQLite, and its "no such table" message
  // is what each case looks for in the log.
  Exec("DROP TABLE traffic_sample; DROP TABLE traffic_aggregate_hourly; DROP TABLE metric_sample");
  struct Case {
    const char* name;
    std::function<Status()> write;
    const char* logged;
  };
  const Case kCases[] = {
      {"sample", [] { return SaveTrafficSample(TrafficSample{}); },
       "no such table: traffic_sample"},
      {"hourly", [] { return UpsertTrafficAggregateHourly(1, 0, 1, 1); },
       "no such table: traffic_aggregate_hourly"},
      {"metric", [] { return SaveMetricSample(MetricSample{}); }, "no such table: metric_sample"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // LogText shuts the log down to read it, so each case starts capturing again before writing.
    CaptureLog();
    Status status = c.write();
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().Is(kSystemError));
    EXPECT_THAT(LogText(), HasSubstr(c.logged));
  }
}

// A table, the column its cut-off compares against, and its cleanup function, shared by both
// cleanup tests.
struct CleanupCase {
  const char* table;
  const char* time_column;
  Status (*cleanup)(int64_t);
};

const CleanupCase kCleanups[] = {
    {"traffic_sample", "sampled_at", CleanupTrafficSample},
    {"traffic_aggregate_hourly", "hour_start", CleanupTrafficAggregateHourly},
    {"traffic_aggregate_daily", "day_start", CleanupTrafficAggregateDaily},
    {"metric_sample", "sampled_at", CleanupMetricSample},
};

TEST_F(TrafficStoreTest, CleanupsRemoveOnlyRowsStrictlyBeforeTheCutOff) {
  // Each table gets rows at 1000, 2000 and 3000; a cut-off of 2000 must keep 2000 and 3000,
  // showing the comparison is strictly less-than.
  Exec("INSERT INTO traffic_sample(peer_id, auth_id, sampled_at) VALUES(1, 'a', 1000), "
       "(1, 'a', 2000), (1, 'a', 3000);"
       "INSERT INTO traffic_aggregate_hourly(peer_id, hour_start) VALUES(1, 1000), (1, 2000), "
       "(1, 3000);"
       "INSERT INTO traffic_aggregate_daily(peer_id, day_start) VALUES(1, 1000), (1, 2000), "
       "(1, 3000);"
       "INSERT INTO metric_sample(sampled_at) VALUES(1000), (2000), (3000);");
  for (const CleanupCase& c : kCleanups) {
    SCOPED_TRACE(c.table);
    ASSERT_TRUE(c.cleanup(2000));
    // ORDER BY 1 sorts by the one selected column.
    EXPECT_THAT(Column(std::string("SELECT ") + c.time_column + " FROM " + c.table + " ORDER BY 1"),
                ElementsAre("2000", "3000"));
  }
}

TEST_F(TrafficStoreTest, CleanupOfADroppedTableSucceeds) {
  for (const CleanupCase& c : kCleanups) {
    SCOPED_TRACE(c.table);
    // Tables are dropped one per iteration, so by the last case every listed table is gone;
    // cleanups still succeed, unlike the writes above.
    Exec(std::string("DROP TABLE ") + c.table);
    Status status = c.cleanup(2000);
    EXPECT_TRUE(status.has_value()) << status.error().message();
  }
}

}  // namespace
}  // namespace kelto

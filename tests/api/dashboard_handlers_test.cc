// The dashboard endpoints through the full route table on a real database,
// with a fixed clock and installed collector snapshots.
#include "api/dashboard_handlers.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/api_fixture.h"
#include "http/router.h"
#include "http/server.h"
#include "model/account.h"
#include "service/accounting/dashboard.h"
#include "service/accounting/metrics.h"
#include "service/admins/admin_auth.h"
#include "store/admin_store.h"
#include "store/config_store.h"
#include "store/store_fixture.h"
#include "util/rate_limiter.h"

namespace kelto {
namespace {

using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// 2024-03-15 10:30:27.500 UTC: aligned to no bucket.
constexpr int64_t kNow = 1'710'498'627'500;
// All times are Unix milliseconds, like kNow.
constexpr int64_t kMinute = 60'000;
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;

class DashboardApiTest : public testing::ApiServerTest {
 protected:
  // The clock is fixed before the server starts and released only after it stops, so no request is
  // ever served with the real clock. Metrics are reset on both sides so that no snapshot leaks
  // between tests.
  void SetUp() override {
    TEST_ResetMetrics();
    service::TEST_SetDashboardClock([] { return kNow; });
    ApiServerTest::SetUp();
  }

  void TearDown() override {
    ApiServerTest::TearDown();
    service::TEST_SetDashboardClock(nullptr);
    TEST_ResetMetrics();
  }

  // The envelope of a GET, keys in the order sent.
  ordered_json Get(const std::string& target, bool with_token = true) {
    // ordered_json keeps keys in the order the server sent them, so the dump comparisons below
    // also check that order.
    return Call<ordered_json>("GET", target, "", with_token);
  }

  // Data of a successful answer.
  ordered_json Data(const std::string& target) {
    ordered_json envelope = Get(target);
    EXPECT_EQ(envelope["code"], 20000) << target << ": " << envelope.dump();
    return envelope["data"];
  }

  void AddPeer(int64_t id, const std::string& name, int disabled = 0, int64_t expires_at = 0,
               int64_t download = 0, int64_t upload = 0) {
    // The remark is "remark " plus the name, and auth_id is "auth-" plus the id. The top-peers
    // rows below depend on the remark.
    Exec(fmt::format("INSERT INTO peer(id, name, remark, auth_id, secret_digest, disabled, "
                     "expires_at, download_bytes, upload_bytes) "
                     "VALUES({0}, '{1}', 'remark {1}', 'auth-{0}', 'digest-{0}', {2}, {3}, {4}, {5})",
                     id, name, disabled, expires_at, download, upload));
  }
  void AddSample(int64_t peer_id, int64_t at, int64_t rx, int64_t tx = 0) {
    Exec(fmt::format("INSERT INTO traffic_sample(peer_id, auth_id, rx_bytes, tx_bytes, sampled_at) "
                     "VALUES({}, 'auth-{}', {}, {}, {})",
                     peer_id, peer_id, rx, tx, at));
  }
  // A sample with its hourly addition, as the accounting cycle writes them
  // (together, in one savepoint).
  void AddCollected(int64_t peer_id, int64_t at, int64_t rx, int64_t tx) {
    AddSample(peer_id, at, rx, tx);
    // hour_start is the UTC hour holding at: at = 10:30:27.5 gives 10:00:00. The upsert adds to an
    // existing row, so several samples in one hour sum up the way the accounting cycle sums them.
    Exec(fmt::format("INSERT INTO traffic_aggregate_hourly(peer_id, hour_start, rx_bytes, tx_bytes) "
                     "VALUES({}, {}, {}, {}) ON CONFLICT(peer_id, hour_start) DO UPDATE SET "
                     "rx_bytes = rx_bytes + excluded.rx_bytes, tx_bytes = tx_bytes + excluded.tx_bytes",
                     peer_id, at - at % kHour, rx, tx));
  }
  // An hourly row with no matching sample, for ranges that read only the aggregate.
  void AddHourly(int64_t peer_id, int64_t hour_start, int64_t rx, int64_t tx = 0) {
    Exec(fmt::format("INSERT INTO traffic_aggregate_hourly(peer_id, hour_start, rx_bytes, tx_bytes) "
                     "VALUES({}, {}, {}, {}) ON CONFLICT(peer_id, hour_start) DO UPDATE SET "
                     "rx_bytes = rx_bytes + excluded.rx_bytes, tx_bytes = tx_bytes + excluded.tx_bytes",
                     peer_id, hour_start, rx, tx));
  }
  void AddMetric(int64_t at, double cpu, double mem) {
    Exec(fmt::format("INSERT INTO metric_sample(sampled_at, cpu_percent, mem_percent) "
                     "VALUES({}, {}, {})",
                     at, cpu, mem));
  }

  // The figures are fixed so the tests can check them. running is derived from the state, so only
  // "active" counts as running, and both health states report ok as of collected_at.
  static MetricsSnapshot Snapshot(int64_t collected_at, std::string state, bool api_reachable) {
    MetricsSnapshot snapshot;
    snapshot.CollectedAt = collected_at;
    snapshot.System.cpuPercent = 12.5;
    snapshot.System.memTotalBytes = 4096;
    snapshot.Hysteria.version = "v2.6.1";
    snapshot.Hysteria.serviceState = std::move(state);
    snapshot.Hysteria.running = snapshot.Hysteria.serviceState == "active";
    snapshot.Hysteria.apiReachable = api_reachable;
    snapshot.OnlinePeers = 2;
    snapshot.OnlineDevices = 5;
    snapshot.CollectorState = {.status = "ok", .messageKey = "", .lastSuccessAt = collected_at};
    snapshot.HysteriaState = {.status = "ok", .messageKey = "", .lastSuccessAt = collected_at};
    return snapshot;
  }

  static std::vector<std::string> Keys(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
  }

  static std::vector<std::string> RiskKeys(const ordered_json& risks) {
    std::vector<std::string> keys;
    for (const ordered_json& risk : risks) keys.push_back(risk["key"]);
    return keys;
  }

};

TEST_F(DashboardApiTest, SummaryBeforeTheFirstCollection) {
  ordered_json data = Data("/api/dashboard/summary");
  // With no snapshot yet, collectedAt falls back to the fixed clock, and the collector is reported
  // stale. Hysteria is reported with ok health, but its state is unknown and its API unreachable,
  // which gives two warnings. /api/dashboard/security must return the same list.
  EXPECT_THAT(Keys(data), ElementsAre("collectedAt", "system", "hysteria", "peers", "traffic",
                                      "health", "securityRisks"));
  EXPECT_EQ(data["collectedAt"], kNow);
  EXPECT_EQ(data["system"]["cpuPercent"], 0);
  EXPECT_EQ(data["hysteria"].dump(),
            R"({"version":"","running":false,"serviceState":"unknown","apiReachable":false})");
  EXPECT_EQ(data["health"].dump(),
            R"({"collector":{"status":"stale","messageKey":"dashboard.error.collectorStale"},)"
            R"("hysteria":{"status":"ok"}})");
  EXPECT_EQ(data["securityRisks"].dump(),
            R"([{"key":"dashboard.security.hysteriaStateUnknown","severity":"warning","dismissible":false},)"
            R"({"key":"dashboard.security.trafficApiUnavailable","severity":"warning","dismissible":false}])");
  EXPECT_EQ(Data("/api/dashboard/security"), data["securityRisks"]);

  // Without a token the code is not 20000 and there is no data.
  ordered_json refused = Get("/api/dashboard/summary", /*with_token=*/false);
  EXPECT_NE(refused["code"], 20000);
  EXPECT_TRUE(refused["data"].is_null());
}

// Older than 90 seconds is stale; exactly 90 seconds is not.
TEST_F(DashboardApiTest, CollectorStaleness) {
  struct Case {
    int64_t age_ms;
    const char* collector;
  };
  // The %d in each template is replaced with collected_at. An age of 90 000 ms is still ok and 90
  // 001 ms is stale. lastSuccessAt is reported in both cases.
  const Case kCases[] = {
      {0, R"({"status":"ok","lastSuccessAt":%d})"},
      {90'000, R"({"status":"ok","lastSuccessAt":%d})"},
      {90'001, R"({"status":"stale","messageKey":"dashboard.error.collectorStale","lastSuccessAt":%d})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.age_ms);
    const int64_t collected_at = kNow - c.age_ms;
    TEST_SetSnapshot(Snapshot(collected_at, "active", true));
    ordered_json data = Data("/api/dashboard/summary");
    std::string expected = c.collector;
    expected.replace(expected.find("%d"), 2, std::to_string(collected_at));
    EXPECT_EQ(data["health"]["collector"].dump(), expected);
    EXPECT_EQ(data["collectedAt"], collected_at);
    EXPECT_EQ(data["health"]["hysteria"]["status"], "ok");
  }
}

TEST_F(DashboardApiTest, SnapshotFiguresAndRisks) {
  struct Case {
    const char* state;
    bool api_reachable;
    std::vector<std::string> risks;
    std::vector<std::string> severities;
  };
  // A stopped service is critical and an unreachable traffic API is a warning. When both apply,
  // the critical risk is listed first.
  const Case kCases[] = {
      {"active", true, {}, {}},
      {"inactive", true, {"dashboard.security.hysteriaStopped"}, {"critical"}},
      {"unknown", true, {"dashboard.security.hysteriaStateUnknown"}, {"warning"}},
      {"active", false, {"dashboard.security.trafficApiUnavailable"}, {"warning"}},
      {"inactive",
       false,
       {"dashboard.security.hysteriaStopped", "dashboard.security.trafficApiUnavailable"},
       {"critical", "warning"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} api {}", c.state, c.api_reachable));
    TEST_SetSnapshot(Snapshot(kNow - 1000, c.state, c.api_reachable));
    ordered_json data = Data("/api/dashboard/summary");
    EXPECT_EQ(data["hysteria"]["serviceState"], c.state);
    EXPECT_EQ(data["hysteria"]["version"], "v2.6.1");
    EXPECT_EQ(data["system"]["cpuPercent"], 12.5);
    EXPECT_EQ(data["system"]["memTotalBytes"], 4096);
    EXPECT_EQ(data["peers"]["onlinePeers"], 2);
    EXPECT_EQ(data["peers"]["onlineDevices"], 5);
    EXPECT_THAT(RiskKeys(data["securityRisks"]), ElementsAreArray(c.risks));
    std::vector<std::string> severities;
    for (const ordered_json& risk : data["securityRisks"]) severities.push_back(risk["severity"]);
    EXPECT_THAT(severities, ElementsAreArray(c.severities));
    EXPECT_THAT(RiskKeys(Data("/api/dashboard/security")), ElementsAreArray(c.risks));
  }
}

// Peer counts and counter sums from the peer table; "today" from samples
// since local midnight, here three hours east of UTC.
TEST_F(DashboardApiTest, SummaryCountsAndTraffic) {
  ordered_json data;
  {
    // POSIX "UTC-3" means three hours east of UTC. kNow at 10:30 UTC is 13:30 local, so the local
    // day began at 21:00 UTC the day before.
    ScopedEnv tz("TZ", "UTC-3");
    tzset();
    constexpr int64_t kLocalMidnight = 1'710'450'000'000;  // 2024-03-14 21:00 UTC
    ASSERT_EQ(service::LocalMidnightMillis(kNow), kLocalMidnight);

    // Four peers, one of them disabled, so 3 are enabled. Only bravo has expired, since delta's
    // expiry equals now. The counters give 300 down and 30 up.
    AddPeer(1, "alpha", 0, 0, 100, 10);
    AddPeer(2, "bravo", 1, kNow - 1, 200, 20);  // disabled and expired
    AddPeer(3, "charlie", 0, kNow + 1000);
    AddPeer(4, "delta", 0, kNow);  // expires now: not yet expired
    // The sample 1 ms before local midnight is left out of today. Only 1/2, 10/20 and 100/200
    // remain, which gives 111 down and 222 up.
    AddCollected(1, kLocalMidnight - 1, 1000, 1000);
    AddCollected(1, kLocalMidnight, 1, 2);
    AddCollected(2, kLocalMidnight + kHour, 10, 20);  // 01:00 local, still the 14th in UTC
    AddCollected(2, kNow, 100, 200);

    data = Data("/api/dashboard/summary");
  }
  // Called after the ScopedEnv block has ended, so the process sees its original zone again before
  // the checks run.
  tzset();

  EXPECT_EQ(data["peers"].dump(),
            R"({"total":4,"enabled":3,"disabled":1,"expired":1,"onlinePeers":0,"onlineDevices":0})");
  EXPECT_EQ(data["traffic"].dump(),
            R"({"downloadBytes":300,"uploadBytes":30,"totalBytes":330,)"
            R"("todayDownloadBytes":111,"todayUploadBytes":222,)"
            R"("sinceResetDownloadBytes":300,"sinceResetUploadBytes":30})");
}

// Where local midnight falls inside a UTC hour, the part of that hour after
// midnight counts and the part before does not.
TEST_F(DashboardApiTest, TodayStartsAtMidnightInAHalfHourZone) {
  ordered_json data;
  {
    // At UTC+5:30 local midnight falls on a half hour. The samples one minute either side of it
    // share one hourly row holding 1001 down, yet today must be 111, so that hour is not taken
    // whole.
    ScopedEnv tz("TZ", "UTC-5:30");
    tzset();
    const int64_t midnight = service::LocalMidnightMillis(kNow);
    ASSERT_NE(midnight % kHour, 0);
    ASSERT_GT(kNow, midnight + kHour);
    AddPeer(1, "alpha", 0, 0);
    AddCollected(1, midnight - 60'000, 1000, 1000);  // same UTC hour, the day before
    AddCollected(1, midnight + 60'000, 1, 2);        // same UTC hour, today
    AddCollected(1, midnight + kHour, 10, 20);
    AddCollected(1, kNow, 100, 200);
    data = Data("/api/dashboard/summary");
  }
  tzset();
  EXPECT_EQ(data["traffic"]["todayDownloadBytes"], 111);
  EXPECT_EQ(data["traffic"]["todayUploadBytes"], 222);
}

TEST_F(DashboardApiTest, SummaryNeverFails) {
  // Without the sample table, the summary still answers 20000: the counts and counters come from
  // the peer table, and today's figures drop to 0.
  Exec("DROP TABLE traffic_sample");
  AddPeer(1, "alpha", 0, 0, 100, 10);
  ordered_json data = Data("/api/dashboard/summary");
  EXPECT_EQ(data["peers"]["total"], 1);
  EXPECT_EQ(data["traffic"]["downloadBytes"], 100);
  EXPECT_EQ(data["traffic"]["todayDownloadBytes"], 0);
}

// Point counts, spacing and alignment of each range.
TEST_F(DashboardApiTest, TimeseriesRanges) {
  struct Case {
    const char* query;
    const char* label;
    size_t points;
    int64_t bucket;
  };
  // 24h gives 289 points = 24 × 12 + 1 five-minute buckets, 1h gives 61 one-minute buckets and 7d
  // gives 169 hourly ones. Whitespace around the value is trimmed, but 7D in capitals and the
  // unknown 30d both fall back to 24h.
  const Case kCases[] = {
      {"", "24h", 289, 5 * kMinute},
      {"?range=24h", "24h", 289, 5 * kMinute},
      {"?range=1h", "1h", 61, kMinute},
      {"?range=7d", "7d", 169, kHour},
      {"?range=%207d%09", "7d", 169, kHour},
      {"?range=30d", "24h", 289, 5 * kMinute},
      {"?range=7D", "24h", 289, 5 * kMinute},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    ordered_json data = Data(std::string("/api/dashboard/timeseries") + c.query);
    EXPECT_THAT(Keys(data), ElementsAre("range", "traffic", "system", "collectedAt"));
    EXPECT_EQ(data["range"], c.label);
    EXPECT_EQ(data["collectedAt"], kNow);
    const ordered_json& traffic = data["traffic"];
    ASSERT_EQ(traffic.size(), c.points);
    const int64_t first = traffic.front()["ts"];
    EXPECT_EQ(first % c.bucket, 0);
    // The first bucket is the one holding kNow - (points - 1) × bucket, so it starts at or before
    // that instant and ends after it.
    EXPECT_LE(first, kNow - static_cast<int64_t>(c.points - 1) * c.bucket);
    EXPECT_GT(first + c.bucket, kNow - static_cast<int64_t>(c.points - 1) * c.bucket);
    for (size_t i = 1; i < traffic.size(); ++i) {
      ASSERT_EQ(traffic[i]["ts"].get<int64_t>() - traffic[i - 1]["ts"].get<int64_t>(), c.bucket);
    }
    EXPECT_LE(traffic.back()["ts"].get<int64_t>(), kNow);
    // No metric rows were written, so the system series is empty.
    EXPECT_TRUE(data["system"].empty());
  }
}

// One hour: samples count from `from` itself (not from the bucket boundary
// before it) up to now inclusive; empty buckets are points with only ts;
// host buckets without samples are absent.
TEST_F(DashboardApiTest, TimeseriesOneHourBuckets) {
  // kNow is 27.5 s into its minute, so kFrom is too, and kBase is 27.5 s before kFrom.
  constexpr int64_t kFrom = kNow - kHour;
  constexpr int64_t kBase = kFrom - kFrom % kMinute;
  AddPeer(1, "alpha");
  AddSample(1, kFrom - 1, 1000, 1000);  // in the first bucket but before the span
  AddSample(1, kFrom, 1, 2);
  AddSample(1, kBase + 5 * kMinute + 10, 5);
  AddSample(1, kBase + 6 * kMinute - 1, 7, 3);
  AddSample(1, kNow, 4);
  AddSample(1, kNow + 1, 100);
  // The metric at kFrom - 1 is outside the span. The ones at kFrom and kBase + 50 s share bucket 0
  // and average to cpu 15 and mem 40. The last one reports only mem, since its cpu of 0 is not
  // listed.
  AddMetric(kFrom - 1, 99, 99);
  AddMetric(kFrom, 10, 30);
  AddMetric(kBase + 50'000, 20, 50);
  AddMetric(kBase + 10 * kMinute, 0, 12.5);

  ordered_json data = Data("/api/dashboard/timeseries?range=1h");
  const ordered_json& traffic = data["traffic"];
  ASSERT_EQ(traffic.size(), 61u);
  // Bucket 0 holds only the kFrom sample (1/2): the sample 1 ms earlier sits in the same bucket
  // but is left out. Bucket 5 sums 5 and 7 down and 3 up.
  EXPECT_EQ(traffic[0].dump(), fmt::format(R"({{"ts":{},"download":1,"upload":2}})", kBase));
  EXPECT_EQ(traffic[1].dump(), fmt::format(R"({{"ts":{}}})", kBase + kMinute));
  EXPECT_EQ(traffic[5].dump(),
            fmt::format(R"({{"ts":{},"download":12,"upload":3}})", kBase + 5 * kMinute));
  // Bucket 60 holds kNow but not kNow + 1. Its upload of 0 is absent from the point, just as empty
  // buckets carry only ts.
  EXPECT_EQ(traffic[60].dump(), fmt::format(R"({{"ts":{},"download":4}})", kBase + 60 * kMinute));
  int with_traffic = 0;
  for (const ordered_json& point : traffic) with_traffic += point.size() > 1 ? 1 : 0;
  EXPECT_EQ(with_traffic, 3);

  EXPECT_EQ(data["system"].dump(),
            fmt::format(R"([{{"ts":{},"cpu":15.0,"mem":40.0}},{{"ts":{},"mem":12.5}}])", kBase,
                        kBase + 10 * kMinute));
}

// Seven days read the hourly aggregate from the whole hour at or before
// `from`.
TEST_F(DashboardApiTest, TimeseriesSevenDaysFromHourlyRows) {
  constexpr int64_t kFrom = kNow - 7 * kDay;
  // kBase is the whole hour at or before kFrom. Its rows for peers 1 and 2 are summed into point 0
  // (11/22), while the row an hour earlier is left out.
  constexpr int64_t kBase = kFrom - kFrom % kHour;
  AddPeer(1, "alpha");
  AddPeer(2, "bravo");
  AddHourly(1, kBase - kHour, 1000);
  AddHourly(1, kBase, 1, 2);
  AddHourly(2, kBase, 10, 20);
  AddHourly(1, kBase + 168 * kHour, 5);
  AddSample(1, kNow, 777);  // samples are not read for this range

  ordered_json traffic = Data("/api/dashboard/timeseries?range=7d")["traffic"];
  ASSERT_EQ(traffic.size(), 169u);
  EXPECT_EQ(traffic[0].dump(), fmt::format(R"({{"ts":{},"download":11,"upload":22}})", kBase));
  // The last point shows 5, not 782, because the sample at kNow is ignored for this range.
  EXPECT_EQ(traffic[168].dump(), fmt::format(R"({{"ts":{},"download":5}})", kBase + 168 * kHour));
}

TEST_F(DashboardApiTest, TimeseriesWithoutMetricTableAndWithBrokenTraffic) {
  AddPeer(1, "alpha");
  AddSample(1, kNow, 4);
  // A missing metric table still answers with an empty system series. A missing sample table,
  // which the one-hour range reads, turns the whole answer into "system error".
  Exec("DROP TABLE metric_sample");
  ordered_json data = Data("/api/dashboard/timeseries?range=1h");
  EXPECT_TRUE(data["system"].empty());
  EXPECT_EQ(data["traffic"][60]["download"], 4);

  Exec("DROP TABLE traffic_sample");
  ordered_json failed = Get("/api/dashboard/timeseries?range=1h");
  EXPECT_EQ(failed["code"], 50000);
  EXPECT_EQ(failed["message"], "system error");
  EXPECT_TRUE(failed["data"].is_null());
}

class DashboardTopPeersTest : public DashboardApiTest {
 protected:
  // Adds thirteen named peers with traffic at set times, and one peer id with traffic but no peer
  // row.
  void SetUp() override {
    DashboardApiTest::SetUp();
    // Peers 1..12 with totals growing with the id; peer 1 also moved 5000
    // bytes two hours ago.
    for (int64_t id = 1; id <= 12; ++id) {
      // Peer id's traffic one minute ago is id × 100 down and id up, so a higher id ranks higher.
      AddPeer(id, fmt::format("peer{:02}", id));
      AddCollected(id, kNow - kMinute, id * 100, id);
    }
    AddCollected(1, kNow - 2 * kHour, 5000, 0);
    AddPeer(13, "before-span");
    AddCollected(13, kNow - kDay - 1, 1'000'000, 0);  // a minute-part of an hour that started earlier
    AddCollected(99, kNow, 1'000'000, 0);  // a peer deleted since
  }

  std::vector<int64_t> Ids(const ordered_json& rows) {
    std::vector<int64_t> ids;
    for (const ordered_json& row : rows) ids.push_back(row["peerId"]);
    return ids;
  }
};

TEST_F(DashboardTopPeersTest, LimitHandling) {
  struct Case {
    const char* query;
    size_t rows;
  };
  // An empty, zero, negative, non-numeric or space-padded limit gives the default of 10 rows.
  // Limit 1000 gives 12 rows because only twelve peers have traffic in the last day.
  const Case kCases[] = {
      {"", 10}, {"?limit=0", 10}, {"?limit=-5", 10}, {"?limit=abc", 10},
      {"?limit=3", 3}, {"?limit=1000", 12}, {"?limit=%201", 10},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    ordered_json rows = Data(std::string("/api/dashboard/top-peers") + c.query);
    EXPECT_EQ(rows.size(), c.rows);
  }
}

TEST_F(DashboardTopPeersTest, RankingAndRanges) {
  ordered_json day = Data("/api/dashboard/top-peers?limit=1000");
  // Peer 1 leads the day with 5000 + 100 down and 1 up = 5101, followed by peer 12 with 1212. Peer
  // 13's traffic is older than a day, and id 99 has no peer row, so neither is listed.
  EXPECT_THAT(Ids(day), ElementsAre(1, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2));
  EXPECT_EQ(day[0].dump(),
            R"({"peerId":1,"name":"peer01","remark":"remark peer01","download":5100,"upload":1,"total":5101})");
  EXPECT_EQ(day[1].dump(),
            R"({"peerId":12,"name":"peer12","remark":"remark peer12","download":1200,"upload":12,"total":1212})");

  // Range text is trimmed and lower-cased here: 1H is one hour.
  ordered_json hour = Data("/api/dashboard/top-peers?range=%201H&limit=1000");
  EXPECT_THAT(Ids(hour), ElementsAre(12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1));
  EXPECT_EQ(hour[11]["total"], 101);
}

TEST_F(DashboardTopPeersTest, SevenDaysCountHourlyRowsFromTheSpanStart) {
  constexpr int64_t kFrom = kNow - 7 * kDay;
  // Peer 2's row for the hour that starts before the span is not counted, so its total stays 202.
  // Peer 3's row shares the current hour with its one-minute-old sample and adds to it: 30 000 300
  // down and 6 up. Peer 4 gets 40 000 400 down and 4 up.
  AddHourly(2, kFrom - kFrom % kHour, 9'000'000);  // the hour started before the span
  AddHourly(3, kNow - kNow % kHour, 30'000'000, 3);
  AddHourly(4, kFrom - kFrom % kHour + kHour, 40'000'000);
  ordered_json rows = Data("/api/dashboard/top-peers?range=7d&limit=1000");
  ASSERT_EQ(rows.size(), 13u);  // peers 1-13 (13's day-old traffic is inside 7 days)
  EXPECT_EQ(rows[0].dump(),
            R"({"peerId":4,"name":"peer04","remark":"remark peer04","download":40000400,"upload":4,"total":40000404})");
  EXPECT_EQ(rows[1].dump(),
            R"({"peerId":3,"name":"peer03","remark":"remark peer03","download":30000300,"upload":6,"total":30000306})");
  for (const ordered_json& row : rows) {
    // The row before the span is left out.
    if (row["peerId"] == 2) {
      EXPECT_EQ(row["total"], 202);
    }
  }
}

TEST_F(DashboardTopPeersTest, BrokenTableFails) {
  // Top peers also read the sample table, so dropping it fails the request with "system error".
  Exec("DROP TABLE traffic_sample");
  ordered_json failed = Get("/api/dashboard/top-peers");
  EXPECT_EQ(failed["code"], 50000);
  EXPECT_EQ(failed["message"], "system error");
}

}  // namespace
}  // namespace kelto

// The metrics collector over fixture /proc files, a fake command runner and
// the Hysteria2 stand-in; the version cache; the parsers; retention.
#include "service/accounting/metrics.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "service/hysteria2/hysteria2.h"
#include "sim.h"
#include "store/config_store.h"
#include "store/store_fixture.h"
#include "support/loopback_server.h"
#include "support/process.h"
#include "util/strings.h"

namespace kelto {
namespace {

using ::testing::HasSubstr;

TEST(MetricsParsers, SystemdActiveState) {
  struct Case {
    const char* output;
    const char* state;
  };
  const Case kCases[] = {
      {"active\n", "active"},
      {"  active  \r\nsecond line", "active"},
      {"inactive\n", "inactive"},
      {"failed", "inactive"},
      {"activating\n", "inactive"},
      {"deactivating", "inactive"},
      {"reloading", "inactive"},
      {"maintenance", "inactive"},
      {"\n\nactive\n", "active"},
      {"", "unknown"},
      {"Active", "unknown"},
      {"active-ish", "unknown"},
      {"Failed to connect to bus: No such file or directory", "unknown"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parseSystemdActiveState(c.output), c.state);
  }
}

TEST(MetricsParsers, HysteriaVersion) {
  struct Case {
    const char* output;
    const char* version;
  };
  const Case kCases[] = {
      {"Version:\tv2.6.1\nBuildDate: 2024-10-01\n", "v2.6.1"},
      {"\x1b[1;32mVersion:\x1b[0m \x1b[36mv2.6.1\x1b[0m", "v2.6.1"},
      {"app 2.5.0-beta.1+build.7 (linux)", "2.5.0-beta.1"},  // one suffix only
      {"hysteria v2.6.1+dirty", "v2.6.1+dirty"},
      {"V10.20.30", "V10.20.30"},
      {"v1.2 then 3.4.5", "3.4.5"},
      {"no version here", "-"},
      {"v1.2", "-"},
      {"", "-"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(normalizeHysteriaVersion(c.output), c.version);
  }
}

TEST(MetricsParsers, RoundOneDecimal) {
  EXPECT_DOUBLE_EQ(RoundOneDecimal(66.6666), 66.7);
  EXPECT_DOUBLE_EQ(RoundOneDecimal(12.34), 12.3);
  EXPECT_DOUBLE_EQ(RoundOneDecimal(0.04), 0.0);
  EXPECT_DOUBLE_EQ(RoundOneDecimal(100), 100.0);
}

TEST(MetricsParsers, VersionCommandQuotesThePath) {
  EXPECT_EQ(HysteriaVersionCommand("/usr/local/bin/hysteria"), "'/usr/local/bin/hysteria' version");
  EXPECT_EQ(HysteriaVersionCommand("/opt/it's here/hy"), R"('/opt/it'\''s here/hy' version)");
}

// ---------------------------------------------------------------------------

constexpr char kStatsSecret[] = "stats secret for metrics";
constexpr int64_t kNow = 1'700'000'000'000;

constexpr char kStatBefore[] =
    "cpu  1000 50 500 8000 100 0 0 0 0 0\ncpu0 500 25 250 4000 50 0 0 0 0 0\nintr 1 2 3\n";
// 150 user + 50 system busy, 90 idle + 10 iowait: 200 of 300 ticks busy.
constexpr char kStatAfter[] =
    "cpu  1150 50 550 8090 110 0 0 0 0 0\ncpu0 575 25 275 4045 55 0 0 0 0 0\nintr 1 2 3\n";
constexpr char kMeminfo[] =
    "MemTotal:           3000 kB\nMemFree:             100 kB\nMemAvailable:        1000 kB\n"
    "Buffers:               0 kB\n";

class MetricsCollectorTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CaptureLog();
    stat_path_ = dir_ + "/stat";
    meminfo_path_ = dir_ + "/meminfo";
    testing::WriteFile(stat_path_, kStatBefore);
    testing::WriteFile(meminfo_path_, kMeminfo);
    Install();
  }

  void TearDown() override {
    TEST_ResetMetrics();
    StoreTest::TearDown();
  }

  // Fixture sources: the /proc files of the test folder, the fake command
  // runner and the fixed clock; online users from `online_` when set, else
  // from the Traffic Stats API.
  void Install() {
    MetricsSources sources;
    sources.proc_stat_path = stat_path_;
    sources.meminfo_path = meminfo_path_;
    sources.cpu_wait = [this] { testing::WriteFile(stat_path_, kStatAfter); };
    sources.exec = [this](std::string_view command,
                          std::chrono::milliseconds limit) -> Result<std::string> {
      EXPECT_EQ(limit, std::chrono::seconds(5));
      ++version_runs_;
      last_command_ = std::string(command);
      return version_output_;
    };
    sources.exec_probe = [this](std::string_view command,
                                std::chrono::milliseconds limit) -> Result<ProbeOutput> {
      EXPECT_EQ(command, "systemctl is-active hysteria-server");
      EXPECT_EQ(limit, std::chrono::seconds(5));
      return probe_;
    };
    sources.online_users = [this]() -> Result<Hysteria2OnlineMap> {
      if (online_.has_value()) return *online_;
      return hysteria2Online();
    };
    sources.now_ms = [this] { return now_.load(); };
    sources.hysteria_bin = "/opt/hysteria bin/hysteria";
    TEST_SetMetricsSources(std::move(sources));
  }

  // The stand-in serving the Traffic Stats API, and a panel stand-in that
  // admits every client under its own secret as id.
  void StartHysteria() {
    panel_.server().Post("/auth", [](const httplib::Request& req, httplib::Response& res) {
      nlohmann::json body = nlohmann::json::parse(req.body);
      res.set_content(nlohmann::json{{"ok", true}, {"id", body["auth"]}}.dump(), "application/json");
    });
    panel_.Start();
    sim::Options options;
    options.secret = kStatsSecret;
    options.auth_url = panel_.Url("/auth");
    options.online_delay = std::chrono::milliseconds(0);
    sim_ = std::make_unique<sim::Sim>(options);
    Status started = sim_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    testing::WriteFile(dir_ + "/config.yaml",
                       fmt::format("listen: :443\ntrafficStats:\n  listen: 127.0.0.1:{}\n  secret: x\n",
                                   sim_->stats_port()));
    config_env_.emplace("KELTO_HYSTERIA_CONFIG", dir_ + "/config.yaml");
    ASSERT_TRUE(UpsertConfigValue(kConfigTrafficStatsSecret, kStatsSecret).has_value());
  }

  // The one metric_sample row, "column=value" per column.
  std::map<std::string, std::string> SampleRow() {
    std::map<std::string, std::string> row;
    for (const char* column :
         {"sampled_at", "cpu_percent", "load1", "mem_used_bytes", "mem_total_bytes", "mem_percent",
          "disk_path", "disk_percent", "hysteria_running", "online_peers", "online_devices"}) {
      row[column] = Value(fmt::format("SELECT {} FROM metric_sample", column));
    }
    EXPECT_EQ(Value("SELECT COUNT(*) FROM metric_sample"), "1");
    return row;
  }

  std::string stat_path_;
  std::string meminfo_path_;
  std::atomic<int64_t> now_{kNow};
  std::atomic<int> version_runs_{0};
  std::string last_command_;
  Result<std::string> version_output_ = std::string("Version: \x1b[1mv2.6.1\x1b[0m\n");
  Result<ProbeOutput> probe_ = ProbeOutput{.output = "active\n", .exit_status = 0};
  std::optional<Hysteria2OnlineMap> online_;
  testing::LoopbackServer panel_;
  std::unique_ptr<sim::Sim> sim_;
  std::optional<ScopedEnv> config_env_;
  ScopedEnv disk_env_{"KELTO_DISK_PATH", std::nullopt};
};

TEST_F(MetricsCollectorTest, NoSnapshotBeforeTheFirstRun) {
  MetricsSnapshot snapshot = DashboardSnapshot();
  EXPECT_EQ(snapshot.CollectedAt, 0);
  EXPECT_EQ(snapshot.Hysteria.serviceState, "");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM metric_sample"), "0");
}

TEST_F(MetricsCollectorTest, RunWithHysteriaUp) {
  StartHysteria();
  ASSERT_TRUE(sim_->Connect("alpha").ok);
  ASSERT_TRUE(sim_->Connect("alpha").ok);
  ASSERT_TRUE(sim_->Connect("beta").ok);
  sim_->SettleNow();
  ScopedEnv disk("KELTO_DISK_PATH", "  " + dir_ + "\t");

  CollectMetricsSnapshot();

  MetricsSnapshot snapshot = DashboardSnapshot();
  EXPECT_EQ(snapshot.CollectedAt, kNow);
  EXPECT_DOUBLE_EQ(snapshot.System.cpuPercent, 66.7);
  EXPECT_EQ(snapshot.System.memTotalBytes, 3000u * 1024);
  EXPECT_EQ(snapshot.System.memUsedBytes, 2000u * 1024);
  EXPECT_DOUBLE_EQ(snapshot.System.memPercent, 66.7);
  EXPECT_GT(snapshot.System.diskTotalBytes, 0u);
  EXPECT_LE(snapshot.System.diskUsedBytes, snapshot.System.diskTotalBytes);
  EXPECT_EQ(snapshot.Hysteria.serviceState, "active");
  EXPECT_TRUE(snapshot.Hysteria.running);
  EXPECT_EQ(snapshot.Hysteria.version, "v2.6.1");
  EXPECT_EQ(last_command_, "'/opt/hysteria bin/hysteria' version");
  EXPECT_TRUE(snapshot.Hysteria.apiReachable);
  EXPECT_EQ(snapshot.Hysteria.lastApiError, "");
  EXPECT_EQ(snapshot.OnlinePeers, 2);
  EXPECT_EQ(snapshot.OnlineDevices, 3);
  EXPECT_EQ(snapshot.CollectorState.status, "ok");
  EXPECT_EQ(snapshot.CollectorState.lastSuccessAt, kNow);
  EXPECT_EQ(snapshot.HysteriaState.status, "ok");
  EXPECT_EQ(snapshot.HysteriaState.messageKey, "");
  EXPECT_EQ(snapshot.HysteriaState.lastSuccessAt, kNow);

  std::map<std::string, std::string> row = SampleRow();
  EXPECT_EQ(row["sampled_at"], std::to_string(kNow));
  EXPECT_EQ(row["cpu_percent"], "66.7");
  EXPECT_EQ(row["load1"], "0.0");
  EXPECT_EQ(row["mem_used_bytes"], std::to_string(2000 * 1024));
  EXPECT_EQ(row["mem_total_bytes"], std::to_string(3000 * 1024));
  EXPECT_EQ(row["disk_path"], dir_);
  EXPECT_EQ(row["hysteria_running"], "1");
  EXPECT_EQ(row["online_peers"], "2");
  EXPECT_EQ(row["online_devices"], "3");
}

TEST_F(MetricsCollectorTest, RunWithTrafficApiDown) {
  StartHysteria();
  ASSERT_TRUE(sim_->Connect("alpha").ok);
  sim_->SettleNow();
  sim_->Stop();

  CollectMetricsSnapshot();

  MetricsSnapshot snapshot = DashboardSnapshot();
  EXPECT_FALSE(snapshot.Hysteria.apiReachable);
  EXPECT_EQ(snapshot.Hysteria.lastApiError, "dashboard.error.trafficApiUnavailable");
  EXPECT_EQ(snapshot.HysteriaState.status, "error");
  EXPECT_EQ(snapshot.HysteriaState.messageKey, "dashboard.error.trafficApiUnavailable");
  EXPECT_EQ(snapshot.HysteriaState.lastSuccessAt, kNow);
  EXPECT_EQ(snapshot.CollectorState.status, "ok");
  EXPECT_EQ(snapshot.OnlinePeers, 0);
  EXPECT_EQ(snapshot.OnlineDevices, 0);
  std::map<std::string, std::string> row = SampleRow();
  EXPECT_EQ(row["online_peers"], "0");
  EXPECT_EQ(row["online_devices"], "0");
  EXPECT_EQ(row["hysteria_running"], "1");
}

TEST_F(MetricsCollectorTest, ServiceStateFromTheProbe) {
  struct Case {
    const char* name;
    Result<ProbeOutput> probe;
    const char* state;
    bool running;
  };
  const Case kCases[] = {
      {"active", ProbeOutput{.output = "active\n", .exit_status = 0}, "active", true},
      {"activating", ProbeOutput{.output = "activating\n", .exit_status = 3}, "inactive", false},
      {"failed", ProbeOutput{.output = "failed\n", .exit_status = 3}, "inactive", false},
      {"no output", ProbeOutput{.output = "", .exit_status = 1}, "unknown", false},
      {"cannot run", Fail(std::string("probe command failed cmd: x")), "unknown", false},
  };
  online_ = Hysteria2OnlineMap{};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    probe_ = c.probe;
    CollectMetricsSnapshot();
    MetricsSnapshot snapshot = DashboardSnapshot();
    EXPECT_EQ(snapshot.Hysteria.serviceState, c.state);
    EXPECT_EQ(snapshot.Hysteria.running, c.running);
    EXPECT_EQ(Value("SELECT hysteria_running FROM metric_sample ORDER BY id DESC LIMIT 1"),
              c.running ? "1" : "0");
  }
}

// Readings that fail stay 0; the run still completes, counts as healthy
// and writes its row.
TEST_F(MetricsCollectorTest, FailedHostReadingsLeaveZeros) {
  testing::WriteFile(meminfo_path_, "MemTotal: 3000 kB\n");  // no MemAvailable
  std::filesystem::remove(stat_path_);
  ScopedEnv disk("KELTO_DISK_PATH", dir_ + "/no/such/mount");
  online_ = Hysteria2OnlineMap{{"a", 1}};

  CollectMetricsSnapshot();

  MetricsSnapshot snapshot = DashboardSnapshot();
  EXPECT_EQ(snapshot.CollectedAt, kNow);
  EXPECT_EQ(snapshot.System.cpuPercent, 0);
  EXPECT_EQ(snapshot.System.memPercent, 0);
  EXPECT_EQ(snapshot.System.memTotalBytes, 0u);
  EXPECT_EQ(snapshot.System.diskTotalBytes, 0u);
  EXPECT_EQ(snapshot.System.diskPercent, 0);
  EXPECT_EQ(snapshot.CollectorState.status, "ok");
  EXPECT_EQ(snapshot.OnlinePeers, 1);
  std::map<std::string, std::string> row = SampleRow();
  EXPECT_EQ(row["disk_path"], dir_ + "/no/such/mount");
  EXPECT_EQ(row["mem_total_bytes"], "0");
}

TEST_F(MetricsCollectorTest, SampleFailureKeepsTheSnapshot) {
  online_ = Hysteria2OnlineMap{};
  Exec("DROP TABLE metric_sample");
  CollectMetricsSnapshot();
  EXPECT_EQ(DashboardSnapshot().CollectedAt, kNow);
  EXPECT_THAT(LogText(), HasSubstr("no such table: metric_sample"));
}

TEST(MetricsHostReadings, CpuNeedsAdvancingCounters) {
  testing::TempDir dir;
  const std::string path = dir.Join("stat");
  testing::WriteFile(path, kStatBefore);
  Result<double> same = GetCpuPercent(path, [] {});
  EXPECT_FALSE(same.has_value());

  testing::WriteFile(path, "intr 1 2\n");
  EXPECT_FALSE(GetCpuPercent(path, [] {}).has_value());
  testing::WriteFile(path, "cpu 1 2 x 4\n");
  EXPECT_FALSE(GetCpuPercent(path, [] {}).has_value());
}

TEST(MetricsHostReadings, EnvDiskPath) {
  struct Case {
    std::optional<std::string> env;
    const char* path;
  };
  const Case kCases[] = {{std::nullopt, "/"}, {"", "/"}, {"   ", "/"}, {" /data ", "/data"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    ScopedEnv env("KELTO_DISK_PATH", c.env);
    EXPECT_EQ(GetEnvDiskPath(), c.path);
  }
}

// ---------------------------------------------------------------------------
// Version cache: 15 minutes for a successful read, "-" included; a failed
// command keeps the old value and is retried at the next call.

TEST_F(MetricsCollectorTest, VersionCache) {
  constexpr int64_t kTtl = 15 * 60 * 1000;
  EXPECT_EQ(getCachedHysteriaVersion(kNow), "v2.6.1");
  EXPECT_EQ(getCachedHysteriaVersion(kNow + kTtl - 1), "v2.6.1");
  EXPECT_EQ(version_runs_, 1);

  version_output_ = std::string("v2.7.0\n");
  EXPECT_EQ(getCachedHysteriaVersion(kNow + kTtl), "v2.7.0");
  EXPECT_EQ(version_runs_, 2);

  version_output_ = Fail(std::string("execute command failed cmd: x"));
  EXPECT_EQ(getCachedHysteriaVersion(kNow + 3 * kTtl), "v2.7.0");
  EXPECT_EQ(getCachedHysteriaVersion(kNow + 3 * kTtl + 1), "v2.7.0");
  EXPECT_EQ(version_runs_, 4);  // the failure cached nothing

  version_output_ = std::string("garbage\n");
  EXPECT_EQ(getCachedHysteriaVersion(kNow + 4 * kTtl), "-");
  version_output_ = std::string("v9.9.9\n");
  EXPECT_EQ(getCachedHysteriaVersion(kNow + 5 * kTtl - 1), "-");
  EXPECT_EQ(version_runs_, 5);
}

TEST_F(MetricsCollectorTest, VersionCommandFailingFromTheStart) {
  version_output_ = Fail(std::string("execute command failed cmd: x"));
  EXPECT_EQ(getCachedHysteriaVersion(kNow), "-");
  EXPECT_EQ(getCachedHysteriaVersion(kNow + 1), "-");
  EXPECT_EQ(version_runs_, 2);
}

// ---------------------------------------------------------------------------
// Retention at 2024-03-15 10:30 UTC: cut-off 2024-03-08 10:30 UTC; for the
// hourly rows, which the usage over 30 days reads, 2024-02-09 10:30 UTC.

constexpr int64_t kRetentionNow = 1'710'498'600'000;
constexpr int64_t kCutoff = kRetentionNow - 7 * 86'400'000LL;
constexpr int64_t kCutoffHour = 1'707'472'800'000;  // 2024-02-09 10:00 UTC
constexpr int64_t kCutoffDay = 1'709'856'000'000;   // 2024-03-08 00:00 UTC

class MetricsRetentionTest : public MetricsCollectorTest {
 protected:
  void SetUp() override {
    MetricsCollectorTest::SetUp();
    now_ = kRetentionNow;
    for (int64_t at : {kCutoff - 1, kCutoff, kRetentionNow}) {
      Exec(fmt::format("INSERT INTO metric_sample(sampled_at) VALUES({})", at));
      Exec(fmt::format(
          "INSERT INTO traffic_sample(peer_id, auth_id, sampled_at) VALUES(1, 'a', {})", at));
    }
    for (int64_t hour : {kCutoffHour - 3'600'000, kCutoffHour, kCutoffHour + 3'600'000}) {
      Exec(fmt::format(
          "INSERT INTO traffic_aggregate_hourly(peer_id, hour_start) VALUES(1, {})", hour));
    }
    for (int64_t day : {kCutoffDay - 86'400'000, kCutoffDay}) {
      Exec(fmt::format("INSERT INTO traffic_aggregate_daily(peer_id, day_start) VALUES(1, {})",
                       day));
    }
  }

  std::string Kept(const std::string& table, const std::string& column) {
    return JoinStrings(Column(fmt::format("SELECT {} FROM {} ORDER BY 1", column, table)), "\n");
  }
};

TEST_F(MetricsRetentionTest, DeletesBelowEachCutoff) {
  CleanupStatsRetention();
  const std::string kept_samples = fmt::format("{}\n{}", kCutoff, kRetentionNow);
  EXPECT_EQ(Kept("metric_sample", "sampled_at"), kept_samples);
  EXPECT_EQ(Kept("traffic_sample", "sampled_at"), kept_samples);
  EXPECT_EQ(Kept("traffic_aggregate_hourly", "hour_start"),
            fmt::format("{}\n{}", kCutoffHour, kCutoffHour + 3'600'000));
  EXPECT_EQ(Kept("traffic_aggregate_daily", "day_start"), std::to_string(kCutoffDay));
}

TEST_F(MetricsRetentionTest, FailingStepDoesNotStopTheOthers) {
  Exec("CREATE TRIGGER keep_metrics BEFORE DELETE ON metric_sample "
       "BEGIN SELECT RAISE(ABORT, 'metric rows are kept'); END");
  Exec("DROP TABLE traffic_aggregate_daily");
  CleanupStatsRetention();
  EXPECT_EQ(Value("SELECT COUNT(*) FROM metric_sample"), "3");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM traffic_sample"), "2");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM traffic_aggregate_hourly"), "2");
  EXPECT_THAT(LogText(), HasSubstr("metric rows are kept"));
}

}  // namespace
}  // namespace kelto

// File: service/accounting/metrics.h
//
// The host and Hysteria2 metrics collector run every 10 seconds, the
// snapshot the dashboard reads, and the pruning of statistics older than
// 7 days.
//
//   CollectMetricsSnapshot();                       // scheduler, every 10 s
//   MetricsSnapshot snapshot = DashboardSnapshot();  // dashboard requests
//
// A collection run reads the CPU (over one second), memory and disk of the
// host, the state of the Hysteria2 service (`systemctl is-active`), the
// Hysteria2 version (cached for 15 minutes) and the online users of the
// Traffic Stats API; it replaces the snapshot and appends one metric_sample
// row. Readings that fail are left at 0 and never fail the run. The two
// commands run with a time limit of 5 seconds each; one stopped there counts
// as failed.
//
// Thread-safe: the snapshot and the version cache lie under one
// reader-writer lock; runs may overlap, the later writer's snapshot wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "hysteria/traffic_stats.h"
#include "util/error.h"
#include "util/exec.h"

namespace kelto {

// How the state of the Hysteria2 service is asked for, and how long that
// command and the version command may take before they count as failed.
inline constexpr std::string_view kHysteriaServiceStateCommand =
    "systemctl is-active hysteria-server";
inline constexpr std::chrono::seconds kHysteriaCommandTimeLimit{5};

// Message key of a Traffic Stats API that could not be read.
inline constexpr std::string_view kTrafficApiUnavailableKey = "dashboard.error.trafficApiUnavailable";

// The three percentages are rounded to one decimal place.
struct DashboardSystemVo {
  double cpuPercent = 0;
  uint64_t memUsedBytes = 0;
  uint64_t memTotalBytes = 0;
  double memPercent = 0;
  uint64_t diskUsedBytes = 0;
  uint64_t diskTotalBytes = 0;
  double diskPercent = 0;
};

struct DashboardHysteriaVo {
  std::string version;
  bool running = false;
  std::string serviceState;  // "active", "inactive" or "unknown"
  bool apiReachable = false;
  std::string lastApiError;  // a message key; empty when the API answered
};

struct DataHealthVo {
  std::string status;      // "ok", "stale", "error"
  std::string messageKey;  // empty when there is nothing to say
  int64_t lastSuccessAt = 0;  // milliseconds; 0 for none
};

// All values of one collection run. CollectedAt 0: no run has finished yet.
struct MetricsSnapshot {
  int64_t CollectedAt = 0;  // start of the run, milliseconds since the epoch
  DashboardSystemVo System;
  DashboardHysteriaVo Hysteria;
  int64_t OnlinePeers = 0;    // auth ids reported online
  int64_t OnlineDevices = 0;  // sum of their device counts
  DataHealthVo CollectorState;
  DataHealthVo HysteriaState;
};

// One collection run: replaces the snapshot and appends a metric sample.
// Blocks for about one second (the CPU reading) plus the two commands and
// the Traffic Stats call.
void CollectMetricsSnapshot();

// A copy of the current snapshot, taken under the read lock.
MetricsSnapshot DashboardSnapshot();

// Deletes statistics rows older than 7 days: metric and traffic samples by
// sampled_at, hourly aggregates by the cut-off lowered to a whole hour, daily
// aggregates by the cut-off lowered to a UTC midnight. Each step runs even
// when an earlier one failed; failures are logged.
void CleanupStatsRetention();

// The Hysteria2 version, from the cache when it was read less than 15 minutes
// before `now_ms`, else by running the program with `version`. A failed
// command returns the cached text (or "-") and leaves the cache alone; an
// output without a version caches "-".
std::string getCachedHysteriaVersion(int64_t now_ms);

// The first "v1.2.3"-like version of a command output (colour sequences
// removed), or "-" when there is none.
std::string normalizeHysteriaVersion(std::string_view output);

// "active", "inactive" (inactive, failed, activating, deactivating,
// reloading, maintenance) or "unknown" (anything else, empty output too),
// from the first line of `systemctl is-active`.
std::string parseSystemdActiveState(std::string_view output);

// The command line that prints the version of the Hysteria2 program at `bin`,
// with the path quoted for the shell.
std::string HysteriaVersionCommand(std::string_view bin);

// ---------------------------------------------------------------------------
// Host readings. Each returns its figure or the reason it could not be read.

struct MemoryReading {
  uint64_t used_bytes = 0;   // MemTotal - MemAvailable
  uint64_t total_bytes = 0;
  double percent = 0;        // of the total, one decimal
};

struct DiskReading {
  uint64_t used_bytes = 0;   // blocks in use
  uint64_t total_bytes = 0;  // size of the file system
  double percent = 0;        // used of what is usable without privileges, one decimal
};

// Busy share of all CPUs between two readings of `proc_stat_path`, taken
// before and after `wait` (the default waits one second), in percent with
// one decimal.
Result<double> GetCpuPercent(const std::string& proc_stat_path, const std::function<void()>& wait);

// Memory figures from a file in the format of /proc/meminfo.
Result<MemoryReading> GetMemInfo(const std::string& meminfo_path);

// Usage of the file system that holds `path`.
Result<DiskReading> GetDiskInfo(const std::string& path);

// KELTO_DISK_PATH trimmed; "/" when unset or blank.
std::string GetEnvDiskPath();

// `value` formatted with one decimal and read back.
double RoundOneDecimal(double value);

// ---------------------------------------------------------------------------
// Where a collection run takes its readings from. The defaults read the
// host; tests substitute fixtures.
struct MetricsSources {
  std::string proc_stat_path = "/proc/stat";
  std::string meminfo_path = "/proc/meminfo";
  std::function<void()> cpu_wait;  // between the two CPU readings
  // The command runners of util/exec.h, with the command and its time limit.
  std::function<Result<std::string>(std::string_view, std::chrono::milliseconds)> exec;
  std::function<Result<ProbeOutput>(std::string_view, std::chrono::milliseconds)> exec_probe;
  std::function<Result<Hysteria2OnlineMap>()> online_users;
  std::function<int64_t()> now_ms;
  std::string hysteria_bin;  // the program asked for its version
};

// The host's own sources: /proc, a one-second wait, bash, the Traffic Stats
// API, the system clock and HysteriaBinPath().
MetricsSources HostMetricsSources();

// Test hooks. TEST_SetMetricsSources replaces the sources of later runs and
// clears the snapshot and the version cache; TEST_ResetMetrics restores the
// host's sources and clears both. TEST_SetSnapshot installs a snapshot.
void TEST_SetMetricsSources(MetricsSources sources);
void TEST_ResetMetrics();
void TEST_SetSnapshot(const MetricsSnapshot& snapshot);

}  // namespace kelto

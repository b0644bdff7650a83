/*
 * Gathers a dashboard snapshot of host CPU, memory and disk (read from /proc and statvfs), the
 * Hysteria2 service state and version, and the online user counts. All of these come through a
 * swappable MetricsSources set. A collection run builds the snapshot without any lock, then
 * publishes it under the reader-writer lock of MetricsState, saves a metric sample and records the
 * job's outcome. The sources live under their own mutex, are filled with the host defaults on
 * first use, and are copied out per call. Retention pruning deletes old samples, aggregates and
 * audit entries step by step.
 */
#include "service/accounting/metrics.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "model/entities.h"
#include "service/accounting/job_metrics.h"
#include "service/audit/audit.h"
#include "service/hysteria2/hysteria2.h"
#include "store/store_errors.h"
#include "store/traffic_store.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/paths.h"
#include "util/strings.h"

namespace kelto {
namespace {

constexpr int64_t kVersionTtlMs = 15 * 60 * 1000;
constexpr int64_t kRetentionMs = 7 * 24 * 3600 * 1000LL;
// The LL suffix keeps the product in 64 bits: 35 days is 3,024,000,000 ms, which is above the
// 32-bit int maximum.
constexpr int64_t kHourlyRetentionMs = 35 * 24 * 3600 * 1000LL;
constexpr int64_t kHourMs = 3600 * 1000LL;
constexpr int64_t kDayMs = 24 * kHourMs;

// The metrics lock: the snapshot and the version cache. Readers of the
// dashboard share it; the collector and the version refresh write.
struct MetricsState {
  SharedMutex mu;
  MetricsSnapshot snapshot GUARDED_BY(mu);
  std::string cached_version GUARDED_BY(mu);
  // Milliseconds of the last successful version command; it is only consulted while cached_version
  // is non-empty.
  int64_t version_read_at GUARDED_BY(mu) = 0;
};

MetricsState& SharedMetricsState() {
  // Allocated and never deleted, so the state stays usable while other static objects are
  // destroyed at exit.
  static MetricsState* state = new MetricsState();
  return *state;
}

struct SourcesHolder {
  Mutex mu;
  std::optional<MetricsSources> sources GUARDED_BY(mu);
};

SourcesHolder& Holder() {
  static SourcesHolder* holder = new SourcesHolder();
  return *holder;
}

// Returns a copy, so callers run the sources' functions without holding the holder's mutex.
MetricsSources CurrentSources() {
  SourcesHolder& holder = Holder();
  MutexLock lock(&holder.mu);
  if (!holder.sources.has_value()) holder.sources = HostMetricsSources();
  return *holder.sources;
}

// A cleared snapshot has CollectedAt 0 ("no run yet"), and an empty version cache forces the next
// run to execute the version command.
void ClearState() {
  MetricsState& state = SharedMetricsState();
  WriterMutexLock lock(&state.mu);
  state.snapshot = MetricsSnapshot{};
  state.cached_version.clear();
  state.version_read_at = 0;
}

// Reads the whole file in one go; only a hard stream error fails the read, so an empty file yields
// an empty string.
Result<std::string> ReadProcFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: cannot read", path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: failed", path));
  return text.str();
}

// The whole text must be digits: "12kB", "-1" and "" all give nullopt.
std::optional<uint64_t> ParseUnsigned(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits on runs of spaces and tabs: "  cpu  10\t20 " gives {"cpu", "10", "20"}. The views point
// into `line`, which must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    if (pos > start) fields.push_back(line.substr(start, pos - start));
  }
  return fields;
}

struct CpuTimes {
  uint64_t total = 0;
  uint64_t idle = 0;  // idle and waiting for I/O
};

// The aggregate "cpu" line: user nice system idle iowait irq softirq steal
// guest guest_nice. Guest time is already part of user and nice, so it is
// not added again.
Result<CpuTimes> ReadCpuTimes(const std::string& path) {
  std::string text = TRY(ReadProcFile(path));
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string_view> fields = Fields(line);
    // Only an exact "cpu" first field matches, so the per-CPU lines "cpu0", "cpu1"… are skipped
    // and the first aggregate line is used.
    if (fields.empty() || fields[0] != "cpu") continue;
    // At least user, nice, system and idle are required; a missing iowait then counts as 0.
    if (fields.size() < 5) return Fail(fmt::format("{}: short cpu line", path));
    uint64_t values[8] = {};
    // At most eight values are read, which leaves out guest and guest_nice. Values absent from a
    // short line stay 0.
    for (size_t i = 1; i < fields.size() && i <= 8; ++i) {
      std::optional<uint64_t> value = ParseUnsigned(fields[i]);
      if (!value.has_value()) return Fail(fmt::format("{}: bad cpu field", path));
      values[i - 1] = *value;
    }
    CpuTimes times;
    for (uint64_t value : values) times.total += value;
    // Example: "cpu 100 0 50 800 50 0 0 0 10 0" gives total 1000 and idle 850.
    times.idle = values[3] + values[4];
    return times;
  }
  return Fail(fmt::format("{}: no cpu line", path));
}

}  // namespace

double RoundOneDecimal(double value) {
  std::string text = fmt::format("{:.1f}", value);
  double rounded = 0;
  std::from_chars(text.data(), text.data() + text.size(), rounded);
  return rounded;
}

Result<double> GetCpuPercent(const std::string& proc_stat_path,
                             const std::function<void()>& wait) {
  CpuTimes before = TRY(ReadCpuTimes(proc_stat_path));
  wait();
  CpuTimes after = TRY(ReadCpuTimes(proc_stat_path));
  // Equal totals would divide by zero, and an idle count that went backwards would wrap the
  // unsigned subtraction below.
  if (after.total <= before.total || after.idle < before.idle) {
    return Fail(std::string("cpu counters did not advance"));
  }
  uint64_t total = after.total - before.total;
  uint64_t idle = after.idle - before.idle;
  if (idle > total) idle = total;
  // Example: before {1000, 850}, after {1400, 1150} gives total 400 and idle 300, so 100 busy
  // ticks read as 25.0.
  return RoundOneDecimal(100.0 * static_cast<double>(total - idle) / static_cast<double>(total));
}

Result<MemoryReading> GetMemInfo(const std::string& meminfo_path) {
  std::string text = TRY(ReadProcFile(meminfo_path));
  std::optional<uint64_t> total_kib;
  std::optional<uint64_t> available_kib;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 2) continue;
    // Values are in kiB. A field that does not parse leaves nullopt and fails below, and a
    // repeated key keeps its last value.
    if (fields[0] == "MemTotal:") total_kib = ParseUnsigned(fields[1]);
    if (fields[0] == "MemAvailable:") available_kib = ParseUnsigned(fields[1]);
  }
  if (!total_kib.has_value() || !available_kib.has_value() || *total_kib == 0) {
    return Fail(fmt::format("{}: no MemTotal or MemAvailable", meminfo_path));
  }
  // Example: MemTotal 2,000,000 and MemAvailable 500,000 give 1,536,000,000 used bytes of
  // 2,048,000,000, which is 75.0.
  uint64_t available = std::min(*available_kib, *total_kib);
  MemoryReading reading;
  reading.total_bytes = *total_kib * 1024;
  reading.used_bytes = (*total_kib - available) * 1024;
  reading.percent = RoundOneDecimal(100.0 * static_cast<double>(reading.used_bytes) /
                                    static_cast<double>(reading.total_bytes));
  return reading;
}

Result<DiskReading> GetDiskInfo(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) {
    return Fail(fmt::format("statvfs {}: {}", path, std::strerror(errno)));
  }
  // statvfs counts blocks in f_frsize units; f_bsize is used only when f_frsize is 0.
  const uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  DiskReading reading;
  reading.total_bytes = static_cast<uint64_t>(fs.f_blocks) * unit;
  const uint64_t free_bytes = static_cast<uint64_t>(fs.f_bfree) * unit;
  const uint64_t available_bytes = static_cast<uint64_t>(fs.f_bavail) * unit;
  reading.used_bytes = reading.total_bytes >= free_bytes ? reading.total_bytes - free_bytes : 0;
  // Blocks kept for the superuser count neither as used nor as usable, so a
  // full disk reads 100 % as it does for an ordinary program.
  const uint64_t usable = reading.used_bytes + available_bytes;
  if (usable > 0) {
    // Example: 90 GB used and 5 GB available to unprivileged users gives 90 / 95 = 94.7; when
    // usable is 0 the percent stays 0.
    reading.percent = RoundOneDecimal(100.0 * static_cast<double>(reading.used_bytes) /
                                      static_cast<double>(usable));
  }
  return reading;
}

std::string GetEnvDiskPath() {
  std::string path = TrimSpace(GetEnv("KELTO_DISK_PATH"));
  return path.empty() ? "/" : path;
}

std::string parseSystemdActiveState(std::string_view output) {
  std::string trimmed = TrimSpace(output);
  // With a single line, npos makes substr keep the whole text. Trimming first drops any leading
  // blank lines, so "\nfailed\n" reads as "failed".
  size_t line_end = trimmed.find_first_of("\r\n");
  std::string state = TrimSpace(std::string_view(trimmed).substr(0, line_end));
  if (state == "active") return "active";
  if (state == "inactive" || state == "failed" || state == "activating" ||
      state == "deactivating" || state == "reloading" || state == "maintenance") {
    return "inactive";
  }
  return "unknown";
}

std::string normalizeHysteriaVersion(std::string_view output) {
  // Removes terminal escape sequences such as colour codes, which would otherwise split a version
  // from the text around it.
  static const RE2 kColour(R"(\x1b\[[0-9;]*[A-Za-z])");
  // Case-insensitive, with an optional "v" prefix and a "-" or "+" suffix. PartialMatch takes the
  // leftmost match, so "Version: v1.2.3-rc.1 built" gives "v1.2.3-rc.1".
  static const RE2 kVersion(R"((?i)(v?\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.-]+)?))");
  std::string text = TrimSpace(output);
  RE2::GlobalReplace(&text, kColour, "");
  std::string version;
  if (!RE2::PartialMatch(text, kVersion, &version)) return "-";
  version = TrimSpace(version);
  return version.empty() ? "-" : version;
}

// Quoting keeps a path with spaces as one shell word.
std::string HysteriaVersionCommand(std::string_view bin) { return ShellQuote(bin) + " version"; }

namespace {

std::string CachedVersion(const MetricsSources& sources, int64_t now_ms) {
  MetricsState& state = SharedMetricsState();
  std::string cached;
  {
    ReaderMutexLock lock(&state.mu);
    cached = state.cached_version;
    // Fresh while under 15 minutes old: read at 1,000,000 ms, it is still served at 1,899,999 and
    // re-read at 1,900,000. An unparsed "-" is non-empty, so it is cached for the full period too.
    if (!cached.empty() && now_ms - state.version_read_at < kVersionTtlMs) return cached;
  }
  // The command runs without the lock: readers never wait for it.
  Result<std::string> output =
      sources.exec(HysteriaVersionCommand(sources.hysteria_bin), kHysteriaCommandTimeLimit);
  // A failed command leaves version_read_at unchanged, so the next call tries again rather than
  // waiting out the TTL.
  if (!output.has_value()) return cached.empty() ? "-" : cached;
  std::string version = normalizeHysteriaVersion(*output);
  if (version == "-") {
    LogWith(LogLevel::kDebug, fmt::format("hysteria version parse failed, raw output: {}",
                                          Quote(TrimSpace(*output))));
  }
  // Two callers that both found the cache stale may both run the command; the later write stays.
  WriterMutexLock lock(&state.mu);
  state.cached_version = version;
  state.version_read_at = now_ms;
  return version;
}

}  // namespace

std::string getCachedHysteriaVersion(int64_t now_ms) {
  return CachedVersion(CurrentSources(), now_ms);
}

void CollectMetricsSnapshot() {
  // One copy for the whole run, so a concurrent TEST_SetMetricsSources cannot mix two sets of
  // sources within it.
  const MetricsSources sources = CurrentSources();
  MetricsSnapshot snapshot;
  snapshot.CollectedAt = sources.now_ms();
  snapshot.CollectorState = {.status = "ok", .messageKey = "", .lastSuccessAt = snapshot.CollectedAt};
  snapshot.HysteriaState = {.status = "ok", .messageKey = "", .lastSuccessAt = snapshot.CollectedAt};

  // Failed host readings stay 0 by design: the dashboard shows what it can.
  if (Result<double> cpu = GetCpuPercent(sources.proc_stat_path, sources.cpu_wait); cpu) {
    snapshot.System.cpuPercent = *cpu;
  }
  // One read gives the percentage and the byte counts alike.
  if (Result<MemoryReading> memory = GetMemInfo(sources.meminfo_path); memory) {
    snapshot.System.memPercent = memory->percent;
    snapshot.System.memUsedBytes = memory->used_bytes;
    snapshot.System.memTotalBytes = memory->total_bytes;
  }
  // Read on every run, so a change to KELTO_DISK_PATH applies from the next run.
  const std::string disk_path = GetEnvDiskPath();
  if (Result<DiskReading> disk = GetDiskInfo(disk_path); disk) {
    snapshot.System.diskUsedBytes = disk->used_bytes;
    snapshot.System.diskTotalBytes = disk->total_bytes;
    snapshot.System.diskPercent = disk->percent;
  }

  Result<ProbeOutput> probe =
      sources.exec_probe(kHysteriaServiceStateCommand, kHysteriaCommandTimeLimit);
  // A probe that fails or times out gives "unknown", and running is true only for "active".
  snapshot.Hysteria.serviceState = probe ? parseSystemdActiveState(probe->output) : "unknown";
  snapshot.Hysteria.running = snapshot.Hysteria.serviceState == "active";

  snapshot.Hysteria.version = CachedVersion(sources, snapshot.CollectedAt);

  if (Result<Hysteria2OnlineMap> online = sources.online_users(); online) {
    snapshot.Hysteria.apiReachable = true;
    snapshot.OnlinePeers = static_cast<int64_t>(online->size());
    // Example: {a: 2, b: 1} gives 2 peers and 3 devices.
    for (const auto& [auth_id, devices] : *online) snapshot.OnlineDevices += devices;
  } else {
    snapshot.Hysteria.apiReachable = false;
    snapshot.Hysteria.lastApiError = std::string(kTrafficApiUnavailableKey);
    snapshot.HysteriaState.status = "error";
    snapshot.HysteriaState.messageKey = std::string(kTrafficApiUnavailableKey);
  }

  {
    MetricsState& state = SharedMetricsState();
    WriterMutexLock lock(&state.mu);
    // The lock is held only for the copy; the slow readings above ran unlocked.
    state.snapshot = snapshot;
  }

  MetricSample sample;
  sample.SampledAt = snapshot.CollectedAt;
  sample.CpuPercent = snapshot.System.cpuPercent;
  sample.Load1 = 0.0;
  sample.MemUsedBytes = static_cast<int64_t>(snapshot.System.memUsedBytes);
  sample.MemTotalBytes = static_cast<int64_t>(snapshot.System.memTotalBytes);
  sample.MemPercent = snapshot.System.memPercent;
  sample.DiskPath = disk_path;
  sample.DiskUsedBytes = static_cast<int64_t>(snapshot.System.diskUsedBytes);
  sample.DiskTotalBytes = static_cast<int64_t>(snapshot.System.diskTotalBytes);
  sample.DiskPercent = snapshot.System.diskPercent;
  sample.HysteriaRunning = snapshot.Hysteria.running ? 1 : 0;
  sample.OnlinePeers = snapshot.OnlinePeers;
  sample.OnlineDevices = snapshot.OnlineDevices;
  // The sample is saved after publishing, so the dashboard sees the new snapshot even when saving
  // fails.
  Status saved = SaveMetricSample(sample);
  // Storage failures were logged by the record layer; anything else was not.
  if (!saved.has_value() && !saved.error().Is(kSystemError)) {
    LogError("metric sample not saved: {}", saved.error().message());
  }
  // Host readings that fail are left at 0 by design; the run went wrong
  // when Hysteria2's figures or the sample are missing.
  RecordJobRun(BackgroundJob::kMetrics, snapshot.Hysteria.apiReachable && saved.has_value());
}

MetricsSnapshot DashboardSnapshot() {
  MetricsState& state = SharedMetricsState();
  ReaderMutexLock lock(&state.mu);
  // Readers share the lock, so concurrent dashboard requests do not wait on each other, only on a
  // writer.
  return state.snapshot;
}

void CleanupStatsRetention() {
  const int64_t now = CurrentSources().now_ms();
  const int64_t cutoff = now - kRetentionMs;
  // The hourly rows are what a peer's usage over 30 days is read from.
  const int64_t hourly_cutoff = now - kHourlyRetentionMs;
  // Runs first and takes `now` itself, so the audit entries follow their own retention rather than
  // these cut-offs.
  Result<int64_t> audit = service::DeleteExpiredAuditEntries(now);
  // The elements are evaluated in order while the array is built, so every step runs whatever an
  // earlier one returned.
  const Status steps[] = {
      CleanupMetricSample(cutoff),
      CleanupTrafficSample(cutoff),
      CleanupTrafficAggregateHourly(hourly_cutoff - hourly_cutoff % kHourMs),
      CleanupTrafficAggregateDaily(cutoff - cutoff % kDayMs),
      audit.has_value() ? Ok() : Fail(audit.error()),
  };
  bool ok = true;
  for (const Status& step : steps) {
    if (!step.has_value() && !step.error().Is(kSystemError)) {
      LogError("stats retention: {}", step.error().message());
    }
    // The run counts as successful only when every step succeeded, logged or not.
    ok = ok && step.has_value();
  }
  RecordJobRun(BackgroundJob::kRetention, ok);
}

MetricsSources HostMetricsSources() {
  MetricsSources sources;
  // The one-second gap is the window over which CPU busy time is measured.
  sources.cpu_wait = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  sources.exec = [](std::string_view command, std::chrono::milliseconds limit) {
    return Exec(command, limit);
  };
  sources.exec_probe = [](std::string_view command, std::chrono::milliseconds limit) {
    return ExecProbe(command, limit);
  };
  sources.online_users = [] { return Hysteria2Online(); };
  sources.now_ms = [] { return NowUnixMillis(); };
  // Resolved once here, when the sources are built, not on each version read.
  sources.hysteria_bin = HysteriaBinPath();
  return sources;
}

void TEST_SetMetricsSources(MetricsSources sources) {
  {
    SourcesHolder& holder = Holder();
    MutexLock lock(&holder.mu);
    holder.sources = std::move(sources);
  }
  // Cleared after the swap, so a version cached from the old sources is never served with the new
  // ones.
  ClearState();
}

void TEST_ResetMetrics() { TEST_SetMetricsSources(HostMetricsSources()); }

void TEST_SetSnapshot(const MetricsSnapshot& snapshot) {
  MetricsState& state = SharedMetricsState();
  WriterMutexLock lock(&state.mu);
  state.snapshot = snapshot;
}

}  // namespace kelto

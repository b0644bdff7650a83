/*
 * Owns the single process-wide scheduler that runs the accounting cycle, metrics snapshot,
 * retention cleanup and an optional traffic reset. Its state sits behind one mutex in a CronState
 * that is never freed. InitCron builds and starts the scheduler, StopCron detaches it and waits up
 * to the jobs' stop timeout, and RescheduleResetTraffic swaps the reset entry while it runs. The
 * reset schedule comes from stored config and must both parse and have a next firing time.
 * TEST_SetCronJobs replaces the job functions used by the next InitCron.
 */
#include "service/accounting/cron.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "service/accounting/accounting.h"
#include "service/accounting/job_metrics.h"
#include "service/accounting/metrics.h"
#include "service/hysteria2/hysteria2.h"
#include "store/config_store.h"
#include "store/peer_store.h"
#include "util/fault_point.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/strings.h"

namespace kelto {

namespace {

constexpr std::string_view kResetTrafficJobName = "CronResetTraffic";
// Number of peer ids passed to each ResetPeerTraffic call.
constexpr size_t kResetBatchSize = 100;

CronJobs RealCronJobs() {
  return CronJobs{.handle_account = CronHandleAccount,
                  .collect_metrics = CollectMetricsSnapshot,
                  .cleanup_retention = CleanupStatsRetention,
                  .reset_traffic = CronResetTraffic};
}

struct CronState {
  Mutex mu;
  std::unique_ptr<Scheduler> scheduler GUARDED_BY(mu);  // null: none running
  int reset_entry_id GUARDED_BY(mu) = 0;                // 0: no reset job
  // StopCron reads its stop timeout from here, and RescheduleResetTraffic takes its reset function
  // from here.
  CronJobs jobs GUARDED_BY(mu) = RealCronJobs();  // those of the running scheduler
  // When set, InitCron uses these instead of RealCronJobs.
  std::optional<CronJobs> test_jobs GUARDED_BY(mu);
};

CronState& SharedCronState() {
  // Never destroyed: a stop that gave up leaves tasks behind that may still
  // be running at exit.
  static CronState* state = new CronState;
  return *state;
}

// "10s", "1.5s", "200ms".
std::string FormatDuration(std::chrono::milliseconds duration) {
  // Whole seconds print as "10s" and sub-second values as "200ms". 1500 gives "1.500", trimmed to
  // "1.5s". The trim never reaches the '.', because ms % 1000 != 0 leaves a nonzero fractional
  // digit.
  const int64_t ms = duration.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string seconds = fmt::format("{:.3f}", static_cast<double>(ms) / 1000);
  while (seconds.back() == '0') seconds.pop_back();
  return seconds + "s";
}

}  // namespace

// A second call while running fails. A fixed job that cannot be added, or a config read error,
// returns before Start, and the built scheduler is discarded. An invalid stored reset schedule is
// only logged.
Status InitCron() {
  CronState& state = SharedCronState();
  // Held to the end, the settings read included: only start-up calls this,
  // before any request can reschedule.
  MutexLock lock(&state.mu);
  if (state.scheduler != nullptr) return Fail(std::string("cron scheduler is already running"));

  CronJobs jobs = state.test_jobs.value_or(RealCronJobs());
  auto scheduler = std::make_unique<Scheduler>();
  const struct {
    std::string_view name;
    std::string_view schedule;
    const std::function<void()>& job;
  } fixed_jobs[] = {
      {"CronHandleAccount", "@every 30s", jobs.handle_account},
      {"CollectMetricsSnapshot", "@every 10s", jobs.collect_metrics},
      {"CleanupStatsRetention", "@every 1h", jobs.cleanup_retention},
  };
  for (const auto& fixed : fixed_jobs) {
    Result<int> added = scheduler->AddJob(FaultSchedule(fixed.name, fixed.schedule),
                                          std::string(fixed.name), fixed.job);
    if (!added.has_value()) {
      LogError("cron add func {} err: {}", fixed.name, added.error().message());
      return Fail(fmt::format("cron add func {} err", fixed.name));
    }
  }

  std::string schedule = TRY(storedResetTrafficCron());
  int reset_entry_id = 0;
  // An empty stored schedule means no reset job, and reset_entry_id stays 0.
  if (!schedule.empty()) {
    Result<int> added =
        scheduler->AddJob(schedule, std::string(kResetTrafficJobName), jobs.reset_traffic);
    if (added.has_value()) {
      reset_entry_id = *added;
    } else {
      LogError(
          "cron: сохранённое {}={} невалидно ({}); плановый сброс трафика выключен до "
          "исправления настройки",
          kConfigResetTrafficCron, Quote(schedule), added.error().message());
    }
  }

  // The start-up run of the retention counts among the scheduler's runs, so
  // StopCron waits for it like for any other.
  scheduler->RunNow("CleanupStatsRetention", jobs.cleanup_retention);

  scheduler->Start();
  // Published only after Start and all under the lock, so CronEntries and RescheduleResetTraffic
  // see either no scheduler or a complete one.
  state.scheduler = std::move(scheduler);
  state.reset_entry_id = reset_entry_id;
  state.jobs = std::move(jobs);
  return Ok();
}

void StopCron() {
  CronState& state = SharedCronState();
  std::unique_ptr<Scheduler> scheduler;
  std::chrono::milliseconds timeout;
  {
    MutexLock lock(&state.mu);
    // Moving the scheduler out under the lock lets InitCron start a new one afterwards. The lock
    // is dropped before waiting.
    scheduler = std::move(state.scheduler);
    state.reset_entry_id = 0;
    timeout = state.jobs.stop_timeout;
  }
  // Not running, or already stopped: nothing to do, so repeated calls are harmless.
  if (scheduler == nullptr) return;

  // Without the lock: a run still going may itself reschedule.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  SchedulerStopHandle runs = scheduler->Stop();
  // On timeout the stop is abandoned with a warning, and runs may still be going.
  if (!runs.WaitUntil(deadline)) {
    LogWarning("cron: запущенные джобы не завершились за {}, продолжаем остановку",
               FormatDuration(timeout));
  }
}

// Validation runs before the lock is taken. A blank schedule removes the reset job and leaves
// none.
Status RescheduleResetTraffic(std::string_view schedule) {
  TRY(ValidateResetTrafficCron(schedule));

  CronState& state = SharedCronState();
  MutexLock lock(&state.mu);
  if (state.scheduler == nullptr) return Fail(std::string("cron scheduler is not running"));
  if (state.reset_entry_id != 0) {
    // The old entry goes before the new one is added, so if AddJob fails no reset job remains and
    // the error is returned.
    state.scheduler->Remove(state.reset_entry_id);
    state.reset_entry_id = 0;
  }
  // The scheduler gets the trimmed text, while error messages quote the input as given.
  std::string trimmed = TrimSpace(schedule);
  if (trimmed.empty()) return Ok();

  Result<int> added =
      state.scheduler->AddJob(trimmed, std::string(kResetTrafficJobName), state.jobs.reset_traffic);
  if (!added.has_value()) {
    return Fail(fmt::format("{}: не удалось запланировать {}: {}", kConfigResetTrafficCron,
                            Quote(schedule), added.error().message()));
  }
  state.reset_entry_id = *added;
  return Ok();
}

Status ValidateResetTrafficCron(std::string_view schedule) {
  std::string trimmed = TrimSpace(schedule);
  // Blank is accepted here and means no planned reset.
  if (trimmed.empty()) return Ok();
  Result<CronSchedule> parsed = ParseCronSchedule(trimmed);
  if (!parsed.has_value()) {
    return Fail(fmt::format("{}: невалидное cron-выражение {}: {}", kConfigResetTrafficCron,
                            Quote(schedule), parsed.error().message()));
  }
  // A schedule that parses but never comes ("0 0 30 2 *") would be saved as
  // a success and never reset anything.
  if (!parsed->Next(std::chrono::system_clock::now()).has_value()) {
    return Fail(fmt::format("{}: невалидное cron-выражение {}: {}", kConfigResetTrafficCron,
                            Quote(schedule), "the schedule never comes to pass"));
  }
  return Ok();
}

Result<std::string> storedResetTrafficCron() {
  Config config = TRY(GetConfig(kConfigResetTrafficCron));
  // A missing value reads as an empty schedule.
  return TrimSpace(config.Value.value_or(""));
}

// Peers without an id are logged and skipped. Each batch of 100 ids is reset on its own, and a
// failing batch neither stops later ones nor undoes earlier ones; either failure marks the run as
// failed.
void CronResetTraffic() {
  Result<std::vector<Peer>> peers = ListAllPeers();
  if (!peers.has_value()) {
    LogWith(LogLevel::kError, "cron: не удалось прочитать пиров для сброса трафика",
            {ErrorField(peers.error())});
    RecordJobRun(BackgroundJob::kResetTraffic, false);
    return;
  }
  bool ok = true;
  std::vector<int64_t> ids;
  ids.reserve(peers->size());
  for (const Peer& peer : *peers) {
    if (!peer.Id.has_value()) {
      LogError("cron: строка пира без идентификатора пропущена при сбросе трафика");
      ok = false;
      continue;
    }
    ids.push_back(*peer.Id);
  }
  for (const std::vector<int64_t>& batch : SplitArr(ids, kResetBatchSize)) {
    Status reset = SharedPeerTx().ResetPeerTraffic(batch);
    if (!reset.has_value()) {
      LogWith(LogLevel::kError, "cron: сброс трафика части пиров не выполнен",
              {ErrorField(reset.error())});
      ok = false;
    }
  }
  RecordJobRun(BackgroundJob::kResetTraffic, ok);
}

std::vector<Scheduler::EntryInfo> CronEntries() {
  CronState& state = SharedCronState();
  MutexLock lock(&state.mu);
  // Returns an empty list when no scheduler is running.
  if (state.scheduler == nullptr) return {};
  return state.scheduler->Entries();
}

// Takes effect only at the next InitCron, and nullopt restores the real jobs.
void TEST_SetCronJobs(std::optional<CronJobs> jobs) {
  CronState& state = SharedCronState();
  MutexLock lock(&state.mu);
  state.test_jobs = std::move(jobs);
}

}  // namespace kelto

// File: service/accounting/cron.h
//
// The scheduler of the background jobs and its job table:
//
//   CronHandleAccount        "@every 30s"  traffic accounting and enforcement
//   CollectMetricsSnapshot   "@every 10s"  host and Hysteria2 metrics
//   CleanupStatsRetention    "@every 1h"   statistics older than 7 days (also once at start)
//   CronResetTraffic         RESET_TRAFFIC_CRON, trimmed; no job when empty
//
// Started during start-up after the database and stopped at shutdown before
// the database is closed. Every run of a job executes on a thread of its
// own, with no overlap protection: jobs that must not overlap guard
// themselves.
//
// Thread-safe: InitCron, StopCron and RescheduleResetTraffic are serialised
// by the scheduler state's lock, which is never held while a job runs.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/accounting/scheduler.h"
#include "util/error.h"

namespace kelto {

// Starts the scheduler with the fixed jobs and the stored reset schedule (an
// invalid stored schedule is logged and leaves resets off). Errors: "cron
// scheduler is already running", the settings store's error for the
// RESET_TRAFFIC_CRON row, "cron add func <name> err".
Status InitCron();

// Stops the scheduler, waiting at most 10 seconds for running jobs. Returns
// at once when none is running.
void StopCron();

// Replaces the reset job by one on `schedule` (trimmed; empty: no job).
// Errors: the validation error, "cron scheduler is not running", the
// scheduling error (the old job stays removed).
Status RescheduleResetTraffic(std::string_view schedule);

// Empty (after trimming) or a valid schedule; otherwise
// "RESET_TRAFFIC_CRON: невалидное cron-выражение "<text>": <reason>".
Status ValidateResetTrafficCron(std::string_view schedule);

// The stored RESET_TRAFFIC_CRON, trimmed (absent: empty). Errors: the
// settings store's, a missing row included.
Result<std::string> storedResetTrafficCron();

// Sets every peer's traffic counters to 0, in batches of 100 ids.
void CronResetTraffic();

// The entries of the running scheduler by ascending id (the fixed jobs in
// table order, then the reset job under the name "CronResetTraffic"); empty
// when none runs.
std::vector<Scheduler::EntryInfo> CronEntries();

// The work behind each job of the table, and how long StopCron waits.
struct CronJobs {
  std::function<void()> handle_account = {};
  std::function<void()> collect_metrics = {};
  std::function<void()> cleanup_retention = {};
  std::function<void()> reset_traffic = {};
  std::chrono::milliseconds stop_timeout{10000};
};

// For tests: the jobs and the stop wait of the next InitCron (and the
// StopCron after it); nullopt restores the real ones.
void TEST_SetCronJobs(std::optional<CronJobs> jobs);

}  // namespace kelto

// File: service/accounting/job_metrics.h
//
// What the background jobs count for GET /metrics (util/metrics.h): for each
// job, when its last run ended (kelto_job_last_run_timestamp_seconds{job}),
// whether it went well (kelto_job_last_run_success{job}, 1 or 0) and its
// runs by outcome (kelto_job_runs_total{job,result}).
//
// Thread-safe.
#pragma once

namespace kelto {

enum class BackgroundJob {
  kAccounting,    // "accounting": the traffic collection and enforcement cycle
  kMetrics,       // "metrics": the host and Hysteria2 snapshot
  kResetTraffic,  // "reset_traffic": the scheduled traffic reset
  kRetention,     // "retention": the pruning of old statistics
};

// Records one finished run of `job`, ended now.
void RecordJobRun(BackgroundJob job, bool ok);

}  // namespace kelto

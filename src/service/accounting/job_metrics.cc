/*
 * Keeps four series per background job in the default metrics registry: a last-run timestamp
 * gauge, a last-run success gauge, and "ok" and "failed" run counters. RecordJobRun updates them
 * when a run finishes. The series are created once, in a singleton that is never deleted, and are
 * held as raw pointers into the registry. RecordJobRun picks a job's series by its enum value, so
 * BackgroundJob and kJobNames must list the jobs in the same order.
 */
#include "service/accounting/job_metrics.h"

#include <array>
#include <string>
#include <string_view>

#include "util/metrics.h"
#include "util/strings.h"

namespace kelto {
namespace {

// Entry i is the "job" label of BackgroundJob value i, so a new job must be added here and in the
// enum at the same position.
constexpr std::array<std::string_view, 4> kJobNames = {"accounting", "metrics", "reset_traffic",
                                                        "retention"};

struct JobSeries {
  metrics::Gauge* last_run = nullptr;
  metrics::Gauge* last_ok = nullptr;
  metrics::Counter* succeeded = nullptr;
  metrics::Counter* failed = nullptr;
};

struct JobMetrics {
  JobMetrics() {
    metrics::Registry& registry = metrics::DefaultRegistry();
    for (size_t i = 0; i < kJobNames.size(); ++i) {
      const std::string job(kJobNames[i]);
      jobs[i].last_run = &registry.GetGauge(
          "kelto_job_last_run_timestamp_seconds",
          "When the last run of a background job ended, in seconds since the Unix epoch; "
          "0 before the first.",
          {{"job", job}});
      jobs[i].last_ok = &registry.GetGauge(
          "kelto_job_last_run_success",
          "1 when the last run of a background job went without error, else 0.", {{"job", job}});
      const auto runs = [&](std::string result) {
        return &registry.GetCounter("kelto_job_runs_total",
                                    "Runs of the background jobs, by job and outcome.",
                                    {{"job", job}, {"result", std::move(result)}});
      };
      jobs[i].succeeded = runs("ok");
      jobs[i].failed = runs("failed");
    }
  }
  std::array<JobSeries, kJobNames.size()> jobs;
};

JobMetrics& jobMetrics() {
  static JobMetrics* job_metrics = new JobMetrics;
  return *job_metrics;
}
// Builds the singleton when the program loads, so every job's series is registered before its
// first run.
[[maybe_unused]] const bool g_job_metrics_registered = (jobMetrics(), true);

}  // namespace

void RecordJobRun(BackgroundJob job, bool ok) {
  const JobSeries& series = jobMetrics().jobs[static_cast<size_t>(job)];
  // Integer division truncates to whole seconds: 12,999 ms is written as 12.
  series.last_run->Set(NowUnixMillis() / 1000);
  series.last_ok->Set(ok ? 1 : 0);
  (ok ? series.succeeded : series.failed)->Inc();
}

}  // namespace kelto

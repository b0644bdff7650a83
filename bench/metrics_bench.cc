// What recording a metric costs on the hot paths (util/metrics.h), beside
// one read of the steady clock, the yardstick: every timed recording takes
// one such read, and an admission or a request already took several before
// the metrics.
//
//   * Baseline/SteadyClock: one steady_clock::now();
//   * Counter/Inc: one counter increment (relaxed atomic add);
//   * Histogram/Observe: one observation (bucket search, add, CAS'd sum);
//   * Admission/Record: what an admission adds: AdmissionStarted() and
//     RecordAdmission() (gauge up and down, counter, clock read, histogram);
//   * Scrape/Expose: the whole exposition of the process's registry, for
//     scale (it runs once per scrape, never per request).
// With --benchmark_min_time and threads (ThreadRange 1..2), the atomic
// operations show what sharing one cache line between the two cores costs.
// Each checks that the counts it recorded came out exact.
//
// Usage: metrics_bench [google benchmark flags]
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "check.h"
#include "service/admission/admission_metrics.h"
#include "util/metrics.h"

namespace kelto {
namespace {

const double kBenchBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                               0.1,   0.25,   0.5,   1,    2.5,   5,    10};

void BM_SteadyClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClock)->Name("Baseline/SteadyClock")->ThreadRange(1, 2);

metrics::Registry& BenchRegistry() {
  static metrics::Registry* registry = new metrics::Registry;
  return *registry;
}

void BM_CounterInc(benchmark::State& state) {
  metrics::Counter& counter = BenchRegistry().GetCounter("kelto_bench_total", "Bench.");
  const uint64_t before = counter.Value();
  for (auto _ : state) counter.Inc();
  if (state.thread_index() == 0 && state.threads() == 1) {
    bench::CheckEqual<uint64_t>(counter.Value() - before, state.iterations(), "counter increments");
  }
}
BENCHMARK(BM_CounterInc)->Name("Counter/Inc")->ThreadRange(1, 2);

void BM_HistogramObserve(benchmark::State& state) {
  metrics::Histogram& histogram =
      BenchRegistry().GetHistogram("kelto_bench_seconds", "Bench.", kBenchBounds);
  const uint64_t before = histogram.Read().count;
  double value = 0.0001;
  for (auto _ : state) {
    histogram.Observe(value);
    value = value < 8 ? value * 1.7 : 0.0001;  // across the buckets
  }
  if (state.thread_index() == 0 && state.threads() == 1) {
    bench::CheckEqual<uint64_t>(histogram.Read().count - before, state.iterations(),
                                "histogram observations");
  }
}
BENCHMARK(BM_HistogramObserve)->Name("Histogram/Observe")->ThreadRange(1, 2);

void BM_AdmissionRecord(benchmark::State& state) {
  for (auto _ : state) {
    RecordAdmission(AdmissionOutcome::kAdmitted, AdmissionStarted());
  }
}
BENCHMARK(BM_AdmissionRecord)->Name("Admission/Record")->ThreadRange(1, 2);

void BM_Expose(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = metrics::DefaultRegistry().Expose();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  if (bytes == 0) bench::Wrong(state, "empty exposition");
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Expose)->Name("Scrape/Expose");

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Every admission recorded above was counted out again.
  kelto::bench::Check(
      kelto::metrics::DefaultRegistry().Expose().find("\nkelto_admissions_in_flight 0\n") !=
          std::string::npos,
      "admissions left in flight");
  return kelto::bench::CheckedExit();
}

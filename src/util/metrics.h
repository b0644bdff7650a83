// File: util/metrics.h
//
// The process's own counters, gauges and histograms, and their text in the
// Prometheus exposition format (version 0.0.4) for GET /metrics.
//
// Every series is created once, with its label values, and kept for the
// life of the process; the code that records into it holds a reference
// taken at start-up (or on first use), so recording is one relaxed atomic
// operation (a few for a histogram): no lock, no allocation, no lookup.
//
//   metrics::Registry& registry = metrics::DefaultRegistry();
//   metrics::Counter& admitted = registry.GetCounter(
//       "kelto_admissions_total", "Admission attempts by outcome.", {{"outcome", "admitted"}});
//   metrics::Histogram& latency = registry.GetHistogram(
//       "kelto_admission_duration_seconds", "Time to decide an admission.",
//       metrics::kLatencyBuckets);
//   admitted.Inc();
//   latency.Observe(0.0031);
//   std::string text = registry.Expose();
//
// Asking again for a name and label set already registered returns the same
// series, so that two users of one metric (or a test that builds the routes
// twice) share it; asking for a registered name with another type, help text
// or label names throws std::logic_error, which is a programming mistake.
//
// Thread-safe: recording from any thread; registration and Expose() take the
// registry's lock, which recording never does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/mutex.h"

namespace kelto::metrics {

// Label name and value.
using Labels = std::vector<std::pair<std::string, std::string>>;

// Bucket bounds, in seconds, for request and query latencies: 1 ms to 10 s.
inline constexpr double kLatencyBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                             0.1,   0.25,   0.5,   1,    2.5,   5,    10};
// For the background cycles: 10 ms to 60 s.
inline constexpr double kCycleBuckets[] = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
// For waits on a lock: 10 µs to 5 s.
inline constexpr double kWaitBuckets[] = {0.00001, 0.0001, 0.0005, 0.001, 0.005, 0.01,
                                          0.05,    0.1,    0.5,    1,     5};

// Only ever goes up.
class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A whole number that goes up and down (or a time stamp, in seconds).
class Gauge {
 public:
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(int64_t n) { value_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Counts observations into fixed buckets (each holding the observations up
// to its bound and above the previous one; the exposition makes them
// cumulative) and keeps their sum. The count is the buckets' total, so the
// "+Inf" bucket and _count always agree.
class Histogram {
 public:
  // `bounds` strictly increasing, finite.
  explicit Histogram(std::span<const double> bounds);

  void Observe(double value);
  // Seconds between two steady-clock readings.
  void ObserveSince(std::chrono::steady_clock::time_point start) {
    Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Read() const;
  std::span<const double> bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& GetCounter(std::string_view name, std::string_view help, const Labels& labels = {});
  Gauge& GetGauge(std::string_view name, std::string_view help, const Labels& labels = {});
  Histogram& GetHistogram(std::string_view name, std::string_view help,
                          std::span<const double> bounds, const Labels& labels = {});
  // A gauge whose value `read` gives at each scrape (process readings).
  // Registering the same name and labels again replaces the function.
  void SetGaugeFunction(std::string_view name, std::string_view help, const Labels& labels,
                        std::function<double()> read);

  // Every family, by name, with its # HELP and # TYPE lines and its series
  // in the order of registration.
  std::string Expose() const;

 private:
  enum class Type { kCounter, kGauge, kHistogram };
  struct Series {
    std::string labels;  // rendered: `a="x",b="y"`, or empty
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
    std::function<double()> read;
  };
  struct Family {
    Type type;
    std::string help;
    std::vector<std::string> label_names;
    std::vector<std::unique_ptr<Series>> series;
  };

  Series& Find(std::string_view name, std::string_view help, Type type, const Labels& labels)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable Mutex mu_;
  std::map<std::string, Family, std::less<>> families_ GUARDED_BY(mu_);
};

// The registry GET /metrics shows; lives until the process exits.
Registry& DefaultRegistry();

// `value` with backslash, double quote and line feed escaped, as a label
// value in the exposition format needs.
std::string EscapeLabelValue(std::string_view value);
// The same for a # HELP text (backslash and line feed only).
std::string EscapeHelp(std::string_view help);
// A sample value as the exposition writes it: whole numbers without a
// fraction, "+Inf", "-Inf", "NaN".
std::string FormatValue(double value);

// The Content-Type of the exposition.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kelto::metrics

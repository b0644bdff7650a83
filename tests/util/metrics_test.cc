/*
 * Tests the metrics registry and its text exposition in the Prometheus format: label and help
 * escaping, cumulative histogram buckets, family ordering, reuse of series, number formatting and
 * counting under concurrency. Each test builds its own Registry, gets counters, gauges or
 * histograms by name, help text and labels, records values, and compares the text from Expose().
 * The Get calls return references to series held by the registry. Redefining a known name with a
 * different type, help text, label names or bounds throws std::logic_error.
 */
#include "util/metrics.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelto {
namespace {

using ::testing::HasSubstr;

TEST(MetricsExposition, LabelValuesAndHelpAreEscaped) {
  struct Case {
    const char* value;
    const char* written;
  };
  // Inside label values the backslash, the double quote and the line feed each gain a backslash,
  // so the three-character combined case becomes six characters; an empty value stays an empty
  // pair of quotes.
  const Case kCases[] = {
      {"plain", "plain"},
      {"back\\slash", "back\\\\slash"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    // A fresh registry per case means the single series written is the only one the substring
    // could match.
    metrics::Registry registry;
    registry.GetCounter("kelto_things_total", "Things.", {{"name", c.value}}).Inc(3);
    EXPECT_THAT(registry.Expose(),
                HasSubstr(std::string("kelto_things_total{name=\"") + c.written + "\"} 3\n"));
  }
  metrics::Registry registry;
  registry.GetGauge("kelto_gauge", "A \"quoted\" back\\slash\nand a second line.");
  // In HELP only the backslash and the line feed are escaped.
  EXPECT_THAT(registry.Expose(),
              HasSubstr("# HELP kelto_gauge A \"quoted\" back\\\\slash\\nand a second line.\n"));
}

// Each bucket counts every observation up to its bound, so counts include all lower buckets, and
// +Inf always equals the count.
TEST(MetricsExposition, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  const double kBounds[] = {0.1, 0.5, 1};
  struct Case {
    std::vector<double> observed;
    const char* expected;
  };
  // In the second case 0.05 and 0.1 are both ≤ 0.1, giving 2. Adding 0.3 gives 3 for le 0.5,
  // adding 1 gives 4 for le 1, and 7 reaches only +Inf, giving 5. The sum is 0.05 + 0.1 + 0.3 + 1
  // + 7 = 8.45.
  const Case kCases[] = {
      {{},
       "kelto_wait_seconds_bucket{le=\"0.1\"} 0\n"
       "kelto_wait_seconds_bucket{le=\"0.5\"} 0\n"
       "kelto_wait_seconds_bucket{le=\"1\"} 0\n"
       "kelto_wait_seconds_bucket{le=\"+Inf\"} 0\n"
       "kelto_wait_seconds_sum 0\n"
       "kelto_wait_seconds_count 0\n"},
      // A value equal to a bound falls in that bound's bucket; one past the
      // last bound only in +Inf.
      {{0.05, 0.1, 0.3, 1, 7},
       "kelto_wait_seconds_bucket{le=\"0.1\"} 2\n"
       "kelto_wait_seconds_bucket{le=\"0.5\"} 3\n"
       "kelto_wait_seconds_bucket{le=\"1\"} 4\n"
       "kelto_wait_seconds_bucket{le=\"+Inf\"} 5\n"
       "kelto_wait_seconds_sum 8.45\n"
       "kelto_wait_seconds_count 5\n"},
      {{2, 3},
       "kelto_wait_seconds_bucket{le=\"0.1\"} 0\n"
       "kelto_wait_seconds_bucket{le=\"0.5\"} 0\n"
       "kelto_wait_seconds_bucket{le=\"1\"} 0\n"
       "kelto_wait_seconds_bucket{le=\"+Inf\"} 2\n"
       "kelto_wait_seconds_sum 5\n"
       "kelto_wait_seconds_count 2\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected);
    metrics::Registry registry;
    metrics::Histogram& histogram =
        registry.GetHistogram("kelto_wait_seconds", "Waits.", kBounds);
    for (double value : c.observed) histogram.Observe(value);
    // Even with no observations every bucket line, sum and count are written, preceded by one HELP
    // and one TYPE line for the family.
    EXPECT_EQ(registry.Expose(), std::string("# HELP kelto_wait_seconds Waits.\n"
                                             "# TYPE kelto_wait_seconds histogram\n") +
                                     c.expected);
  }
}

// The family's own labels come first and le is appended last on bucket lines; the sum and count
// lines carry only the family labels.
TEST(MetricsExposition, HistogramLabelsComeBeforeLe) {
  const double kBounds[] = {1};
  metrics::Registry registry;
  registry.GetHistogram("kelto_x_seconds", "X.", kBounds, {{"group", "api"}}).Observe(0.5);
  const std::string text = registry.Expose();
  EXPECT_THAT(text, HasSubstr("kelto_x_seconds_bucket{group=\"api\",le=\"1\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("kelto_x_seconds_bucket{group=\"api\",le=\"+Inf\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("kelto_x_seconds_sum{group=\"api\"} 0.5\n"));
  EXPECT_THAT(text, HasSubstr("kelto_x_seconds_count{group=\"api\"} 1\n"));
}

// Families are sorted by name whatever the registration order, so kelto_a_total comes before
// kelto_b although it was registered second. The two kelto_b series share one HELP and TYPE header
// and are listed by label value. The function gauge is written with the value its function
// returns.
TEST(MetricsExposition, FamiliesSortedEachWithOneHelpAndType) {
  metrics::Registry registry;
  registry.GetGauge("kelto_b", "B.", {{"k", "1"}}).Set(-4);
  registry.GetCounter("kelto_a_total", "A.").Inc();
  registry.GetGauge("kelto_b", "B.", {{"k", "2"}}).Set(7);
  registry.SetGaugeFunction("kelto_c", "C.", {}, [] { return 2.5; });
  EXPECT_EQ(registry.Expose(),
            "# HELP kelto_a_total A.\n# TYPE kelto_a_total counter\nkelto_a_total 1\n"
            "# HELP kelto_b B.\n# TYPE kelto_b gauge\nkelto_b{k=\"1\"} -4\nkelto_b{k=\"2\"} 7\n"
            "# HELP kelto_c C.\n# TYPE kelto_c gauge\nkelto_c 2.5\n");
}

// A series is identified by name plus label values: the same pair returns the same object, and a
// different value for the same label name makes a new series.
TEST(MetricsExposition, SameNameAndLabelsGiveTheSameSeries) {
  metrics::Registry registry;
  metrics::Counter& first = registry.GetCounter("kelto_n_total", "N.", {{"k", "v"}});
  metrics::Counter& again = registry.GetCounter("kelto_n_total", "N.", {{"k", "v"}});
  metrics::Counter& other = registry.GetCounter("kelto_n_total", "N.", {{"k", "w"}});
  EXPECT_EQ(&first, &again);
  EXPECT_NE(&first, &other);
  // Another type, help text or set of label names for a known name is a
  // mistake in the code, not something to paper over.
  EXPECT_THROW(registry.GetGauge("kelto_n_total", "N.", {{"k", "v"}}), std::logic_error);
  EXPECT_THROW(registry.GetCounter("kelto_n_total", "Other.", {{"k", "v"}}), std::logic_error);
  EXPECT_THROW(registry.GetCounter("kelto_n_total", "N.", {{"j", "v"}}), std::logic_error);
  const double kBounds[] = {1, 2};
  const double kOther[] = {1, 3};
  registry.GetHistogram("kelto_h_seconds", "H.", kBounds);
  // Histograms with the same name also conflict when their bounds differ.
  EXPECT_THROW(registry.GetHistogram("kelto_h_seconds", "H.", kOther), std::logic_error);
  const double kUnordered[] = {2, 1};
  // Bounds given in descending order are rejected even for a name not seen before.
  EXPECT_THROW(registry.GetHistogram("kelto_u_seconds", "U.", kUnordered), std::logic_error);
}

TEST(MetricsExposition, ValuesAreWrittenAsPrometheusReadsThem) {
  struct Case {
    double value;
    const char* written;
  };
  const Case kCases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.25, "0.25"},
      {1e-05, "1e-05"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Whole numbers are written without a decimal point, small magnitudes use exponent form such as
  // 1e-05, and infinities and NaN use the spellings +Inf, -Inf and NaN.
  for (const Case& c : kCases) EXPECT_EQ(metrics::FormatValue(c.value), c.written);
  // A counter keeps its exact digits past what a double holds.
  metrics::Registry registry;
  // 9007199254740993 is 2^53 + 1, the smallest positive integer a double cannot hold; as a double
  // it would round to ...992, so the exact digits show the counter keeps an integer.
  registry.GetCounter("kelto_big_total", "Big.").Inc(9007199254740993ULL);
  EXPECT_THAT(registry.Expose(), HasSubstr("kelto_big_total 9007199254740993\n"));
}

TEST(MetricsExposition, ConcurrentRecordingLosesNothing) {
  const double kBounds[] = {0.5};
  metrics::Registry registry;
  metrics::Counter& counter = registry.GetCounter("kelto_c_total", "C.");
  metrics::Histogram& histogram = registry.GetHistogram("kelto_h_seconds", "H.", kBounds);
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captures the counter and histogram by reference; both live in registry, which outlives the
    // threads because they are joined before any reads.
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        counter.Inc();
        histogram.Observe(i % 2 == 0 ? 0.25 : 1.0);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 4 threads times 20000 gives 80000 increments and observations. Half of them are 0.25, which is
  // ≤ 0.5, so bucket 0 holds 40000. The sum is 40000 × 0.25 + 40000 × 1.0 = 50000, which equals
  // 40000 × 1.25, and both values are exact in binary.
  EXPECT_EQ(counter.Value(), uint64_t{kThreads * kEach});
  const metrics::Histogram::Snapshot read = histogram.Read();
  EXPECT_EQ(read.count, uint64_t{kThreads * kEach});
  EXPECT_EQ(read.cumulative[0], uint64_t{kThreads * kEach / 2});
  EXPECT_DOUBLE_EQ(read.sum, kThreads * kEach / 2 * 1.25);
}

}  // namespace
}  // namespace kelto

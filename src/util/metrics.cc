/*
 * Keeps metric families in one name-sorted map under a lock, each holding its series keyed by
 * rendered label text. Every Get and Set call goes through Find, which creates or checks the
 * family and returns a series whose address never moves, so recorders keep references and never
 * lock. Expose walks the families in name order, reading counters, gauges, gauge functions and
 * histogram snapshots, and uses the escaping and formatting helpers for every line.
 */
#include "util/metrics.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace kelto::metrics {

// Copies the bounds and allocates one bucket more than there are bounds, the last for values above
// every bound; empty bounds leave just that one. Non-finite or non-increasing bounds throw
// std::logic_error.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds.size() + 1)) {
  for (size_t i = 0; i < bounds_.size(); ++i) {
    if (!std::isfinite(bounds_[i]) || (i > 0 && bounds_[i] <= bounds_[i - 1])) {
      throw std::logic_error("histogram bounds must be finite and increasing");
    }
  }
}

void Histogram::Observe(double value) {
  // The first bucket whose bound holds the value; past the last, +Inf.
  const size_t bucket = static_cast<size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads `sum` with the current total, so the loop retries
  // until the addition lands. The bucket and the sum are separate updates, so a concurrent Read
  // may see one without the other.
  double sum = sum_.load(std::memory_order_relaxed);
  while (!sum_.compare_exchange_weak(sum, sum + value, std::memory_order_relaxed)) {
  }
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot;
  snapshot.cumulative.reserve(bounds_.size() + 1);
  uint64_t running = 0;
  // Summing in order makes each entry the count up to its bound and the last one the total, which
  // becomes `count`.
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    snapshot.cumulative.push_back(running);
  }
  snapshot.count = running;
  snapshot.sum = sum_.load(std::memory_order_relaxed);
  return snapshot;
}

namespace {

// Pairs are joined in the order given, only the value escaped, so the same labels in another order
// render as different text.
std::string RenderLabels(const Labels& labels) {
  std::string out;
  for (const auto& [name, value] : labels) {
    if (!out.empty()) out += ',';
    out += name;
    out += "=\"";
    out += EscapeLabelValue(value);
    out += '"';
  }
  return out;
}

// Relies on the order of Registry::Type: 0 is kCounter, 1 is kGauge, anything else kHistogram.
std::string_view TypeName(int type) {
  switch (type) {
    case 0: return "counter";
    case 1: return "gauge";
    default: return "histogram";
  }
}

// `name{labels}` or `name{labels,extra}`; no braces when both are empty.
void AppendSeriesName(std::string& out, std::string_view name, std::string_view labels,
                      std::string_view extra = {}) {
  out += name;
  if (labels.empty() && extra.empty()) return;
  out += '{';
  out += labels;
  // Name x_bucket, labels a="1" and extra le="0.5" give x_bucket{a="1",le="0.5"}.
  if (!labels.empty() && !extra.empty()) out += ',';
  out += extra;
  out += '}';
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers up to 2^53 are exact in a double: written without a
  // fraction or an exponent, as counters read best.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    return fmt::format("{}", static_cast<int64_t>(value));
  }
  // Fractions, and whole numbers from 2^53 up, take fmt's shortest form that reads back as the
  // same double, e.g. 0.25 as "0.25".
  return fmt::format("{}", value);
}

// The first request for a name fixes its type, help and label names; later ones must match all
// three, label names in the same order, or std::logic_error is thrown.
Registry::Series& Registry::Find(std::string_view name, std::string_view help, Type type,
                                 const Labels& labels) {
  std::vector<std::string> label_names;
  for (const auto& [label, value] : labels) label_names.push_back(label);
  auto it = families_.find(name);
  if (it == families_.end()) {
    it = families_
             .emplace(std::string(name),
                      Family{.type = type, .help = std::string(help),
                             .label_names = label_names, .series = {}})
             .first;
  } else if (it->second.type != type || it->second.help != help ||
             it->second.label_names != label_names) {
    throw std::logic_error(fmt::format("metric {} registered twice differently", name));
  }
  const std::string rendered = RenderLabels(labels);
  // A linear search on rendered label text, so the same values in the same order find the same
  // series.
  for (std::unique_ptr<Series>& series : it->second.series) {
    if (series->labels == rendered) return *series;
  }
  auto series = std::make_unique<Series>();
  series->labels = rendered;
  it->second.series.push_back(std::move(series));
  return *it->second.series.back();
}

Counter& Registry::GetCounter(std::string_view name, std::string_view help,
                              const Labels& labels) {
  MutexLock lock(&mu_);
  Series& series = Find(name, help, Type::kCounter, labels);
  if (!series.counter) series.counter = std::make_unique<Counter>();
  return *series.counter;
}

Gauge& Registry::GetGauge(std::string_view name, std::string_view help, const Labels& labels) {
  MutexLock lock(&mu_);
  Series& series = Find(name, help, Type::kGauge, labels);
  // A series is either a stored gauge or a function gauge; asking for the other kind throws.
  if (series.read) throw std::logic_error(fmt::format("metric {} is read by a function", name));
  if (!series.gauge) series.gauge = std::make_unique<Gauge>();
  return *series.gauge;
}

Histogram& Registry::GetHistogram(std::string_view name, std::string_view help,
                                  std::span<const double> bounds, const Labels& labels) {
  MutexLock lock(&mu_);
  Series& series = Find(name, help, Type::kHistogram, labels);
  if (!series.histogram) {
    series.histogram = std::make_unique<Histogram>(bounds);
  } else if (!std::equal(bounds.begin(), bounds.end(), series.histogram->bounds().begin(),
                         series.histogram->bounds().end())) {
    // A repeat request must pass bounds equal to those the histogram was built with.
    throw std::logic_error(fmt::format("metric {} registered with other buckets", name));
  }
  return *series.histogram;
}

void Registry::SetGaugeFunction(std::string_view name, std::string_view help,
                                const Labels& labels, std::function<double()> read) {
  MutexLock lock(&mu_);
  Series& series = Find(name, help, Type::kGauge, labels);
  if (series.gauge) throw std::logic_error(fmt::format("metric {} is a plain gauge", name));
  series.read = std::move(read);
}

std::string Registry::Expose() const {
  std::string out;
  MutexLock lock(&mu_);
  for (const auto& [name, family] : families_) {
    if (family.series.empty()) continue;
    out += fmt::format("# HELP {} {}\n", name, EscapeHelp(family.help));
    out += fmt::format("# TYPE {} {}\n", name, TypeName(static_cast<int>(family.type)));
    for (const std::unique_ptr<Series>& series : family.series) {
      if (series->histogram) {
        const Histogram::Snapshot read = series->histogram->Read();
        const std::span<const double> bounds = series->histogram->bounds();
        const std::string bucket = name + "_bucket";
        // Bounds {0.1, 1} give lines for le="0.1", le="1" and le="+Inf", then _sum and _count.
        for (size_t i = 0; i <= bounds.size(); ++i) {
          const std::string le =
              fmt::format("le=\"{}\"", i < bounds.size() ? FormatValue(bounds[i]) : "+Inf");
          AppendSeriesName(out, bucket, series->labels, le);
          out += fmt::format(" {}\n", read.cumulative[i]);
        }
        AppendSeriesName(out, name + "_sum", series->labels);
        out += ' ' + FormatValue(read.sum) + '\n';
        AppendSeriesName(out, name + "_count", series->labels);
        out += fmt::format(" {}\n", read.count);
        continue;
      }
      double value = 0;
      if (series->counter) value = static_cast<double>(series->counter->Value());
      if (series->gauge) value = static_cast<double>(series->gauge->Value());
      // The gauge function runs here with the registry lock held.
      if (series->read) value = series->read();
      AppendSeriesName(out, name, series->labels);
      out += ' ';
      // A counter past 2^53 keeps its exact digits.
      out += series->counter ? fmt::format("{}", series->counter->Value()) : FormatValue(value);
      out += '\n';
    }
  }
  return out;
}

Registry& DefaultRegistry() {
  // Never destroyed: threads still recording at exit find it intact.
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace kelto::metrics

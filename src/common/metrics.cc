/*
 * Keeps one process-wide registry of Prometheus metrics and renders it as exposition text. The
 * Register functions validate a name and help text, record the metric's type and hand back the
 * family from the registry. The duration buckets, the front's name and the recorded types live in
 * one shared State behind a mutex, with the on/off flag as an atomic beside them. Scrape()
 * collects the registry, then appends a build-info family and the process metrics, which never
 * enter the registry.
 */
#include "tessaro_protocol/common/metrics.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <prometheus/check_names.h>
#include <prometheus/text_serializer.h>

#include "common/env.h"
#include "common/metrics_internal.h"
#include "common/process_metrics.h"
#include "tessaro_protocol/common/errors.h"

#ifndef TESSARO_VERSION
#define TESSARO_VERSION "0.0.0"
#endif

namespace tessaro_protocol::metrics {
namespace {

// Seconds from 1 ms to 5 min: quick unary calls and long generations both
// land in a bucket of their own order.
const std::vector<double> kDefaultDurationBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

// Turns "0.1, 0.5" into {0.1, 0.5}; one bad part, as in "1,,2", makes the whole result nullopt.
// Order and emptiness are left to CheckBuckets().
std::optional<std::vector<double>> ParseBuckets(const std::string& text) {
  std::vector<double> buckets;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    try {
      size_t used = 0;
      const double bound = std::stod(part, &used);
      // std::stod stops at the first character it cannot use, so without this test "5s" would pass
      // as 5. Trailing blanks are allowed.
      if (part.find_first_not_of(" \t", used) != std::string::npos) return std::nullopt;
      buckets.push_back(bound);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return buckets;
}

// The four words match in any letter case, so "OFF" counts; other text, including " off" with a
// leading blank, does not.
bool IsOffSetting(std::string value) {
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value == "false" || value == "0" || value == "no" || value == "off";
}

struct State {
  std::mutex mu;
  // Unset until first asked for or set; then TESSARO_METRICS_BUCKETS or
  // the default.
  std::optional<std::vector<double>> duration_buckets;  // guarded by mu
  std::string front = "cpp";                            // guarded by mu
  // The type of every name registered through this file, for the error
  // that names both types.
  std::map<std::string, prometheus::MetricType> types;  // guarded by mu
  std::atomic<bool> enabled{!IsOffSetting(GetEnv("TESSARO_METRICS").value_or(""))};
};

// The first caller builds State, and TESSARO_METRICS is read then and not again. Concurrent first
// calls wait for that one construction.
State& GetState() {
  static State* state = new State();  // never destroyed: used at exit
  return *state;
}

void CheckHelp(const std::string& name, const std::string& help) {
  if (help.empty()) throw ValueError(fmt::format("Metric {} needs a help text", name));
}

void CheckMetricName(const std::string& name) {
  if (!prometheus::CheckMetricName(name)) {
    throw ValueError(fmt::format(
        "Invalid metric name '{}': a name is [a-zA-Z_:][a-zA-Z0-9_:]* and does not start with "
        "'__'",
        name));
  }
}

const char* TypeName(prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter:
      return "counter";
    case prometheus::MetricType::Gauge:
      return "gauge";
    case prometheus::MetricType::Histogram:
      return "histogram";
    case prometheus::MetricType::Summary:
      return "summary";
    case prometheus::MetricType::Untyped:
      return "untyped";
  }
  return "metric";
}

// The families Scrape() serves beside the registry's. A registered family of
// one of these names would be served twice, and a scraper rejects the whole
// text for that.
bool IsServedBesideRegistry(const std::string& name) {
  // Must list every family that BuildInfo() and CollectProcessMetrics() produce; a name added
  // there has to be added here.
  static constexpr std::string_view kNames[] = {
      "tessaro_runner_build_info",    "process_cpu_seconds_total", "process_resident_memory_bytes",
      "process_virtual_memory_bytes", "process_open_fds",          "process_max_fds",
      "process_start_time_seconds"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The builder fixes the metric's kind and `type` must agree with it, since `type` is what gets
// compared and recorded. Registering a name again with the same type is allowed: the registry
// merges it into the family it has.
template <typename Builder>
auto& Register(Builder builder, const std::string& name, const std::string& help,
               prometheus::MetricType type) {
  CheckMetricName(name);
  CheckHelp(name, help);
  if (IsServedBesideRegistry(name)) {
    throw ValueError(fmt::format("Metric {} is the library's own, served with every scrape", name));
  }
  State& state = GetState();
  // One lock spans the lookup, the registration and the record, so two threads cannot both find a
  // name free and register it under different types.
  std::lock_guard lock(state.mu);
  auto known = state.types.find(name);
  if (known != state.types.end() && known->second != type) {
    throw ValueError(fmt::format("Metric {} is already registered as a {}, not a {}", name,
                                 TypeName(known->second), TypeName(type)));
  }
  try {
    auto& family = builder.Name(name).Help(help).Register(DefaultRegistry());
    // Runs after the registry has accepted the family, so a failed attempt leaves no type behind.
    // For a name already recorded, emplace changes nothing.
    state.types.emplace(name, type);
    return family;
  } catch (const std::invalid_argument& e) {
    // Registered straight with the registry under another type.
    throw ValueError(fmt::format("Cannot register metric {}: {}", name, e.what()));
  }
}

prometheus::MetricFamily BuildInfo() {
  // Copied out under the lock, so a concurrent SetFront() cannot change the string while the label
  // is built.
  std::string front;
  {
    State& state = GetState();
    std::lock_guard lock(state.mu);
    front = state.front;
  }
  prometheus::ClientMetric metric;
  metric.label = {{"front", front}, {"version", std::string(Version())}};
  metric.gauge.value = 1;
  return prometheus::MetricFamily{
      "tessaro_runner_build_info",
      "The library's version and the front it serves from (cpp or python); always 1.",
      prometheus::MetricType::Gauge,
      {metric}};
}

}  // namespace

prometheus::Registry& DefaultRegistry() {
  static prometheus::Registry* registry = new prometheus::Registry();  // used at exit
  return *registry;
}

prometheus::Family<prometheus::Counter>& RegisterCounter(const std::string& name,
                                                         const std::string& help) {
  return Register(prometheus::BuildCounter(), name, help, prometheus::MetricType::Counter);
}

prometheus::Family<prometheus::Gauge>& RegisterGauge(const std::string& name,
                                                     const std::string& help) {
  return Register(prometheus::BuildGauge(), name, help, prometheus::MetricType::Gauge);
}

prometheus::Family<prometheus::Histogram>& RegisterHistogram(const std::string& name,
                                                             const std::string& help) {
  return Register(prometheus::BuildHistogram(), name, help, prometheus::MetricType::Histogram);
}

void CheckLabelNames(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!prometheus::CheckLabelName(name)) {
      throw ValueError(fmt::format(
          "Invalid label name '{}': a label name is [a-zA-Z_][a-zA-Z0-9_]* and does not start "
          "with '__'",
          name));
    }
    if (std::count(names.begin(), names.end(), name) > 1) {
      throw ValueError(fmt::format("Label name '{}' is given twice", name));
    }
  }
}

void CheckBuckets(const std::vector<double>& buckets) {
  if (buckets.empty()) throw ValueError("A histogram needs at least one bucket bound");
  for (size_t i = 0; i < buckets.size(); ++i) {
    // A NaN in first place has no predecessor to be compared with, so the ordering test alone
    // would accept {NaN}.
    if (std::isnan(buckets[i])) throw ValueError("A bucket bound cannot be NaN");
    // Equal bounds fail as well: for {1, 1}, 1 < 1 is false.
    if (i > 0 && !(buckets[i - 1] < buckets[i])) {
      throw ValueError(fmt::format("Bucket bounds must strictly increase: {} then {}",
                                   buckets[i - 1], buckets[i]));
    }
  }
}

// Returns a copy, so a later SetDurationBuckets() does not alter buckets a caller already holds.
// The first success is cached, and the environment is not read again.
std::vector<double> DurationBuckets() {
  State& state = GetState();
  std::lock_guard lock(state.mu);
  if (state.duration_buckets) return *state.duration_buckets;
  std::vector<double> buckets = kDefaultDurationBuckets;
  if (std::optional<std::string> text = GetEnv("TESSARO_METRICS_BUCKETS")) {
    std::optional<std::vector<double>> parsed = ParseBuckets(*text);
    // A throw from this block leaves duration_buckets unset, so the next call reads the variable
    // again.
    try {
      if (!parsed) throw ValueError("not a comma-separated list of numbers");
      CheckBuckets(*parsed);
    } catch (const std::exception& e) {
      // A process that cannot be configured as asked should not serve with
      // other buckets unnoticed.
      throw ValueError(fmt::format("TESSARO_METRICS_BUCKETS={}: {}", *text, e.what()));
    }
    buckets = std::move(*parsed);
  }
  state.duration_buckets = buckets;
  return buckets;
}

// Checks before storing, so a rejected list leaves the previous one in place. Called before the
// first DurationBuckets(), it keeps TESSARO_METRICS_BUCKETS from being read at all.
void SetDurationBuckets(std::vector<double> buckets) {
  CheckBuckets(buckets);
  State& state = GetState();
  std::lock_guard lock(state.mu);
  state.duration_buckets = std::move(buckets);
}

// Relaxed order is enough for a flag that publishes no other data. Neither Register() nor Scrape()
// looks at it, so switching it off does not by itself stop either.
bool Enabled() { return GetState().enabled.load(std::memory_order_relaxed); }
void SetEnabled(bool on) { GetState().enabled.store(on, std::memory_order_relaxed); }

// Register() enters the registry while holding State's mutex; here Collect() has returned before
// BuildInfo() takes that mutex, so the two paths cannot deadlock.
std::string Scrape() {
  std::vector<prometheus::MetricFamily> families = DefaultRegistry().Collect();
  families.push_back(BuildInfo());
  for (prometheus::MetricFamily& family : internal::CollectProcessMetrics()) {
    families.push_back(std::move(family));
  }
  return prometheus::TextSerializer().Serialize(families);
}

// The view points at a string literal, so it stays valid for the whole run.
std::string_view Version() { return TESSARO_VERSION; }

void internal::SetFront(const std::string& front) {
  State& state = GetState();
  std::lock_guard lock(state.mu);
  state.front = front;
}

}  // namespace tessaro_protocol::metrics

// Prometheus metrics of the process: one registry that the runner, its video
// tasks and model code all add to, served in the Prometheus text format at
// GET /metrics by the health probe server.
//
// The library's own metrics start with "tessaro_runner_", use base units
// (seconds, bytes) and create every label combination they know at 0, so
// that a series exists before its first event. Model code adds its own:
//
//   auto& served = tessaro_protocol::metrics::RegisterCounter(
//       "my_model_tokens_total", "Tokens the model produced.");
//   prometheus::Counter& tokens = served.Add({{"kind", "output"}});
//   ...
//   tokens.Increment(n);  // lock-free, from any thread
//
// Registration checks the name at once: an invalid name, or a name already
// registered as another type, throws ValueError there rather than breaking a
// scrape later. Registering a name again with the same type returns the
// family already registered.
//
// Thread-safety: every function here may be called from any thread at any
// time. Counters and gauges are atomics; a histogram's observation holds
// its own lock only for the update, so a scrape never holds a worker up for
// longer than that.
#ifndef TESSARO_PROTOCOL_COMMON_METRICS_H_
#define TESSARO_PROTOCOL_COMMON_METRICS_H_

#include <string>
#include <string_view>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace tessaro_protocol::metrics {

// The Content-Type of Scrape()'s text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The process's registry; never destroyed.
prometheus::Registry& DefaultRegistry();

// Adds a family of the given type to DefaultRegistry(), or returns the one
// of that name and type already there. Throws ValueError for a name that is
// not a valid metric name ([a-zA-Z_:][a-zA-Z0-9_:]*, not starting with
// "__"), for a name registered as another type, for a name Scrape() serves
// itself (the process metrics, tessaro_runner_build_info), and for an empty
// help text.
prometheus::Family<prometheus::Counter>& RegisterCounter(const std::string& name,
                                                         const std::string& help);
prometheus::Family<prometheus::Gauge>& RegisterGauge(const std::string& name,
                                                     const std::string& help);
prometheus::Family<prometheus::Histogram>& RegisterHistogram(const std::string& name,
                                                             const std::string& help);

// Throws ValueError unless every label name is valid ([a-zA-Z_][a-zA-Z0-9_]*,
// not starting with "__") and bucket bounds, when given, strictly increase.
// prometheus-cpp checks the same when a child is added, with terser errors;
// the wrappers of other languages call these first.
void CheckLabelNames(const std::vector<std::string>& names);
void CheckBuckets(const std::vector<double>& buckets);

// The upper bounds (seconds) of the library's duration histograms. The
// default covers 1 ms to 5 min; TESSARO_METRICS_BUCKETS ("0.01,0.1,1,10")
// or SetDurationBuckets() replace it. The library's histograms take the
// value in force when they are first created, which is when the first
// runner is made: set it before that.
std::vector<double> DurationBuckets();
// Throws ValueError for an empty or not strictly increasing list.
void SetDurationBuckets(std::vector<double> buckets);

// Whether the library records its own metrics (model code's are always
// recorded). On unless TESSARO_METRICS is "false", "0", "no" or "off";
// switching it off leaves the last values in place.
bool Enabled();
void SetEnabled(bool on);

// The whole registry, the process metrics (process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds) and
// tessaro_runner_build_info, in the Prometheus text format.
std::string Scrape();

// The library's version, as build_info shows it.
std::string_view Version();

}  // namespace tessaro_protocol::metrics

#endif  // TESSARO_PROTOCOL_COMMON_METRICS_H_

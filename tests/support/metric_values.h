// Reading the process's metrics in tests. The registry is process-wide and
// tests of one binary share it, so tests compare values before and after.
#ifndef TESSARO_TESTS_SUPPORT_METRIC_VALUES_H_
#define TESSARO_TESTS_SUPPORT_METRIC_VALUES_H_

#include <string>

#include <prometheus/labels.h>

#include "tessaro_protocol/common/metrics.h"

namespace tessaro_protocol::testing {

// The value of the series `name` with exactly `labels` in the default
// registry: a counter's or gauge's value; for a histogram, `name` may end in
// "_count" or "_sum". 0 when there is no such series.
inline double MetricValue(const std::string& name, const prometheus::Labels& labels = {}) {
  for (const prometheus::MetricFamily& family : metrics::DefaultRegistry().Collect()) {
    const bool histogram = family.type == prometheus::MetricType::Histogram;
    const bool count = histogram && name == family.name + "_count";
    const bool sum = histogram && name == family.name + "_sum";
    if (family.name != name && !count && !sum) continue;
    for (const prometheus::ClientMetric& metric : family.metric) {
      prometheus::Labels found;
      for (const auto& label : metric.label) found[label.name] = label.value;
      if (found != labels) continue;
      switch (family.type) {
        case prometheus::MetricType::Counter:
          return metric.counter.value;
        case prometheus::MetricType::Gauge:
          return metric.gauge.value;
        case prometheus::MetricType::Histogram:
          if (count) return static_cast<double>(metric.histogram.sample_count);
          if (sum) return metric.histogram.sample_sum;
          return 0;
        default:
          return 0;
      }
    }
  }
  return 0;
}

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_SUPPORT_METRIC_VALUES_H_

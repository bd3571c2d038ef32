// The standard process metrics every Prometheus client exports, read from
// /proc at scrape time.
#ifndef TESSARO_PROTOCOL_INTERNAL_COMMON_PROCESS_METRICS_H_
#define TESSARO_PROTOCOL_INTERNAL_COMMON_PROCESS_METRICS_H_

#include <vector>

#include <prometheus/metric_family.h>

namespace tessaro_protocol::metrics::internal {

// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds; a value that cannot be read is left out
// rather than reported as 0. Safe from any thread.
std::vector<prometheus::MetricFamily> CollectProcessMetrics();

}  // namespace tessaro_protocol::metrics::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_COMMON_PROCESS_METRICS_H_

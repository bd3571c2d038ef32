// The local API's own Prometheus metrics (tessaro_local_api_*): the backlog
// an autoscaler scales on, the items and runners it serves now, how items
// end and how long they wait for a runner. The server serves them, with the
// rest of the process's registry, at GET /metrics when given a metrics port.
//
// The families live in metrics::DefaultRegistry() and are created once per
// process, every label combination at 0. Several Hubs of one process (as in
// tests) share them: each adds its own part to a gauge through a GaugeShare,
// so that the parts add up and a Hub that goes takes its part with it.
//
// Thread-safety: HubMetrics::Get() and its members may be used from any
// thread; each update is one atomic operation (a histogram observation
// takes the histogram's own short lock). A GaugeShare is thread-compatible:
// its Hub uses it under the Hub's mutex.
#ifndef TESSARO_TOOLS_LOCAL_API_HUB_METRICS_H_
#define TESSARO_TOOLS_LOCAL_API_HUB_METRICS_H_

#include <cstdint>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include "tessaro_local/local_api.pb.h"

namespace tessaro_local {

class HubMetrics {
 public:
  // Registers the families on first use; never destroyed.
  static HubMetrics& Get();

  HubMetrics(const HubMetrics&) = delete;
  HubMetrics& operator=(const HubMetrics&) = delete;

  // Items waiting for a runner.
  prometheus::Gauge& items_queued() { return items_queued_; }
  // Items handed to a runner and not over.
  prometheus::Gauge& items_running() { return items_running_; }
  // Runners (runner and replica id) with a work or control call open.
  prometheus::Gauge& runners_connected() { return runners_connected_; }
  // Items that reached `state`, which must be final (SUCCEEDED, FAILED or
  // CANCELLED).
  prometheus::Counter& items_finished(ItemState state);
  // Seconds from an item's submission, or its return to the queue, to a
  // runner taking it.
  prometheus::Histogram& pickup_latency() { return pickup_latency_; }

 private:
  HubMetrics();

  prometheus::Gauge& items_queued_;
  prometheus::Gauge& items_running_;
  prometheus::Gauge& runners_connected_;
  prometheus::Family<prometheus::Counter>& items_total_;
  prometheus::Counter& succeeded_;
  prometheus::Counter& failed_;
  prometheus::Counter& cancelled_;
  prometheus::Histogram& pickup_latency_;
};

// One owner's part of a process-wide gauge. The gauge moves by the change of
// the part (Increment/Decrement, never Set), so parts of several owners add
// up. While metrics::Enabled() is false the part is still followed but the
// gauge is left alone; the next change once it is on brings the gauge up to
// date.
class GaugeShare {
 public:
  explicit GaugeShare(prometheus::Gauge& gauge) : gauge_(gauge) {}
  // Takes the part out of the gauge, whether recording is on or not: the
  // owner is gone.
  ~GaugeShare();

  GaugeShare(const GaugeShare&) = delete;
  GaugeShare& operator=(const GaugeShare&) = delete;

  void Set(int64_t value);
  void Add(int64_t delta) { Set(value_ + delta); }
  int64_t value() const { return value_; }

 private:
  prometheus::Gauge& gauge_;
  int64_t value_ = 0;      // the part now
  int64_t published_ = 0;  // what of it the gauge holds
};

}  // namespace tessaro_local

#endif  // TESSARO_TOOLS_LOCAL_API_HUB_METRICS_H_

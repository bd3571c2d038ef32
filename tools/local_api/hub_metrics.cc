/*
 * Registers the local API's metrics once per process and keeps gauges correct when several owners
 * add to the same one. The shared HubMetrics object holds the gauges, the pickup histogram and one
 * counter per final item state. A GaugeShare publishes only the change in its own part of a gauge
 * and takes that part back when destroyed.
 */
#include "hub_metrics.h"

#include <stdexcept>

#include "tessaro_protocol/common/metrics.h"

namespace tessaro_local {
namespace metrics = tessaro_protocol::metrics;

// The static is initialized once even if threads race to the first call, so the metrics are not
// registered twice.
HubMetrics& HubMetrics::Get() {
  static HubMetrics* shared = new HubMetrics();  // used until the process ends
  return *shared;
}

HubMetrics::HubMetrics()
    : items_queued_(metrics::RegisterGauge("tessaro_local_api_items_queued",
                                           "Items waiting for a runner to take them: the backlog.")
                        .Add({})),
      items_running_(metrics::RegisterGauge(
                         "tessaro_local_api_items_running",
                         "Items a runner holds now; a video task's item until its task ends.")
                         .Add({})),
      // A runner is what the local API lists as one: a runner id with a
      // replica id. Its work calls and its control call count once.
      runners_connected_(
          metrics::RegisterGauge("tessaro_local_api_runners_connected",
                                 "Runners (distinct runner and replica ids) with at least one work "
                                 "or control call open, from its stream start to its end.")
              .Add({})),
      items_total_(metrics::RegisterCounter(
          "tessaro_local_api_items_total",
          "Items that reached a final state, by state (succeeded, failed, cancelled), including "
          "items an earlier server left running and this one failed at its start.")),
      succeeded_(items_total_.Add({{"state", "succeeded"}})),
      failed_(items_total_.Add({{"state", "failed"}})),
      cancelled_(items_total_.Add({{"state", "cancelled"}})),
      pickup_latency_(metrics::RegisterHistogram(
                          "tessaro_local_api_pickup_latency_seconds",
                          "Time from an item's submission, or its return to the queue (a runner "
                          "that went away, a restart), to a runner taking it.")
                          .Add({}, metrics::DurationBuckets())) {}

// Callers must pass a final state; QUEUED or RUNNING throws.
prometheus::Counter& HubMetrics::items_finished(ItemState state) {
  switch (state) {
    case SUCCEEDED:
      return succeeded_;
    case FAILED:
      return failed_;
    case CANCELLED:
      return cancelled_;
    default:
      throw std::invalid_argument("not a final item state: " + ItemState_Name(state));
  }
}

// Takes back what was published, not value_, which may differ if metrics were off at the last Set.
GaugeShare::~GaugeShare() { gauge_.Decrement(static_cast<double>(published_)); }

void GaugeShare::Set(int64_t value) {
  value_ = value;
  // While metrics are off, published_ stays behind, and the next Set with them on makes up the
  // whole difference. After 3, setting 5 adds 2, and then setting 1 subtracts 4.
  if (value_ == published_ || !metrics::Enabled()) return;
  if (value_ > published_) {
    gauge_.Increment(static_cast<double>(value_ - published_));
  } else {
    gauge_.Decrement(static_cast<double>(published_ - value_));
  }
  published_ = value_;
}

}  // namespace tessaro_local

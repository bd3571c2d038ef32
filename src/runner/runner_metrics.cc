/*
 * Registers the runner's Prometheus series once and keeps pointers to them in arrays indexed by
 * enum values, so that recording an event is an array access, not a label lookup.
 * RunnerMetrics::Get builds them all on first use, and CountRpcError goes through it only while
 * metrics are enabled. ItemsInFlight is independent of Prometheus: a locked count per item id that
 * tells whether an item is being served.
 */
#include "runner/runner_metrics.h"

#include <utility>
#include <vector>

#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol::internal {
namespace {

// Each name sits at the numeric value of its enumerator, because the constructor uses one index
// for both name and series. Reordering an enum without its table would mislabel the series, and a
// missing name would be a null pointer.
constexpr std::array<const char*, kItemMethods> kMethodNames = {"predict", "generate", "stream"};
constexpr std::array<const char*, kItemOutcomes> kOutcomeNames = {"ok", "error", "cancelled"};
constexpr std::array<const char*, kPollResults> kPollResultNames = {"item", "empty", "error"};
constexpr std::array<const char*, kCancelPhases> kPhaseNames = {"before_start", "while_running"};
constexpr std::array<const char*, kConnectionKinds> kConnectionNames = {"work", "control"};

// An empty label set gives the family a single series. The family owns it, so the pointer is not
// to be deleted.
prometheus::Gauge* Gauge(const std::string& name, const std::string& help) {
  return &metrics::RegisterGauge(name, help).Add({});
}

prometheus::Counter* Counter(const std::string& name, const std::string& help) {
  return &metrics::RegisterCounter(name, help).Add({});
}

}  // namespace

ItemMethod MethodOf(tessaro_grpc::RunnerMethodType type) {
  switch (type) {
    case tessaro_grpc::UNARY_STREAMING:
      return ItemMethod::kGenerate;
    case tessaro_grpc::STREAMING_STREAMING:
      return ItemMethod::kStream;
    // Anything but the two types above counts as predict, including a value that this build does
    // not know, so the result is always a valid array index.
    default:
      return ItemMethod::kPredict;
  }
}

RunnerMetrics& RunnerMetrics::Get() {
  // Initialization of a function-local static is thread-safe, so concurrent first calls build one
  // object. No destructor runs at exit, so late threads can still count.
  static RunnerMetrics* metrics = new RunnerMetrics();  // used until the process ends
  return *metrics;
}

RunnerMetrics::RunnerMetrics() {
  const std::vector<double> buckets = metrics::DurationBuckets();
  workers = Gauge("tessaro_runner_workers", "Worker threads polling for or serving work now.");
  workers_limit =
      Gauge("tessaro_runner_workers_limit", "Worker threads the runners of this process run.");
  items_in_flight = Gauge("tessaro_runner_items_in_flight", "Items the workers are serving now.");

  auto& poll_family = metrics::RegisterCounter(
      "tessaro_runner_polls_total",
      "Work calls that ended their wait for an item, by result: an item, an empty end, or an "
      "error.");
  // Creating the series up front makes them show as 0 before their first event, which lets a rate
  // be computed from the first increment on.
  for (int r = 0; r < kPollResults; ++r)
    polls[r] = &poll_family.Add({{"result", kPollResultNames[r]}});
  poll_duration = &metrics::RegisterHistogram("tessaro_runner_poll_duration_seconds",
                                              "Time a work call waited for its item.")
                       .Add({}, buckets);

  auto& items_family = metrics::RegisterCounter(
      "tessaro_runner_items_total",
      "Items served, by method and outcome (error: the model failed or posted a failure "
      "status; cancelled: the item was cancelled while it ran).");
  auto& duration_family = metrics::RegisterHistogram(
      "tessaro_runner_item_duration_seconds",
      "Time from an item's arrival to its last output, by method and outcome.");
  auto& first_output_family = metrics::RegisterHistogram(
      "tessaro_runner_item_first_output_seconds",
      "Time from a generate or stream item's arrival to its first output.");
  // Three methods times three outcomes make nine counters and nine histograms; items[m][o] and
  // item_duration[m][o] carry the same labels, so the two can be joined in a query.
  for (int m = 0; m < kItemMethods; ++m) {
    for (int o = 0; o < kItemOutcomes; ++o) {
      const prometheus::Labels labels = {{"method", kMethodNames[m]},
                                         {"outcome", kOutcomeNames[o]}};
      items[m][o] = &items_family.Add(labels);
      item_duration[m][o] = &duration_family.Add(labels, buckets);
    }
    // Predict keeps its slot, so that the array can be indexed by any method, but the slot is null
    // and must be tested before use.
    first_output[m] = m == static_cast<int>(ItemMethod::kPredict)
                          ? nullptr
                          : &first_output_family.Add({{"method", kMethodNames[m]}}, buckets);
  }

  auto& cancel_family = metrics::RegisterCounter(
      "tessaro_runner_cancellations_total",
      "Cancellations of items, by whether the item had started on this runner.");
  for (int p = 0; p < kCancelPhases; ++p) {
    cancellations[p] = &cancel_family.Add({{"phase", kPhaseNames[p]}});
  }
  cancellation_latency =
      &metrics::RegisterHistogram(
           "tessaro_runner_cancellation_latency_seconds",
           "Time from a cancellation's notice to the call of the model's abort callback.")
           .Add({}, buckets);

  auto& connected_family = metrics::RegisterGauge(
      "tessaro_runner_stream_connected",
      "Open streams to the API: work calls of the workers, and the control connection.");
  auto& reconnect_family = metrics::RegisterCounter(
      "tessaro_runner_reconnects_total", "Reconnections to the API after a failed stream.");
  auto& error_family = metrics::RegisterCounter("tessaro_runner_rpc_errors_total",
                                                "Streams to the API that failed, by gRPC status.");
  for (int c = 0; c < kConnectionKinds; ++c) {
    stream_connected[c] = &connected_family.Add({{"connection", kConnectionNames[c]}});
    reconnects[c] = &reconnect_family.Add({{"connection", kConnectionNames[c]}});
    // The numeric gRPC code is the array index, and CountRpcError relies on that. The loop starts
    // at 0, so OK has a series too.
    for (int code = 0; code < kGrpcCodes; ++code) {
      rpc_errors[c][code] =
          &error_family.Add({{"connection", kConnectionNames[c]},
                             {"code", GrpcCodeName(static_cast<grpc::StatusCode>(code))}});
    }
  }
  received_bytes = Counter("tessaro_runner_received_bytes_total",
                           "Bytes of the API's messages received on work and control calls.");
  sent_bytes = Counter("tessaro_runner_sent_bytes_total",
                       "Bytes of the runner's messages sent on work and control calls.");
  outputs_truncated = Counter("tessaro_runner_outputs_truncated_total",
                              "Outputs cut down to the API's size limit.");
  outputs_replaced = Counter("tessaro_runner_outputs_replaced_total",
                             "Outputs too large to cut down, replaced by an error output.");
}

void CountRpcError(ConnectionKind connection, grpc::StatusCode code) {
  // Tested before Get(), so that a process with metrics off does not register the series from
  // here.
  if (!metrics::Enabled()) return;
  int index = static_cast<int>(code);
  // A code outside the table is counted as UNKNOWN instead of indexing out of bounds: -1 becomes
  // 2.
  if (index < 0 || index >= kGrpcCodes) index = static_cast<int>(grpc::StatusCode::UNKNOWN);
  RunnerMetrics::Get().rpc_errors[static_cast<int>(connection)][index]->Increment();
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  // The steady clock never goes back, so a change of the system time cannot yield a negative
  // duration. 1500 ms come out as 1.5.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

ItemsInFlight& ItemsInFlight::Get() {
  static ItemsInFlight* items = new ItemsInFlight();  // aborts may run at exit
  return *items;
}

void ItemsInFlight::Add(const std::string& item_id) {
  std::lock_guard lock(mu_);
  // A new id starts from 0. The same id may be added more than once, and each Add needs its own
  // Remove.
  ++counts_[item_id];
}

void ItemsInFlight::Remove(const std::string& item_id) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(item_id);
  // After two Adds, the first Remove leaves 1 and the item still counts as in flight; the second
  // erases the entry, which keeps the map from growing with finished items. An unknown id is
  // ignored.
  if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

bool ItemsInFlight::Contains(const std::string& item_id) {
  std::lock_guard lock(mu_);
  // Presence alone is enough because Remove leaves no zero counts behind. The answer may be out of
  // date once the lock is released.
  return counts_.count(item_id) > 0;
}

}  // namespace tessaro_protocol::internal

// The runner's own Prometheus metrics: what its workers poll, serve, post
// and cancel, and how its connections fare. Created once per process, with
// every label combination at 0; several runners of one process add up.
//
// Thread-safety: Get() and every member may be used from any thread. The
// members are prometheus-cpp children, each updated with one atomic
// operation (a histogram observation takes its own short lock). The helpers
// below do nothing while metrics::Enabled() is false; gauges that go up and
// down in pairs are kept up always, so that they cannot drift.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_RUNNER_METRICS_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_RUNNER_METRICS_H_

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include <grpcpp/support/status.h>

#include "tessaro_grpc/resources.pb.h"
#include "tessaro_protocol/common/metrics.h"

namespace tessaro_protocol::internal {

enum class ItemMethod { kPredict, kGenerate, kStream };
enum class ItemOutcome { kOk, kError, kCancelled };
enum class PollResult { kItem, kEmpty, kError };
enum class CancelPhase { kBeforeStart, kWhileRunning };
enum class ConnectionKind { kWork, kControl };

inline constexpr int kItemMethods = 3;
inline constexpr int kItemOutcomes = 3;
inline constexpr int kPollResults = 3;
inline constexpr int kCancelPhases = 2;
inline constexpr int kConnectionKinds = 2;
// grpc::StatusCode runs from OK (0) to UNAUTHENTICATED (16).
inline constexpr int kGrpcCodes = 17;

// The method of an item's method type; kPredict for an unknown type, which
// dispatch refuses anyway.
ItemMethod MethodOf(tessaro_grpc::RunnerMethodType type);

struct RunnerMetrics {
  // The process's metrics, created (and registered) on first use.
  static RunnerMetrics& Get();

  prometheus::Gauge* workers;
  prometheus::Gauge* workers_limit;
  prometheus::Gauge* items_in_flight;
  std::array<prometheus::Counter*, kPollResults> polls;
  prometheus::Histogram* poll_duration;
  std::array<std::array<prometheus::Counter*, kItemOutcomes>, kItemMethods> items;
  std::array<std::array<prometheus::Histogram*, kItemOutcomes>, kItemMethods> item_duration;
  // Generate and stream only; the predict entry is null.
  std::array<prometheus::Histogram*, kItemMethods> first_output;
  std::array<prometheus::Counter*, kCancelPhases> cancellations;
  prometheus::Histogram* cancellation_latency;
  std::array<prometheus::Gauge*, kConnectionKinds> stream_connected;
  std::array<prometheus::Counter*, kConnectionKinds> reconnects;
  std::array<std::array<prometheus::Counter*, kGrpcCodes>, kConnectionKinds> rpc_errors;
  prometheus::Counter* received_bytes;
  prometheus::Counter* sent_bytes;
  prometheus::Counter* outputs_truncated;
  prometheus::Counter* outputs_replaced;

 private:
  RunnerMetrics();
};

// Recording, each a no-op while metrics are off.
inline void CountMetric(prometheus::Counter* counter, double amount = 1) {
  if (metrics::Enabled()) counter->Increment(amount);
}
inline void ObserveMetric(prometheus::Histogram* histogram, double value) {
  if (metrics::Enabled()) histogram->Observe(value);
}
void CountRpcError(ConnectionKind connection, grpc::StatusCode code);

// Adds `amount` to a gauge now and takes it off again when destroyed. Kept
// up even while metrics are off: an atomic add is cheap, and a gauge
// switched off midway must not drift.
class ScopedGaugeAdd {
 public:
  ScopedGaugeAdd(prometheus::Gauge* gauge, double amount) : gauge_(gauge), amount_(amount) {
    gauge_->Increment(amount_);
  }
  ~ScopedGaugeAdd() { gauge_->Decrement(amount_); }
  ScopedGaugeAdd(const ScopedGaugeAdd&) = delete;
  ScopedGaugeAdd& operator=(const ScopedGaugeAdd&) = delete;

 private:
  prometheus::Gauge* const gauge_;
  const double amount_;
};

// Seconds since `start` on the steady clock: metrics measure real time,
// whatever clock the runner's pauses use.
double SecondsSince(std::chrono::steady_clock::time_point start);

// The item ids being served by this process's workers, so that a
// cancellation can tell whether its item had started. Guarded by its own
// mutex, held for one lookup or update.
class ItemsInFlight {
 public:
  static ItemsInFlight& Get();
  void Add(const std::string& item_id);
  void Remove(const std::string& item_id);
  bool Contains(const std::string& item_id);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, int> counts_;  // guarded by mu_
};

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_RUNNER_METRICS_H_

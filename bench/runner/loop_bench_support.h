// What the runner benchmarks share: a loopback API that hands out unary
// items as fast as they are taken, and a runner whose model does nothing.
#ifndef TESSARO_BENCH_RUNNER_LOOP_BENCH_SUPPORT_H_
#define TESSARO_BENCH_RUNNER_LOOP_BENCH_SUPPORT_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/server.h>

#include "tessaro_grpc/service.grpc.pb.h"
#include "tessaro_protocol/runner/base_runner.h"

namespace tessaro_protocol::bench {

using Clock = std::chrono::steady_clock;
using tessaro_grpc::MultiRunnerItemResponse;
using tessaro_grpc::PostRunnerItemOutputsRequest;

// Hands every call one unary item (or, when idle, no work at all) and
// records how long the runner took to answer it.
// Thread-safety: gRPC calls the handler from its own threads; the counters
// are atomics and the latencies are guarded by mu_.
class BenchService final : public tessaro_grpc::TessaroApi::Service {
 public:
  grpc::Status ProcessRunnerItems(
      grpc::ServerContext* /*context*/,
      grpc::ServerReaderWriter<MultiRunnerItemResponse, PostRunnerItemOutputsRequest>* stream)
      override {
    PostRunnerItemOutputsRequest request;
    if (!stream->Read(&request)) return grpc::Status::OK;
    if (idle_) {
      while (stream->Read(&request)) {
      }
      return grpc::Status::OK;
    }
    MultiRunnerItemResponse response;
    response.mutable_status()->set_code(tessaro_grpc::SUCCESS);
    auto* item = response.add_runner_items();
    // Ids are unique, as the API's are: the runner remembers aborted ids.
    item->set_id("bench-item-" + std::to_string(next_id_++));
    item->mutable_processing_info()->set_runner_method_type(tessaro_grpc::UNARY_UNARY);
    item->mutable_post_model_outputs_request()
        ->add_inputs()
        ->mutable_data()
        ->mutable_text()
        ->set_raw("hello");
    const auto sent = Clock::now();
    stream->Write(response);
    if (!stream->Read(&request)) return grpc::Status::OK;
    const auto answered = Clock::now();
    while (stream->Read(&request)) {
    }
    {
      std::lock_guard lock(mu_);
      latencies_us_.push_back(std::chrono::duration<double, std::micro>(answered - sent).count());
    }
    ++items_;
    return grpc::Status::OK;
  }

  void Reset() {
    std::lock_guard lock(mu_);
    latencies_us_.clear();
    items_ = 0;
  }
  long items() const { return items_; }
  std::vector<double> latencies() {
    std::lock_guard lock(mu_);
    return latencies_us_;
  }
  void set_idle(bool idle) { idle_ = idle; }

 private:
  std::atomic<long> items_{0};
  std::atomic<long> next_id_{0};
  std::atomic<bool> idle_{false};
  std::mutex mu_;
  std::vector<double> latencies_us_;
};

class NoopRunner : public tessaro_protocol::BaseRunner {
 public:
  using BaseRunner::BaseRunner;
  tessaro_protocol::RunnerItemOutput get_runner_item_output_for_status(
      const tessaro_grpc::Status& status) override {
    tessaro_protocol::RunnerItemOutput out;
    *out.mutable_multi_output_response()->mutable_status() = status;
    return out;
  }
  tessaro_protocol::RunnerItemOutput runner_item_predict(
      const tessaro_protocol::RunnerItem&) override {
    tessaro_protocol::RunnerItemOutput out;
    out.mutable_multi_output_response()->mutable_status()->set_code(tessaro_grpc::SUCCESS);
    out.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->set_raw(
        "ok");
    return out;
  }
  tessaro_protocol::Generator<tessaro_protocol::RunnerItemOutput> runner_item_generate(
      const tessaro_protocol::RunnerItem& item) override {
    co_yield runner_item_predict(item);
  }
  tessaro_protocol::Generator<tessaro_protocol::RunnerItemOutput> runner_item_stream(
      tessaro_protocol::Generator<tessaro_protocol::RunnerItem>) override {
    co_return;
  }
};

inline tessaro_protocol::RunnerOptions Options(const std::string& address, int workers) {
  tessaro_protocol::RunnerOptions options;
  options.runner_id = "bench";
  options.nodepool_id = "pool";
  options.compute_cluster_id = "cluster";
  options.user_id = "bench-user";
  options.base_url = address;
  options.pat = "bench-pat";
  options.num_parallel_polls = workers;
  return options;
}

// The 50th and 99th percentile of `values`, sorted in place; 0 when empty.
inline std::pair<double, double> Percentiles(std::vector<double>& values) {
  std::sort(values.begin(), values.end());
  auto pct = [&](double p) {
    return values.empty() ? 0.0 : values[static_cast<size_t>(p * (values.size() - 1))];
  };
  return {pct(0.50), pct(0.99)};
}

}  // namespace tessaro_protocol::bench

#endif  // TESSARO_BENCH_RUNNER_LOOP_BENCH_SUPPORT_H_

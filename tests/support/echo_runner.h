// A minimal runner for tests of the runner core, which echoes its inputs,
// the options of a runner under test, and the draining of aborts.
#ifndef TESSARO_TESTS_SUPPORT_ECHO_RUNNER_H_
#define TESSARO_TESTS_SUPPORT_ECHO_RUNNER_H_

#include <memory>
#include <utility>

#include "runner/abort.h"
#include "runner/runner_state.h"
#include "tessaro_protocol/runner/base_runner.h"

namespace tessaro_protocol::testing {

using tessaro_protocol::BaseRunner;
using tessaro_protocol::Generator;
using tessaro_protocol::RunnerItem;
using tessaro_protocol::RunnerItemOutput;
using tessaro_protocol::RunnerOptions;
using tessaro_protocol::internal::RunnerTestHooks;

// Threads: the runner's workers call the model; it keeps no state of its
// own, so nothing needs guarding.
class EchoRunner : public BaseRunner {
 public:
  explicit EchoRunner(RunnerOptions options, RunnerTestHooks hooks = {})
      : BaseRunner(internal::WithRunnerTestHooks(std::move(options), std::move(hooks))) {}

  RunnerItemOutput get_runner_item_output_for_status(const tessaro_grpc::Status& status) override {
    RunnerItemOutput out;
    *out.mutable_multi_output_response()->mutable_status() = status;
    return out;
  }
  RunnerItemOutput runner_item_predict(const RunnerItem& request) override {
    RunnerItemOutput out;
    auto* response = out.mutable_multi_output_response();
    response->mutable_status()->set_code(tessaro_grpc::SUCCESS);
    for (const auto& input : request.post_model_outputs_request().inputs()) {
      *response->add_outputs()->mutable_data() = input.data();
    }
    return out;
  }
  Generator<RunnerItemOutput> runner_item_generate(const RunnerItem& request) override {
    co_yield runner_item_predict(request);
  }
  Generator<RunnerItemOutput> runner_item_stream(Generator<RunnerItem> requests) override {
    while (auto item = requests.next()) co_yield runner_item_predict(*item);
  }
};

// Options of a runner that never reaches a real API: plain base URL on a
// port nothing listens on (channels connect lazily).
inline RunnerOptions TestRunnerOptions() {
  RunnerOptions options;
  options.runner_id = "runner-1";
  options.nodepool_id = "pool-1";
  options.compute_cluster_id = "cluster-1";
  options.user_id = "user-1";
  options.base_url = "127.0.0.1:1";
  options.pat = "test-pat-value";
  return options;
}

// Waits until every abort handed to the abort pool so far has run, so that
// no abort callback outlives the test that registered it.
inline void DrainAborts() {
  std::shared_ptr<tessaro_protocol::ThreadPool> pool = tessaro_protocol::internal::AbortExecutor();
  tessaro_protocol::shutdown_abort_executor();
  pool->Shutdown(/*wait=*/true);
}

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_SUPPORT_ECHO_RUNNER_H_

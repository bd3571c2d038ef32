// What the end-to-end tests of the long-poll loop share: a model each test
// scripts, a fake API that runs a queued script per call, and the fixture
// that starts and stops a runner against it.
#ifndef TESSARO_TESTS_RUNNER_LOOP_TEST_FIXTURE_H_
#define TESSARO_TESTS_RUNNER_LOOP_TEST_FIXTURE_H_

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runner/abort.h"
#include "runner/settings.h"
#include "support/echo_runner.h"
#include "support/fake_api.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"
#include "support/work_items.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol::internal {

using tessaro_grpc::MultiRunnerItemResponse;
using tessaro_grpc::PostRunnerItemOutputsRequest;
using tessaro_protocol::Metadata;
using tessaro_protocol::testing::EchoRunner;
using tessaro_protocol::testing::FakeApi;
using tessaro_protocol::testing::FakeCall;
using tessaro_protocol::testing::FakeClock;
using tessaro_protocol::testing::ScopedEnv;
using Script = std::function<void(FakeCall&)>;

// A model whose behaviour each test sets.
//
// Threads: workers call the model. The settings are written before start()
// (the flags that change later are atomic); `seen_mu_` guards the ids seen.
class ScriptedRunner : public EchoRunner {
 public:
  using EchoRunner::EchoRunner;
  RunnerItemOutput runner_item_predict(const RunnerItem& request) override {
    {
      std::lock_guard lock(seen_mu_);
      seen_item_ids_.push_back(get_item_id().value_or("<none>"));
    }
    if (!predict_error.empty()) throw RuntimeError(predict_error);
    if (throw_non_exception_once.exchange(false)) throw 42;
    if (throw_value_error_once.exchange(false)) throw ValueError("input refused");
    if (predict_grpc_error) throw GrpcError(*predict_grpc_error, "upstream failed");
    return EchoRunner::runner_item_predict(request);
  }
  Generator<RunnerItemOutput> runner_item_generate(const RunnerItem& /*request*/) override {
    for (int i = 0; i < generate_count; ++i) {
      if (before_output) before_output(i);
      if (i == abort_before_output) TriggerAbort(nullptr, get_item_id().value_or(""));
      RunnerItemOutput out;
      out.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->set_raw(
          "part" + std::to_string(i));
      co_yield std::move(out);
    }
  }
  bool check_admission() override {
    if (refusals_left > 0) {
      --refusals_left;
      return false;
    }
    return true;
  }

  // The ids that reached runner_item_predict, in order. The worker's write
  // and the test's read are ordered through gRPC, which ThreadSanitizer
  // cannot see into, so the list has a lock of its own.
  std::vector<std::string> seen_item_ids() const {
    std::lock_guard lock(seen_mu_);
    return seen_item_ids_;
  }

  std::string predict_error;
  std::atomic<bool> throw_non_exception_once{false};
  std::atomic<bool> throw_value_error_once{false};
  std::optional<grpc::StatusCode> predict_grpc_error;
  int generate_count = 3;
  int abort_before_output = -1;
  std::function<void(int)> before_output;  // called on the worker before output i
  std::atomic<int> refusals_left{0};

 private:
  mutable std::mutex seen_mu_;
  std::vector<std::string> seen_item_ids_;  // guarded by seen_mu_
};

// Runs each new call through the next queued script. A call that finds
// none is a long poll without work: it takes the next script added while
// it is open, or is held until it ends.
//
// Threads: the fake API's handler threads run the scripts; test threads add
// them and wait; `mu_` guards the queue and the counts.
class ScriptedApi {
 public:
  ScriptedApi() {
    api_.set_call_handler([this](std::shared_ptr<FakeCall> call) {
      Script script;
      {
        std::unique_lock lock(mu_);
        // The call's end is not signalled here; look again every few ms.
        while (scripts_.empty() && !call->done()) {
          cv_.wait_for(lock, std::chrono::milliseconds(5));
        }
        if (!scripts_.empty()) {
          script = std::move(scripts_.front());
          scripts_.pop_front();
        }
      }
      if (script) {
        {
          std::lock_guard lock(mu_);
          ++started_;
          cv_.notify_all();
        }
        script(*call);
        std::lock_guard lock(mu_);
        ++finished_;
        cv_.notify_all();
      }
    });
  }
  // Ends every call and joins the handlers while what they use still lives.
  ~ScriptedApi() { api_.Shutdown(); }

  void Add(Script script) {
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(script));
    cv_.notify_all();
  }
  bool WaitForScripts(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return finished_ >= n; });
  }
  bool WaitForStartedScripts(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return started_ >= n; });
  }
  FakeApi& api() { return api_; }

 private:
  FakeApi api_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Script> scripts_;  // guarded by mu_
  int finished_ = 0;            // guarded by mu_
  int started_ = 0;             // guarded by mu_
};

// Runs `runner` until `api` has finished `n` scripts, then stops both.
inline void RunUntilScriptsDone(ScriptedApi& api, ScriptedRunner& runner, int n) {
  std::thread loop([&] { runner.start(); });
  EXPECT_TRUE(api.WaitForScripts(n));
  std::thread stopper([&] { runner.stop(); });
  api.api().Shutdown();
  stopper.join();
  loop.join();
}

// Threads: the test's thread owns the fixture; the runner runs on `loop_`.
class LoopTest : public ::testing::Test {
 protected:
  LoopTest() {
    env_.Unset("TESSARO_MAX_BATCH_SIZE").Unset("MAX_CONN_ERROR_INTERVAL_SEC");
    MutableRunnerSettingsForTesting().control_channel_enable = false;
    ResetAbortStateForTesting();
  }
  ~LoopTest() override {
    StopRunner();
    // No abort may run into the next test.
    tessaro_protocol::testing::DrainAborts();
    ResetAbortStateForTesting();
  }

  RunnerOptions Options(int polls = 1) {
    RunnerOptions options = tessaro_protocol::testing::TestRunnerOptions();
    options.base_url = api_.api().address();
    options.num_parallel_polls = polls;
    return options;
  }
  RunnerTestHooks Hooks() { return {.clock = clock_}; }
  void StartRunner(int polls = 1) {
    runner_ = std::make_unique<ScriptedRunner>(Options(polls), Hooks());
    loop_ = std::thread([this] { runner_->start(); });
  }
  void StopRunner() {
    if (!runner_) return;
    std::thread stopper([this] { runner_->stop(); });
    api_.api().Shutdown();
    stopper.join();
    loop_.join();
    runner_.reset();
  }

  ScopedEnv env_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(1.8e9, /*auto_advance=*/true);
  ScriptedApi api_;
  std::unique_ptr<ScriptedRunner> runner_;
  std::thread loop_;
};

// Reads the stream start, serves `response`, collects what the runner posts
// until it closes its side, then ends the call.
inline Script Serve(MultiRunnerItemResponse response,
                    std::vector<PostRunnerItemOutputsRequest>* posted,
                    Metadata* metadata = nullptr) {
  return [response, posted, metadata](FakeCall& call) {
    if (metadata) *metadata = call.metadata();
    auto start = call.NextRequest();
    ASSERT_TRUE(start);
    call.SendInitialMetadata({{"req_id", "server-req-1"}});
    call.Send(response);
    while (auto request = call.NextRequest()) posted->push_back(*request);
    call.Finish(grpc::Status::OK);
  };
}

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_TESTS_RUNNER_LOOP_TEST_FIXTURE_H_

// End-to-end tests of the long-poll loop against the in-process fake API.
#include <dirent.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "runner/abort.h"
#include "runner/settings.h"
#include "runner/test_runner.h"
#include "support/fake_api.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/ports.h"
#include "support/scoped_env.h"
#include "support/work_items.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol::internal {
namespace {

using tessaro_protocol::Metadata;
using tessaro_protocol::testing::EchoRunner;
using tessaro_protocol::testing::FakeApi;
using tessaro_protocol::testing::FakeCall;
using tessaro_protocol::testing::FakeClock;
using tessaro_protocol::testing::FindMetadata;
using tessaro_protocol::testing::Item;
using tessaro_protocol::testing::LogCapture;
using tessaro_protocol::testing::ScopedEnv;
using tessaro_protocol::testing::UnusedPort;
using tessaro_protocol::testing::Work;
using tessaro_grpc::MultiRunnerItemResponse;
using tessaro_grpc::PostRunnerItemOutputsRequest;
using Script = std::function<void(FakeCall&)>;

// A model whose behaviour each test sets.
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
void RunUntilScriptsDone(ScriptedApi& api, ScriptedRunner& runner, int n) {
  std::thread loop([&] { runner.start(); });
  EXPECT_TRUE(api.WaitForScripts(n));
  std::thread stopper([&] { runner.stop(); });
  api.api().Shutdown();
  stopper.join();
  loop.join();
}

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
Script Serve(MultiRunnerItemResponse response, std::vector<PostRunnerItemOutputsRequest>* posted,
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

TEST_F(LoopTest, UnaryItemIsAnnouncedRunAndPostedInOrder) {
  std::vector<PostRunnerItemOutputsRequest> posted;
  Metadata metadata;
  std::shared_ptr<FakeCall> first_call;
  api_.Add([&](FakeCall& call) {
    metadata = call.metadata();
    auto start = call.NextRequest();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->status().code(), tessaro_grpc::RUNNER_STREAM_START);
    EXPECT_EQ(start->status().description(), "Success");
    EXPECT_EQ(start->runner_id(), "runner-1");
    EXPECT_EQ(start->nodepool_id(), "pool-1");
    EXPECT_EQ(start->compute_cluster_id(), "cluster-1");
    EXPECT_FALSE(start->runner_replica_id().empty());
    EXPECT_EQ(start->user_app_id().user_id(), "user-1");
    call.Send(Work({Item("item-1", tessaro_grpc::UNARY_UNARY, 2)}));
    while (auto request = call.NextRequest()) posted.push_back(*request);
    EXPECT_TRUE(call.WaitForHalfClose());
    call.Finish(grpc::Status::OK);
  });
  StartRunner();
  ASSERT_TRUE(api_.WaitForScripts(1));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].runner_item_id(), "item-1");
  EXPECT_EQ(posted[0].status().code(), tessaro_grpc::SUCCESS);
  EXPECT_TRUE(posted[0].runner_replica_id().empty());
  ASSERT_EQ(posted[0].runner_item_outputs_size(), 1);
  EXPECT_EQ(posted[0].runner_item_outputs(0).multi_output_response().outputs(1).data().text().raw(),
            "input1");
  auto request_id = FindMetadata(metadata, "x-request-id");
  ASSERT_TRUE(request_id);
  EXPECT_EQ(request_id->rfind("runner-", 0), 0u);
  EXPECT_EQ(request_id->substr(request_id->size() - 2), "-p");
  EXPECT_EQ(FindMetadata(metadata, "authorization"), "Key test-pat-value");
  StopRunner();
}

TEST_F(LoopTest, GeneratedOutputsArePostedOneByOne) {
  std::vector<PostRunnerItemOutputsRequest> posted;
  api_.Add(Serve(Work({Item("gen-1", tessaro_grpc::UNARY_STREAMING)}), &posted));
  StartRunner();
  ASSERT_TRUE(api_.WaitForScripts(1));
  ASSERT_EQ(posted.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(posted[i].runner_item_id(), "gen-1");
    EXPECT_EQ(
        posted[i].runner_item_outputs(0).multi_output_response().outputs(0).data().text().raw(),
        "part" + std::to_string(i));
  }
}

// A streamed output must reach the API while the model works on the next
// one, not when the next one is put; the first two follow each other at
// once, so the second is put while the first is still being sent.
TEST_F(LoopTest, EachGeneratedOutputLeavesBeforeTheNextIsProduced) {
  std::promise<void> two_outputs_arrived;
  std::shared_future<void> arrived = two_outputs_arrived.get_future().share();
  std::atomic<bool> seen_in_time{false};
  std::vector<PostRunnerItemOutputsRequest> posted;
  api_.Add([&](FakeCall& call) {
    ASSERT_TRUE(call.NextRequest());
    call.Send(Work({Item("gen-2", tessaro_grpc::UNARY_STREAMING)}));
    while (auto request = call.NextRequest()) {
      posted.push_back(*request);
      if (posted.size() == 2) two_outputs_arrived.set_value();
    }
    call.Finish(grpc::Status::OK);
  });
  runner_ = std::make_unique<ScriptedRunner>(Options(), Hooks());
  runner_->generate_count = 3;
  runner_->before_output = [&](int i) {
    if (i == 2) {
      seen_in_time = arrived.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }
  };
  loop_ = std::thread([this] { runner_->start(); });
  ASSERT_TRUE(api_.WaitForScripts(1));
  EXPECT_TRUE(seen_in_time);
  EXPECT_EQ(posted.size(), 3u);
}

TEST_F(LoopTest, BidirectionalStreamRunsEveryChunkUntilTheClientEnds) {
  std::vector<PostRunnerItemOutputsRequest> posted;
  api_.Add([&](FakeCall& call) {
    ASSERT_TRUE(call.NextRequest());
    call.Send(Work({Item("s-1", tessaro_grpc::STREAMING_STREAMING, 1)}));
    auto first = call.NextRequest();
    ASSERT_TRUE(first);
    posted.push_back(*first);
    call.Send(Work({Item("s-1", tessaro_grpc::STREAMING_STREAMING, 2)}));
    auto second = call.NextRequest();
    ASSERT_TRUE(second);
    posted.push_back(*second);
    call.Send(Work({}, tessaro_grpc::RUNNER_STREAM_END));
    EXPECT_TRUE(call.WaitForHalfClose());
    call.Finish(grpc::Status::OK);
  });
  StartRunner();
  ASSERT_TRUE(api_.WaitForScripts(1));
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].runner_item_outputs(0).multi_output_response().outputs_size(), 2);
}

TEST_F(LoopTest, FailuresArePostedAsErrorOutputs) {
  struct Case {
    std::vector<RunnerItem> items;
    std::string predict_error;
    std::string item_id;
    std::string details_prefix;
  };
  for (const Case& c :
       {Case{{Item("x", tessaro_grpc::UNARY_UNARY), Item("y", tessaro_grpc::UNARY_UNARY)},
             "",
             "",
             "More than one item is not supported currently. Please contact "},
        Case{{Item("bad-1", tessaro_grpc::UNARY_UNARY)},
             "model exploded",
             "bad-1",
             "model exploded"},
        Case{{Item("odd-1", tessaro_grpc::RUNNER_METHOD_TYPE_UNSPECIFIED)},
             "",
             "odd-1",
             "Unsupported runner method type: RUNNER_METHOD_TYPE_UNSPECIFIED"}}) {
    std::vector<PostRunnerItemOutputsRequest> posted;
    ScriptedApi api;
    api.Add(Serve(Work(c.items), &posted));
    RunnerOptions options = Options();
    options.base_url = api.api().address();
    ScriptedRunner runner(options, Hooks());
    runner.predict_error = c.predict_error;
    RunUntilScriptsDone(api, runner, 1);

    ASSERT_EQ(posted.size(), 1u) << c.details_prefix;
    const auto& error = posted[0];
    EXPECT_EQ(error.runner_item_id(), c.item_id);
    EXPECT_EQ(error.status().code(), tessaro_grpc::RUNNER_PROCESSING_FAILED);
    EXPECT_EQ(error.status().description(), "Failed to process with runner");
    EXPECT_EQ(error.status().details().rfind(c.details_prefix, 0), 0u) << error.status().details();
    EXPECT_EQ(error.status().internal_details(), error.status().details());
    ASSERT_GE(error.status().stack_trace_size(), 2);
    EXPECT_EQ(error.status().stack_trace(error.status().stack_trace_size() - 1), "");
    // The model's own rendering of the failure rides along.
    EXPECT_EQ(error.runner_item_outputs(0).multi_output_response().status().code(),
              tessaro_grpc::RUNNER_PROCESSING_FAILED);
  }
}

TEST_F(LoopTest, ServerSignalsEndTheIterationWithoutPosting) {
  LogCapture logs;
  std::vector<std::shared_ptr<std::promise<bool>>> cancelled;
  auto signal_script = [&](MultiRunnerItemResponse response) {
    auto done = std::make_shared<std::promise<bool>>();
    cancelled.push_back(done);
    return [response, done](FakeCall& call) {
      ASSERT_TRUE(call.NextRequest());
      call.Send(response);
      call.WaitForDone();
      done->set_value(call.cancelled_by_client() && call.requests().size() == 1);
    };
  };
  api_.Add(signal_script(Work({}, tessaro_grpc::RUNNER_NEEDS_RETRY)));
  api_.Add(signal_script(Work({})));  // SUCCESS without work
  api_.Add(signal_script(Work({}, tessaro_grpc::CONN_DOES_NOT_EXIST)));
  StartRunner();
  ASSERT_TRUE(api_.WaitForScripts(3));
  // The worker's next iteration begins once its 300-second pause is over.
  ASSERT_TRUE(logs.WaitFor("Loop iteration: 3 for thread"));
  for (auto& done : cancelled) EXPECT_TRUE(done->get_future().get());
  EXPECT_TRUE(logs.Contains("Signalled to retry. Starting a new request..."));
  EXPECT_TRUE(logs.Contains(tessaro_protocol::logging::Level::kError,
                            "No work to do. Waiting then starting a new request..."));
  EXPECT_TRUE(logs.Contains("Runner got a CONN_DOES_NOT_EXIST status"));
  auto sleeps = clock_->sleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), Seconds(300)), sleeps.end());
}

TEST_F(LoopTest, StreamEndAsFirstMessageAndCancelledItemsEndCleanly) {
  LogCapture logs;
  // The callback runs on the abort pool, possibly after the test body has
  // returned, so what it records must not live on this stack.
  struct Aborted {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> ids;
  };
  auto aborted = std::make_shared<Aborted>();
  register_item_abort_callback([aborted](const std::string& id) {
    std::lock_guard lock(aborted->mu);
    aborted->ids.push_back(id);
    aborted->cv.notify_all();
  });
  std::vector<PostRunnerItemOutputsRequest> posted;
  api_.Add([&](FakeCall& call) {
    ASSERT_TRUE(call.NextRequest());
    call.Send(Work({}, tessaro_grpc::RUNNER_STREAM_END));
    while (auto request = call.NextRequest()) posted.push_back(*request);
    call.Finish(grpc::Status::OK);
  });
  api_.Add([&](FakeCall& call) {
    ASSERT_TRUE(call.NextRequest());
    RunnerItem item = Item("gone-1", tessaro_grpc::UNARY_UNARY);
    item.mutable_processing_info()->mutable_status()->set_code(tessaro_grpc::RUNNER_ITEM_CANCELLED);
    call.Send(Work({item}));
    call.Finish(grpc::Status::OK);
  });
  StartRunner();
  ASSERT_TRUE(api_.WaitForScripts(2));
  ASSERT_TRUE(logs.WaitFor("Draining remaining request items after cancellation"));
  EXPECT_TRUE(posted.empty());
  EXPECT_TRUE(IsRecentlyAborted("gone-1"));
  EXPECT_TRUE(runner_->seen_item_ids().empty());
  std::unique_lock lock(aborted->mu);
  EXPECT_TRUE(
      aborted->cv.wait_for(lock, std::chrono::seconds(10), [&] { return !aborted->ids.empty(); }));
  EXPECT_EQ(aborted->ids, std::vector<std::string>{"gone-1"});
}

// Whatever a server does with a call (malformed responses, a response after
// the end, the call closed at any point of the exchange), the runner answers
// with an error output or opens a new call, and serves the next item.
TEST_F(LoopTest, AnyExchangeEndsInAnAnswerOrAReconnect) {
  using tessaro_grpc::STREAMING_STREAMING;
  using tessaro_grpc::UNARY_STREAMING;
  using tessaro_grpc::UNARY_UNARY;
  struct Case {
    std::string name;
    Script exchange;
  };
  auto unknown_code = static_cast<tessaro_grpc::StatusCode>(999999);
  auto unknown_method = static_cast<tessaro_grpc::RunnerMethodType>(42);
  const std::vector<Case> cases = {
      {"closed after the start message",
       [](FakeCall& call) {
         call.NextRequest();
         call.Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
       }},
      {"closed with OK before any response",
       [](FakeCall& call) {
         call.NextRequest();
         call.Finish(grpc::Status::OK);
       }},
      {"closed before the item's output",
       [](FakeCall& call) {
         call.NextRequest();
         call.Send(Work({Item("cut-unary", UNARY_UNARY)}));
         call.Finish(grpc::Status(grpc::StatusCode::INTERNAL, "crashed"));
       }},
      {"closed after the first generated output",
       [](FakeCall& call) {
         call.NextRequest();
         call.Send(Work({Item("cut-generate", UNARY_STREAMING)}));
         call.NextRequest();
         call.Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
       }},
      {"closed between stream chunks",
       [](FakeCall& call) {
         call.NextRequest();
         call.Send(Work({Item("cut-stream", STREAMING_STREAMING)}));
         call.NextRequest();
         call.Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
       }},
      {"unknown status code",
       [&](FakeCall& call) {
         call.NextRequest();
         call.Send(Work({Item("odd-code", UNARY_UNARY)}, unknown_code));
         call.WaitForDone();
       }},
      {"unknown method type",
       [&](FakeCall& call) {
         call.NextRequest();
         call.Send(Work({Item("odd-method", unknown_method)}));
         while (call.NextRequest()) {
         }
         call.Finish(grpc::Status::OK);
       }},
      {"responses after the stream's end",
       [](FakeCall& call) {
         call.NextRequest();
         call.Send(Work({Item("late", STREAMING_STREAMING)}));
         call.NextRequest();
         call.Send(Work({}, tessaro_grpc::RUNNER_STREAM_END));
         call.Send(Work({Item("late", STREAMING_STREAMING)}));
         call.Send(Work({Item("later", UNARY_UNARY)}));
         while (call.NextRequest()) {
         }
         call.Finish(grpc::Status::OK);
       }},
  };
  std::mutex mu;
  std::map<std::string, std::vector<PostRunnerItemOutputsRequest>> posted;  // guarded by mu
  for (size_t i = 0; i < cases.size(); ++i) {
    api_.Add(cases[i].exchange);
    api_.Add([&, id = "after-" + std::to_string(i)](FakeCall& call) {
      call.NextRequest();
      call.Send(Work({Item(id, UNARY_UNARY)}));
      while (auto request = call.NextRequest()) {
        std::lock_guard lock(mu);
        posted[request->runner_item_id()].push_back(*request);
      }
      call.Finish(grpc::Status::OK);
    });
  }
  StartRunner();
  ASSERT_TRUE(api_.WaitForScripts(static_cast<int>(2 * cases.size())));
  StopRunner();
  std::lock_guard lock(mu);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& answers = posted["after-" + std::to_string(i)];
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status().code(), tessaro_grpc::SUCCESS);
  }
}

// An item cancelled before a worker received it, or one the server marks
// cancelled, on a call the server keeps open: the runner ends the call
// itself and takes the next item.
TEST_F(LoopTest, ACancelledItemsCallIsEndedByTheRunnerEvenWhenTheServerKeepsItOpen) {
  TriggerAbort(nullptr, "aborted-before");
  RunnerItem marked = Item("marked-cancelled", tessaro_grpc::UNARY_UNARY);
  marked.mutable_processing_info()->mutable_status()->set_code(tessaro_grpc::RUNNER_ITEM_CANCELLED);
  std::vector<std::shared_ptr<std::promise<bool>>> cancelled;
  for (const RunnerItem& item : {Item("aborted-before", tessaro_grpc::UNARY_UNARY), marked}) {
    auto done = std::make_shared<std::promise<bool>>();
    cancelled.push_back(done);
    api_.Add([item, done](FakeCall& call) {
      call.NextRequest();
      call.Send(Work({item}));
      call.WaitForDone();
      done->set_value(call.cancelled_by_client());
    });
  }
  std::vector<PostRunnerItemOutputsRequest> posted;
  api_.Add(Serve(Work({Item("next", tessaro_grpc::UNARY_UNARY)}), &posted));
  StartRunner();
  ASSERT_TRUE(api_.WaitForScripts(3));
  for (auto& done : cancelled) EXPECT_TRUE(done->get_future().get());
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].runner_item_id(), "next");
  EXPECT_TRUE(runner_->seen_item_ids() == std::vector<std::string>{"next"});
}

// A stream cancelled while the runner waits for its client's next chunk:
// the server need not end the call, so the runner ends it itself at the end
// of its current wait slice instead of holding the worker until the
// stream's overall time limit.
TEST_F(LoopTest, AStreamAbortedWhileWaitingForItsNextChunkEndsItsCall) {
  auto clock = std::make_shared<FakeClock>(1.8e9, /*auto_advance=*/false);
  std::promise<void> first_output;
  std::promise<bool> cancelled;
  api_.Add([&](FakeCall& call) {
    call.NextRequest();
    call.Send(Work({Item("waiting-1", tessaro_grpc::STREAMING_STREAMING)}));
    ASSERT_TRUE(call.NextRequest());  // the output of the first chunk
    first_output.set_value();
    call.WaitForDone();
    cancelled.set_value(call.cancelled_by_client());
  });
  runner_ = std::make_unique<ScriptedRunner>(Options(), RunnerTestHooks{.clock = clock});
  loop_ = std::thread([this] { runner_->start(); });
  first_output.get_future().wait();
  ASSERT_TRUE(clock->WaitForWaiters(1));  // the worker waits for the next chunk
  TriggerAbort(nullptr, "waiting-1");
  clock->AdvanceSeconds(3.0);  // one wait slice
  auto ended = cancelled.get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  clock->set_auto_advance(true);
  StopRunner();
}

TEST_F(LoopTest, GapsBetweenStreamChunksAreCheckedFromTheSecondResponseOn) {
  for (int gap : {60, 61}) {
    std::vector<PostRunnerItemOutputsRequest> posted;
    ScriptedApi api;
    auto clock = std::make_shared<FakeClock>(1.8e9, true);
    api.Add([&](FakeCall& call) {
      ASSERT_TRUE(call.NextRequest());
      clock->AdvanceSeconds(1000);  // the first response may take long
      call.Send(Work({Item("s", tessaro_grpc::STREAMING_STREAMING)}));
      auto out = call.NextRequest();
      ASSERT_TRUE(out);
      clock->AdvanceSeconds(gap);
      call.Send(Work({Item("s", tessaro_grpc::STREAMING_STREAMING)}));
      call.Send(Work({}, tessaro_grpc::RUNNER_STREAM_END));
      while (auto request = call.NextRequest()) posted.push_back(*request);
      call.Finish(grpc::Status::OK);
    });
    RunnerOptions options = Options();
    options.base_url = api.api().address();
    ScriptedRunner runner(options, {.clock = clock});
    RunUntilScriptsDone(api, runner, 1);

    ASSERT_EQ(posted.size(), 1u) << "gap " << gap;
    if (gap == 60) {
      EXPECT_EQ(posted[0].status().code(), tessaro_grpc::SUCCESS);
    } else {
      EXPECT_EQ(posted[0].status().code(), tessaro_grpc::RUNNER_PROCESSING_FAILED);
      EXPECT_EQ(posted[0].status().description(),
                "Receive queue in runner timed out waiting on a request from customer. Please "
                "send requests faster to the API.");
    }
  }
}

TEST_F(LoopTest, AbortWhilePostingCancelsTheCallAndStopsPosting) {
  std::vector<PostRunnerItemOutputsRequest> posted;
  std::atomic<bool> cancelled{false};
  api_.Add([&](FakeCall& call) {
    ASSERT_TRUE(call.NextRequest());
    call.Send(Work({Item("abort-me", tessaro_grpc::UNARY_STREAMING)}));
    while (auto request = call.NextRequest()) posted.push_back(*request);
    call.WaitForDone();
    cancelled = call.cancelled_by_client();
  });
  StartRunner();
  runner_->generate_count = 5;
  runner_->abort_before_output = 0;
  ASSERT_TRUE(api_.WaitForScripts(1));
  EXPECT_TRUE(cancelled);
  EXPECT_LE(posted.size(), 1u);
  EXPECT_TRUE(IsRecentlyAborted("abort-me"));
}

TEST_F(LoopTest, RecoverableErrorsRefreshTheStubAndRetry) {
  // Proxies and overloaded servers answer with more than UNAVAILABLE.
  for (grpc::StatusCode code :
       {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::INTERNAL, grpc::StatusCode::UNKNOWN,
        grpc::StatusCode::RESOURCE_EXHAUSTED, grpc::StatusCode::ABORTED}) {
    LogCapture logs;
    ScriptedApi api;
    std::vector<PostRunnerItemOutputsRequest> posted;
    api.Add([code](FakeCall& call) { call.Finish(grpc::Status(code, "down")); });
    api.Add(Serve(Work({Item("after-1", tessaro_grpc::UNARY_UNARY)}), &posted));
    // The next call opens after the answered one has been counted.
    ScriptedRunner* runner_seen = nullptr;
    std::atomic<int> count_after_answer{-1};
    api.Add([&](FakeCall& call) {
      count_after_answer = internal::RunnerState::Of(*runner_seen).conn_error_count();
      call.Finish(grpc::Status::OK);
    });
    RunnerOptions options = Options();
    options.base_url = api.api().address();
    ScriptedRunner runner(options, Hooks());
    runner_seen = &runner;
    RunUntilScriptsDone(api, runner, 3);
    EXPECT_TRUE(logs.Contains(tessaro_protocol::logging::Level::kInfo,
                              std::string("Encountered a recoverable gRPC error: ") +
                                  GrpcCodeName(code) + ". Reconnecting..."));
    EXPECT_GE(logs.Count("Successfully created new gRPC channel."), 2);
    ASSERT_EQ(posted.size(), 1u) << GrpcCodeName(code);
    EXPECT_EQ(count_after_answer, 0);
  }
}

// While calls keep failing, attempts back off (1 s, then ×1.6 with ±20 %
// spread, capped), so that an API coming back is not hammered by runners in
// step; an answer from the API starts the backoff and the error count over.
TEST_F(LoopTest, FailedCallsBackOffWithJitterAndAnAnswerResetsTheBackoff) {
  constexpr int kAnswered = 4;  // the 5th call
  constexpr int kCalls = 60;
  std::mutex mu;
  std::vector<double> starts;
  for (int i = 0; i < kCalls; ++i) {
    api_.Add([&, i](FakeCall& call) {
      {
        std::lock_guard lock(mu);
        starts.push_back(clock_->WallSeconds());
      }
      if (i != kAnswered) {
        call.Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
        return;
      }
      MultiRunnerItemResponse no_work;  // answered, but nothing to do
      no_work.mutable_status()->set_code(tessaro_grpc::SUCCESS);
      call.Send(no_work);
      call.WaitForDone();
    });
  }
  StartRunner();
  ASSERT_TRUE(api_.WaitForScripts(kCalls));
  StopRunner();

  std::lock_guard lock(mu);
  ASSERT_GE(starts.size(), static_cast<size_t>(kCalls));
  std::vector<double> gaps;
  for (int i = 1; i < kCalls; ++i) gaps.push_back(starts[i] - starts[i - 1]);
  auto expect_step = [&](int gap, double base) {
    EXPECT_GE(gaps[gap], base * 0.8 - 1e-9) << "gap " << gap;
    EXPECT_LE(gaps[gap], base * 1.2 + 1e-9) << "gap " << gap;
  };
  EXPECT_DOUBLE_EQ(gaps[0], 1.0);
  expect_step(1, 1.6);
  expect_step(2, 2.56);
  expect_step(3, 4.096);
  EXPECT_DOUBLE_EQ(gaps[4], 0.0);  // after the answer the next call follows at once
  EXPECT_DOUBLE_EQ(gaps[5], 1.0);  // and the first failure pauses 1 s again
  expect_step(6, 1.6);
  // Later pauses sit at the cap, spread: at most 8 attempts a minute per
  // worker, never two workers (or runners) in step for long.
  std::set<double> tail(gaps.end() - 20, gaps.end());
  for (double gap : tail) {
    EXPECT_GE(gap, 8.0 - 1e-9);
    EXPECT_LE(gap, 12.0 + 1e-9);
  }
  EXPECT_GT(tail.size(), 10u);
}

// An item whose call fails while the model works on it still gets its error
// output when the call takes it.
TEST_F(LoopTest, AnItemInHandGetsAnErrorOutputWhenItsCallFails) {
  std::vector<PostRunnerItemOutputsRequest> posted;
  api_.Add([&](FakeCall& call) {
    ASSERT_TRUE(call.NextRequest());
    call.Send(Work({Item("in-hand", tessaro_grpc::UNARY_UNARY)}));
    while (auto request = call.NextRequest()) posted.push_back(*request);
    call.Finish(grpc::Status::OK);
  });
  runner_ = std::make_unique<ScriptedRunner>(Options(), Hooks());
  runner_->predict_grpc_error = grpc::StatusCode::INTERNAL;
  loop_ = std::thread([this] { runner_->start(); });
  ASSERT_TRUE(api_.WaitForScripts(1));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].runner_item_id(), "in-hand");
  EXPECT_EQ(posted[0].status().code(), tessaro_grpc::RUNNER_PROCESSING_FAILED);
}

TEST_F(LoopTest, RefusedCredentialsEndStartAndSaySo) {
  for (grpc::StatusCode code :
       {grpc::StatusCode::PERMISSION_DENIED, grpc::StatusCode::UNAUTHENTICATED}) {
    LogCapture logs;
    FakeApi api;
    api.set_call_handler(
        [code](std::shared_ptr<FakeCall> call) { call->Finish(grpc::Status(code, "no access")); });
    RunnerOptions options = Options();
    options.base_url = api.address();
    ScriptedRunner runner(options, Hooks());
    EXPECT_THROW(runner.start(), GrpcError);
    EXPECT_TRUE(logs.Contains(tessaro_protocol::logging::Level::kError,
                              "The API refused the runner's credentials"))
        << GrpcCodeName(code);
  }
}

TEST_F(LoopTest, WorkersAreStaggeredAndOnlyTheFirstIsPrimary) {
  LogCapture logs;
  std::mutex mu;
  std::vector<std::string> request_ids;
  for (int i = 0; i < 3; ++i) {
    api_.Add([&](FakeCall& call) {
      {
        std::lock_guard lock(mu);
        request_ids.push_back(FindMetadata(call.metadata(), "x-request-id").value_or(""));
      }
      call.WaitForDone(std::chrono::minutes(10));
    });
  }
  StartRunner(3);
  ASSERT_TRUE(api_.WaitForStartedScripts(3));
  ASSERT_TRUE(logs.WaitFor("Sleeping for 0.02 second before starting thread 3"));
  EXPECT_TRUE(logs.Contains("Sleeping for 0.02 second before starting thread 1"));
  EXPECT_TRUE(logs.Contains("Primary thread index: 0"));
  StopRunner();
  int primaries = 0;
  for (const auto& id : request_ids) primaries += id.size() > 2 && id.substr(id.size() - 2) == "-p";
  EXPECT_EQ(request_ids.size(), 3u);
  EXPECT_EQ(primaries, 1);
  auto sleeps = clock_->sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), Seconds(0.02)), 3);
}

TEST_F(LoopTest, AGracefulStopLogsNoErrorsForTheCallsItEnds) {
  LogCapture logs;
  for (int i = 0; i < 2; ++i) {
    api_.Add([](FakeCall& call) { call.WaitForDone(std::chrono::minutes(10)); });
  }
  StartRunner(2);
  ASSERT_TRUE(api_.WaitForStartedScripts(2));
  // The runner alone ends the calls: an API going away at the same time
  // would make errors of its own.
  runner_->stop();
  loop_.join();
  runner_.reset();
  for (const auto& record : logs.records()) {
    EXPECT_LT(record.level, tessaro_protocol::logging::Level::kError) << record.message;
  }
}

// A model that refuses its input with a value error, or throws something
// that is not an exception object, fails that item like any other error;
// the worker goes on.
TEST_F(LoopTest, AValueErrorOrANonExceptionFailsTheItemAndTheWorkerGoesOn) {
  for (bool value_error : {true, false}) {
    std::vector<PostRunnerItemOutputsRequest> first, second;
    ScriptedApi api;
    api.Add(Serve(Work({Item("refused", tessaro_grpc::UNARY_UNARY)}), &first));
    api.Add(Serve(Work({Item("after", tessaro_grpc::UNARY_UNARY)}), &second));
    RunnerOptions options = Options();
    options.base_url = api.api().address();
    ScriptedRunner runner(options, Hooks());
    (value_error ? runner.throw_value_error_once : runner.throw_non_exception_once) = true;
    RunUntilScriptsDone(api, runner, 2);
    ASSERT_EQ(first.size(), 1u) << value_error;
    EXPECT_EQ(first[0].runner_item_id(), "refused");
    EXPECT_EQ(first[0].status().code(), tessaro_grpc::RUNNER_PROCESSING_FAILED);
    EXPECT_EQ(first[0].status().description(), "Failed to process with runner");
    ASSERT_EQ(second.size(), 1u) << value_error;
    EXPECT_EQ(second[0].status().code(), tessaro_grpc::SUCCESS);
  }
}

// SIGTERM while start() is still starting the workers one by one.
TEST_F(LoopTest, AStopDuringTheStaggeredStartIsACleanStop) {
  auto clock = std::make_shared<FakeClock>(1.8e9, /*auto_advance=*/false);
  ScriptedRunner runner(Options(3), {.clock = clock});
  std::exception_ptr error;
  std::thread loop([&] {
    try {
      runner.start();
    } catch (...) {
      error = std::current_exception();
    }
  });
  // start() waits on the clock between two workers.
  ASSERT_TRUE(clock->WaitForWaiters(1));
  std::thread stopper([&] { runner.stop(); });
  std::atomic<bool> done{false};
  std::thread driver([&] {
    while (!done) {
      if (clock->WaitForWaiters(1, std::chrono::milliseconds(5))) clock->AdvanceSeconds(0.1);
    }
  });
  stopper.join();
  loop.join();
  done = true;
  driver.join();
  EXPECT_FALSE(error) << ExceptionText(error);
}

// stop() returns only once start() has, even with the single worker on
// start()'s own thread: a model destroyed after stop() returned is never
// used by a worker still inside it.
TEST_F(LoopTest, StopReturnsOnlyAfterStartHasReturned) {
  LogCapture logs;
  std::vector<PostRunnerItemOutputsRequest> posted;
  api_.Add(Serve(Work({Item("slow", tessaro_grpc::UNARY_STREAMING)}), &posted));
  std::atomic<bool> in_model{false};
  std::atomic<bool> stop_returned{false};
  std::atomic<bool> stop_returned_while_in_model{false};
  runner_ = std::make_unique<ScriptedRunner>(Options(), Hooks());
  runner_->generate_count = 1;
  runner_->before_output = [&](int) {
    in_model = true;
    // Held until stop() is seen waiting, or has (wrongly) returned.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!logs.Contains("Waiting for start() to return...") && !stop_returned &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop_returned_while_in_model = stop_returned.load();
    in_model = false;
  };
  loop_ = std::thread([this] { runner_->start(); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!in_model && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(in_model);
  std::thread stopper([&] {
    runner_->stop();
    stop_returned = true;
  });
  stopper.join();
  EXPECT_FALSE(stop_returned_while_in_model);
  EXPECT_FALSE(in_model);
  // The script's end is what orders its writes before these reads (the
  // runner's return is ordered only through gRPC).
  ASSERT_TRUE(api_.WaitForScripts(1));
  EXPECT_EQ(posted.size(), 1u);  // the item in hand was finished, not dropped
}

TEST_F(LoopTest, AdmissionBackOffSleepsBeforeTheFirstIteration) {
  LogCapture logs;
  runner_ = std::make_unique<ScriptedRunner>(Options(), Hooks());
  runner_->refusals_left = 3;
  loop_ = std::thread([this] { runner_->start(); });
  ASSERT_TRUE(logs.WaitFor("Loop iteration: 0 for thread"));
  EXPECT_EQ(logs.Count("Model busy. Thread"), 3);
  auto sleeps = clock_->sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), Seconds(1.0)), 3);
}

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

TEST_F(LoopTest, ManyIterationsLeakNoThreadsDescriptorsOrPermits) {
  constexpr int kItems = 300;
  std::vector<PostRunnerItemOutputsRequest> posted;
  std::mutex mu;
  auto serve_one = [&](FakeCall& call) {
    if (!call.NextRequest()) return;
    call.Send(Work({Item("leak", tessaro_grpc::UNARY_STREAMING, 2)}));
    while (auto request = call.NextRequest()) {
      std::lock_guard lock(mu);
      posted.push_back(*request);
    }
    call.Finish(grpc::Status::OK);
  };
  // Warm up once so that gRPC's own threads exist before counting.
  api_.Add(serve_one);
  StartRunner();
  ASSERT_TRUE(api_.WaitForScripts(1));
  const int threads_before = CountEntries("/proc/self/task");
  const int fds_before = CountEntries("/proc/self/fd");
  for (int i = 0; i < kItems; ++i) api_.Add(serve_one);
  ASSERT_TRUE(api_.WaitForScripts(1 + kItems));
  // One permit (one worker): the two one-input chunks run one after the
  // other, three outputs each.
  EXPECT_EQ(posted.size(), static_cast<size_t>(6 * (1 + kItems)));
  // gRPC grows its own executor and timer threads on demand, so a few
  // extra are normal; a per-item leak would show as hundreds.
  EXPECT_LE(CountEntries("/proc/self/task"), threads_before + 8);
  EXPECT_LE(CountEntries("/proc/self/fd"), fds_before + 8);
  EXPECT_EQ(internal::RunnerState::Of(*runner_).input_semaphore()->available(), internal::RunnerState::Of(*runner_).input_semaphore()->capacity());
}

// The process-ending rules run in a child process.
class LoopDeathTest : public LoopTest {
 protected:
  // A server that is always unavailable and a channel that cannot be
  // refreshed: the error count only grows.
  void RunIntoTheFatalRule() {
    ScopedEnv env;
    env.Set("MAX_CONN_ERROR_INTERVAL_SEC", "60");
    FakeApi api;
    api.set_call_handler([](std::shared_ptr<FakeCall> call) {
      call->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
    });
    RunnerOptions options = Options();
    options.base_url = api.address();
    int created = 0;
    RunnerTestHooks hooks = Hooks();
    hooks.stub_factory = [&]() -> tessaro_protocol::StubAndChannel {
      if (created++ > 0) throw RuntimeError("no channel");
      auto channel = grpc::CreateChannel(api.address(), grpc::InsecureChannelCredentials());
      return {tessaro_grpc::TessaroApi::NewStub(channel), channel};
    };
    ScriptedRunner runner(options, hooks);
    runner.start();
  }

  // Nothing listens at the API's address; channels are made as in
  // production.
  void RunAgainstAnAddressWhereNothingListens() {
    RunnerOptions options = Options();
    options.base_url = "127.0.0.1:" + std::to_string(UnusedPort());
    ScriptedRunner runner(options, Hooks());
    runner.start();
  }

  // SIGTERM starts a graceful stop that waits for an item that never ends;
  // then Ctrl-C.
  void InterruptDuringAGracefulStop() {
    ScriptedApi api;
    std::vector<PostRunnerItemOutputsRequest> posted;
    api.Add(Serve(Work({Item("stuck", tessaro_grpc::UNARY_STREAMING)}), &posted));
    RunnerOptions options = Options(/*polls=*/2);
    options.base_url = api.api().address();
    ScriptedRunner runner(options, Hooks());
    runner.before_output = [&runner](int) {
      raise(SIGTERM);
      while (!internal::RunnerState::Of(runner).is_stop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      raise(SIGINT);
      while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
    };
    runner.start();
  }

  // The server's handler sends the process an interrupt.
  void InterruptTheLoop() {
    FakeApi api;
    api.set_call_handler([](std::shared_ptr<FakeCall> call) {
      raise(SIGINT);
      call->WaitForDone(std::chrono::minutes(1));
    });
    RunnerOptions options = Options();
    options.base_url = api.address();
    ScriptedRunner runner(options, Hooks());
    runner.start();
  }
};

TEST_F(LoopDeathTest, TooManyConnectionErrorsOverTooLongEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunIntoTheFatalRule(), ::testing::ExitedWithCode(1),
              "Exceeded max consecutive errors in the last 60 seconds");
}

// Making a channel is not a successful connection: a runner that never
// reaches its API exits after the window, so that its liveness fails and
// the orchestrator can act.
TEST_F(LoopDeathTest, ARunnerThatNeverReachesItsApiExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunAgainstAnAddressWhereNothingListens(), ::testing::ExitedWithCode(1),
              "Exceeded max consecutive errors in the last 1800 seconds");
}

TEST_F(LoopDeathTest, AnInterruptDuringAGracefulStopForcesItWith130) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(InterruptDuringAGracefulStop(), ::testing::ExitedWithCode(130),
              "Stopping runner...(.|\n)*KeyboardInterrupt caught by main thread");
}

TEST_F(LoopDeathTest, InterruptForceStopsAndExitsWith130) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(InterruptTheLoop(), ::testing::ExitedWithCode(130),
              "KeyboardInterrupt caught by main thread");
}

}  // namespace
}  // namespace tessaro_protocol::internal

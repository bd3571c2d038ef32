// The long-poll loop when calls, servers or the model fail: every fault ends
// in an error output or a new call, and failed calls back off.
#include <algorithm>
#include <map>
#include <set>

#include "runner/loop_test_fixture.h"
#include "support/log_capture.h"

namespace tessaro_protocol::internal {
namespace {

using tessaro_protocol::testing::Item;
using tessaro_protocol::testing::LogCapture;
using tessaro_protocol::testing::Work;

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

// A refusal on one worker's call ends start() at once for the others too:
// a worker waiting for work is woken, a worker with an item in hand
// finishes and posts it, and start() returns only after both.
TEST_F(LoopTest, ARefusalOnOneWorkerStopsTheOthersAndStartWaitsForThem) {
  std::vector<PostRunnerItemOutputsRequest> posted;
  api_.Add(Serve(Work({Item("in-hand", tessaro_grpc::UNARY_STREAMING)}), &posted));
  ScriptedRunner runner(Options(/*polls=*/3), Hooks());
  std::atomic<bool> saw_stop{false};
  std::atomic<int> outputs_begun{0};
  runner.before_output = [&](int i) {
    ++outputs_begun;
    if (i != 0) return;
    // Refused only now: a refusal while the item is on its way would end
    // its call as one that waits for work.
    api_.Add([](FakeCall& call) {
      call.NextRequest();
      call.Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no access"));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!RunnerState::Of(runner).is_stop() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    saw_stop = RunnerState::Of(runner).is_stop();
  };
  EXPECT_THROW(runner.start(), GrpcError);
  EXPECT_TRUE(saw_stop) << "the refusal did not stop the worker with an item in hand";
  EXPECT_EQ(outputs_begun, 3) << "start() returned while a worker was still in the model";
  ASSERT_TRUE(api_.WaitForScripts(2));
  ASSERT_EQ(posted.size(), 3u);
  for (const PostRunnerItemOutputsRequest& request : posted) {
    EXPECT_EQ(request.status().code(), tessaro_grpc::SUCCESS);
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

}  // namespace
}  // namespace tessaro_protocol::internal

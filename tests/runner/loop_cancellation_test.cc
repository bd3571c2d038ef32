// The long-poll loop when items are cancelled or aborted, and when the
// runner stops: calls end, workers go on or stop cleanly.
#include <exception>
#include <future>

#include "runner/loop_test_fixture.h"
#include "support/log_capture.h"

namespace tessaro_protocol::internal {
namespace {

using tessaro_protocol::testing::Item;
using tessaro_protocol::testing::LogCapture;
using tessaro_protocol::testing::Work;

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
  // The model's settings are written before start(): workers read them.
  runner_ = std::make_unique<ScriptedRunner>(Options(), Hooks());
  runner_->generate_count = 5;
  runner_->abort_before_output = 0;
  loop_ = std::thread([this] { runner_->start(); });
  ASSERT_TRUE(api_.WaitForScripts(1));
  EXPECT_TRUE(cancelled);
  EXPECT_LE(posted.size(), 1u);
  EXPECT_TRUE(IsRecentlyAborted("abort-me"));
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
    while (!logs.Contains("Waiting for start() to return...") &&
           !logs.Contains("item(s) in progress to finish...") && !stop_returned &&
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

}  // namespace
}  // namespace tessaro_protocol::internal

// The control connection against the in-process fake API.
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "runner/abort.h"
#include "runner/settings.h"
#include "support/echo_runner.h"
#include "support/fake_api.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/tcp_proxy.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol::internal {
namespace {

using tessaro_protocol::testing::EchoRunner;
using tessaro_protocol::testing::FakeApi;
using tessaro_protocol::testing::FakeCall;
using tessaro_protocol::testing::FakeClock;
using tessaro_protocol::testing::FindMetadata;
using tessaro_protocol::testing::LogCapture;

// Hands control calls (recognised by their start message) to the test;
// work calls are held open like a long poll without work.
class ControlApi {
 public:
  // The handler waits for one call on a server thread, while the tests take calls on their own, so
  // the queue is shared under mu_. Each call is held until it is done, which leaves the test in
  // charge of when a control call ends.
  ControlApi() {
    api_.set_call_handler([this](std::shared_ptr<FakeCall> call) {
      auto start = call->NextRequest();
      // Comparing rfind at position 0 with 0 is a prefix test. A call that ends before sending a
      // first message has no start and is treated like a work call.
      if (!start || start->runner_id().rfind("control-", 0) != 0) {
        call->WaitForDone(std::chrono::minutes(10));
        return;
      }
      {
        std::lock_guard lock(mu_);
        calls_.push_back({call, *start});
        cv_.notify_all();
      }
      call->WaitForDone(std::chrono::minutes(10));
    });
  }
  // Ends every call and joins the handlers while what they use still lives.
  ~ControlApi() { api_.Shutdown(); }

  struct Control {
    std::shared_ptr<FakeCall> call;
    tessaro_grpc::PostRunnerItemOutputsRequest start;
  };
  // Hands out each control call once, oldest first. Waits up to ten real seconds, whatever the
  // fake clock says, and returns nothing if none came; the predicate also covers a call queued
  // before the wait began.
  std::optional<Control> NextControl() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !calls_.empty(); })) {
      return std::nullopt;
    }
    Control c = calls_.front();
    calls_.pop_front();
    return c;
  }
  FakeApi& api() { return api_; }

 private:
  // Members are destroyed in reverse order, so the queue and its lock go before this one. That is
  // why the destructor shuts the API down first, while handlers can still use them.
  FakeApi api_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Control> calls_;
};

// Moves a fake clock forward in tenth-of-a-second steps whenever a thread waits
// on it, so that pauses pass without the test spelling each one out.
class ClockDriver {
 public:
  explicit ClockDriver(std::shared_ptr<FakeClock> clock)
      : clock_(std::move(clock)), thread_([this] {
          while (!stop_) {
            // The wait is bounded to 5 ms of real time so that the loop sees stop_ even when no
            // thread is waiting on the clock.
            if (clock_->WaitForWaiters(1, std::chrono::milliseconds(5)))
              clock_->AdvanceSeconds(0.1);
          }
        }) {}
  ~ClockDriver() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::shared_ptr<FakeClock> clock_;
  std::atomic<bool> stop_{false};
  // Must stay the last member: the thread starts during construction and at once reads clock_ and
  // stop_, which have to be initialised by then.
  std::thread thread_;
};

// Builds a response with one cancelled item per id. The response itself reports success; the
// cancellation is in each item's own status.
tessaro_grpc::MultiRunnerItemResponse Notice(std::vector<std::string> ids) {
  tessaro_grpc::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(tessaro_grpc::SUCCESS);
  for (const auto& id : ids) {
    auto* item = response.add_runner_items();
    item->set_id(id);
    item->mutable_processing_info()->mutable_status()->set_code(
        tessaro_grpc::RUNNER_ITEM_CANCELLED);
  }
  return response;
}

class ControlConnectionTest : public ::testing::Test {
 protected:
  ControlConnectionTest() {
    MutableRunnerSettingsForTesting().control_channel_enable = true;
    env_.Unset("TESSARO_MAX_BATCH_SIZE");
    ResetAbortStateForTesting();
    // The callback can run on a thread other than the test's, hence the lock and the notification
    // that WaitForAborted relies on.
    register_item_abort_callback([this](const std::string& id) {
      std::lock_guard lock(mu_);
      aborted_.push_back(id);
      cv_.notify_all();
    });
  }
  // The runner is stopped first, because while it lives it can still start new aborts; only then
  // does draining them leave none behind.
  ~ControlConnectionTest() override {
    Stop();
    MutableRunnerSettingsForTesting().control_channel_enable = false;
    // The abort callback points at this fixture: no abort may outlive it.
    tessaro_protocol::testing::DrainAborts();
    ResetAbortStateForTesting();
  }
  void Start(RunnerOptions options) {
    // start() does not return until the runner stops, so it gets a thread of its own, which Stop
    // joins.
    runner_ = std::make_unique<EchoRunner>(std::move(options), Hooks());
    loop_ = std::thread([this] { runner_->start(); });
  }
  RunnerOptions Options() {
    RunnerOptions options = tessaro_protocol::testing::TestRunnerOptions();
    options.base_url = api_.api().address();
    options.num_parallel_polls = 1;
    return options;
  }
  // The runner pauses on the test's clock, so its pauses pass only when a test or a ClockDriver
  // moves the time.
  RunnerTestHooks Hooks() { return {.clock = clock_}; }
  // Does nothing without a runner, and otherwise expects loop_ to be running. The order matters:
  // stop() asks the workers to end, shutting the API down ends calls still open, and the runner
  // may be destroyed only after the join, since start() runs on it until then. The driver is
  // destroyed last and so keeps time moving throughout.
  void Stop() {
    if (!runner_) return;
    ClockDriver driver(clock_);  // lets sleeping workers see the stop
    runner_->stop();
    api_.api().Shutdown();
    loop_.join();
    runner_.reset();
  }
  // Waits for at least n aborts in total since the fixture was made, not for n new ones.
  bool WaitForAborted(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return aborted_.size() >= n; });
  }

  tessaro_protocol::testing::ScopedEnv env_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  ControlApi api_;
  std::unique_ptr<EchoRunner> runner_;
  std::thread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> aborted_;
};

TEST_F(ControlConnectionTest, CancellationNoticesReachTheAbortCallback) {
  LogCapture logs;
  Start(Options());
  auto control = api_.NextControl();
  ASSERT_TRUE(control);
  EXPECT_EQ(control->start.runner_id(), "control-runner-1");
  EXPECT_EQ(control->start.status().code(), tessaro_grpc::RUNNER_STREAM_START);
  EXPECT_EQ(control->start.status().description(), "Control connection");
  EXPECT_FALSE(control->start.runner_replica_id().empty());
  auto request_id = FindMetadata(control->call->metadata(), "x-request-id");
  ASSERT_TRUE(request_id);
  EXPECT_EQ(request_id->rfind("runner-control-", 0), 0u);
  EXPECT_EQ(FindMetadata(control->call->metadata(), "authorization"), "Key test-pat-value");

  // Sent before the valid notice on the same stream, so it has been read by the time item-7
  // arrives. The exact comparison below then shows that it aborted nothing.
  control->call->Send(Notice({"one", "two"}));  // two items: ignored
  control->call->Send(Notice({"item-7"}));
  ASSERT_TRUE(WaitForAborted(1));
  EXPECT_EQ(aborted_, std::vector<std::string>{"item-7"});
  EXPECT_TRUE(logs.Contains("Cancellation received on control connection for item_id: item-7"));
  EXPECT_TRUE(logs.Contains("Control connection thread started"));
}

TEST_F(ControlConnectionTest, ReconnectsWithANewRequestIdAfterAnEndOrAnError) {
  LogCapture logs;
  Start(Options());
  auto first = api_.NextControl();
  ASSERT_TRUE(first);
  first->call->Finish(grpc::Status::OK);
  ASSERT_TRUE(logs.WaitFor("Control connection stream ended, reconnecting..."));
  std::optional<ControlApi::Control> second;
  {
    // The driver lives only for this block. Time stands still again afterwards, which makes the
    // measurement below meaningful.
    ClockDriver driver(clock_);
    second = api_.NextControl();
  }
  ASSERT_TRUE(second);
  EXPECT_NE(FindMetadata(first->call->metadata(), "x-request-id"),
            FindMetadata(second->call->metadata(), "x-request-id"));

  // Read before the call is failed, so that no part of the pause can fall before the starting
  // point.
  const Duration before_error = clock_->MonotonicNow();
  second->call->Finish(grpc::Status(grpc::StatusCode::INTERNAL, "broken"));
  ASSERT_TRUE(
      logs.WaitFor("Control connection gRPC error: INTERNAL: broken, reconnecting in 5s..."));
  {
    ClockDriver driver(clock_);
    auto third = api_.NextControl();
    ASSERT_TRUE(third);
  }
  // 5 s after the error, then the usual 1 s.
  EXPECT_GE(clock_->MonotonicNow() - before_error, Seconds(6));
}

// A connection that dies without a word (here: a relay that stops passing
// bytes) is noticed by keepalive pings going unanswered; the control call
// then fails and is opened again, instead of waiting for ever while
// cancellations are lost.
TEST_F(ControlConnectionTest, AConnectionThatWentSilentIsNoticedAndTheCallReopened) {
  LogCapture logs;
  tessaro_protocol::testing::TcpProxy proxy(api_.api().port());
  RunnerOptions options = Options();
  options.base_url = proxy.address();
  RunnerTestHooks hooks = Hooks();
  // Keepalive runs on gRPC's own real time, not on the fake clock. A ping after 100 ms and 200 ms
  // without an answer let the dead connection be noticed in well under a second.
  hooks.channel_options = {.keepalive_time = std::chrono::milliseconds(100),
                           .keepalive_timeout = std::chrono::milliseconds(200)};
  runner_ = std::make_unique<EchoRunner>(options, hooks);
  loop_ = std::thread([this] { runner_->start(); });
  auto first = api_.NextControl();
  ASSERT_TRUE(first);

  // Only connections already open go silent, so the new one made for the second call gets through
  // the same proxy.
  proxy.SilenceOpenConnections();
  ASSERT_TRUE(logs.WaitFor("Control connection gRPC error: UNAVAILABLE"));
  ClockDriver driver(clock_);  // the pause before reconnecting
  auto second = api_.NextControl();
  ASSERT_TRUE(second);
  EXPECT_NE(FindMetadata(first->call->metadata(), "x-request-id"),
            FindMetadata(second->call->metadata(), "x-request-id"));
}

TEST_F(ControlConnectionTest, WaitsForAStubQuietly) {
  // Shared and captured by value, because the runner keeps the factory until the fixture stops it,
  // after this test's locals are gone.
  auto attempts = std::make_shared<std::atomic<int>>(0);
  RunnerOptions options = Options();
  const std::string address = api_.api().address();
  RunnerTestHooks hooks = Hooks();
  hooks.stub_factory = [attempts, address]() -> tessaro_protocol::StubAndChannel {
    // The first attempt, made while the runner is constructed, fails and leaves it without a stub.
    // The second succeeds, so a control call can arrive only after a later refresh.
    if ((*attempts)++ == 0) throw RuntimeError("not yet");
    auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    return {tessaro_grpc::TessaroApi::NewStub(channel), channel};
  };
  MutableRunnerSettingsForTesting().control_channel_enable = true;
  auto runner = std::make_unique<EchoRunner>(options, hooks);
  ASSERT_EQ(internal::RunnerState::Of(*runner).stub(), nullptr);
  runner_ = std::move(runner);
  loop_ = std::thread([this] { runner_->start(); });
  ClockDriver driver(clock_);
  ASSERT_TRUE(api_.NextControl());  // the worker's refresh made a stub
}

TEST_F(ControlConnectionTest, StopEndsTheOpenStreamAtOnce) {
  LogCapture logs;
  Start(Options());
  ASSERT_TRUE(api_.NextControl());
  // No driver is running, so fake time stands still and the open stream has to be ended by stop()
  // itself, not by a pause running out. The fixture calls stop() again in its teardown, so a
  // second call must be harmless.
  runner_->stop();
  ASSERT_TRUE(logs.WaitFor("Control connection stopped"));
}

}  // namespace
}  // namespace tessaro_protocol::internal

// The rules of the long-poll loop that end the process, each run in a child
// process.
#include <grpcpp/create_channel.h>
#include <signal.h>

#include "runner/loop_test_fixture.h"
#include "support/ports.h"

namespace tessaro_protocol::internal {
namespace {

using tessaro_protocol::testing::Item;
using tessaro_protocol::testing::UnusedPort;
using tessaro_protocol::testing::Work;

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
      while (!internal::RunnerState::Of(runner).is_stop())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

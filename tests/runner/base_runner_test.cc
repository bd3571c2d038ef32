/*
 * Checks how a runner is built from its options and the environment, what it reports about itself,
 * and how it stops. Most tests take TestRunnerOptions, change an option or a variable, construct
 * an EchoRunner and read the result through its getters or through RunnerState::Of, which gives
 * access to its internal state. The stop tests put FakeTask objects into the task registry, and
 * some hand the runner a ThreadPool, then look at what reached them. The health flags are static
 * and so shared by every runner in the process, which is why tests set them before they expect a
 * runner to clear them.
 */
#include "tessaro_protocol/runner/base_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <latch>
#include <regex>
#include <thread>

#include "runner/requests.h"
#include "support/echo_runner.h"
#include "support/fake_task.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/wait.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/service/health.h"

namespace tessaro_protocol::internal {
namespace {

using tessaro_protocol::testing::EchoRunner;
using tessaro_protocol::testing::FakeTask;
using tessaro_protocol::testing::LogCapture;
using tessaro_protocol::testing::ScopedEnv;
using tessaro_protocol::testing::TestRunnerOptions;

static_assert(std::is_abstract_v<BaseRunner>);

// A runner that lacks one model operation cannot be instantiated.
class NoStreamRunner : public BaseRunner {
 public:
  using BaseRunner::BaseRunner;
  // Three of the four model operations are overridden here, so runner_item_stream alone keeps the
  // class abstract. Giving it a default in the base would break the assertion below.
  RunnerItemOutput get_runner_item_output_for_status(const tessaro_grpc::Status&) override {
    return {};
  }
  RunnerItemOutput runner_item_predict(const RunnerItem&) override { return {}; }
  // The co_return makes this a coroutine that yields nothing; with an empty body the function
  // would run off its end without returning a generator.
  Generator<RunnerItemOutput> runner_item_generate(const RunnerItem&) override { co_return; }
};
static_assert(std::is_abstract_v<NoStreamRunner>);

// A runner whose operations defer to the base versions.
class DeferringRunner : public BaseRunner {
 public:
  using BaseRunner::BaseRunner;
  // An operation can be required of subclasses and still have a body in the base. The qualified
  // call reaches that body; an unqualified one would call this override again without end.
  RunnerItemOutput get_runner_item_output_for_status(const tessaro_grpc::Status& s) override {
    return BaseRunner::get_runner_item_output_for_status(s);
  }
  RunnerItemOutput runner_item_predict(const RunnerItem& r) override {
    return BaseRunner::runner_item_predict(r);
  }
  // A plain function that returns the base's generator, not a coroutine, so an exception from the
  // base call reaches the caller at once.
  Generator<RunnerItemOutput> runner_item_generate(const RunnerItem& r) override {
    return BaseRunner::runner_item_generate(r);
  }
  Generator<RunnerItemOutput> runner_item_stream(Generator<RunnerItem> r) override {
    return BaseRunner::runner_item_stream(std::move(r));
  }
};

// Clears the variables a runner reads, so that the machine's environment
// cannot change what a test sees.
class BaseRunnerTest : public ::testing::Test {
 protected:
  BaseRunnerTest() {
    env_.Unset("TESSARO_USER_ID")
        .Unset("TESSARO_MAX_BATCH_SIZE")
        .Unset("MAX_CONN_ERROR_INTERVAL_SEC")
        .Unset("TESSARO_RUNNER_REPLICA_ID")
        .Unset("TESSARO_PAT")
        .Unset("TESSARO_SESSION_TOKEN");
  }
  // A member, so that its scope spans the whole test body; tests also set their own variables
  // through it.
  ScopedEnv env_;
};

TEST_F(BaseRunnerTest, UserIdComesFromTheArgumentOrTheEnvironment) {
  RunnerOptions options = TestRunnerOptions();
  options.user_id.reset();
  try {
    EchoRunner runner(options);
    FAIL() << "construction without a user id must fail";
  } catch (const UserError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Set TESSARO_USER_ID as environment variables or pass user_id as input arguments");
  }
  // An empty user id counts as none: it throws while the variable is unset, and the same options
  // succeed below once TESSARO_USER_ID supplies "env-user".
  options.user_id = "";
  EXPECT_THROW(EchoRunner{options}, UserError);

  env_.Set("TESSARO_USER_ID", "env-user");
  EchoRunner runner(options);
  EXPECT_EQ(runner.user_id(), "env-user");
  EXPECT_EQ(internal::RunnerState::Of(runner).user_app_id().user_id(), "env-user");
  EXPECT_EQ(internal::RunnerState::Of(runner).user_app_id().app_id(), "");
}

// Without the variable the limit is 4, the number of parallel polls in the test options; "16"
// replaces it. Both "" and "0" turn the limit off, which shows as a maximum of 0 and no semaphore
// at all, so code that uses the semaphore must allow for null.
TEST_F(BaseRunnerTest, BatchLimitFollowsPollsOrTheSetting) {
  struct Case {
    std::optional<std::string> setting;
    int expected_max;
    bool has_semaphore;
  };
  for (const Case& c : {Case{std::nullopt, 4, true}, Case{"16", 16, true}, Case{"", 0, false},
                        Case{"0", 0, false}}) {
    ScopedEnv env;
    // Unset and empty are different cases: the first gives 4, the second 0.
    if (c.setting) {
      env.Set("TESSARO_MAX_BATCH_SIZE", *c.setting);
    }
    EchoRunner runner(TestRunnerOptions());
    EXPECT_EQ(runner.max_batch_inputs(), c.expected_max) << c.setting.value_or("<unset>");
    // ASSERT ends the test here if the semaphore is unexpectedly missing, before the capacity
    // check would dereference null.
    ASSERT_EQ(internal::RunnerState::Of(runner).input_semaphore() != nullptr, c.has_semaphore);
    if (c.has_semaphore) {
      EXPECT_EQ(internal::RunnerState::Of(runner).input_semaphore()->capacity(), c.expected_max);
    }
  }
}

// The whole message is compared, so a change of wording breaks this test. The batch size has
// separate texts for a non-number and a negative number, while the drain timeout answers both "2m"
// and "-1" with its permitted range.
TEST_F(BaseRunnerTest, BadNumericSettingsNameTheVariableAndValue) {
  struct Case {
    const char* name;
    const char* value;
    const char* message;
  };
  for (const Case& c : {Case{"TESSARO_MAX_BATCH_SIZE", "lots",
                             "TESSARO_MAX_BATCH_SIZE must be a decimal integer, got 'lots'"},
                        Case{"TESSARO_MAX_BATCH_SIZE", "-2",
                             "TESSARO_MAX_BATCH_SIZE must not be negative, got '-2'"},
                        Case{"MAX_CONN_ERROR_INTERVAL_SEC", "1h",
                             "MAX_CONN_ERROR_INTERVAL_SEC must be a decimal integer, got '1h'"},
                        Case{"TESSARO_DRAIN_TIMEOUT_SEC", "2m",
                             "TESSARO_DRAIN_TIMEOUT_SEC must be a number of seconds from 0 to "
                             "86400, got '2m'"},
                        Case{"TESSARO_DRAIN_TIMEOUT_SEC", "-1",
                             "TESSARO_DRAIN_TIMEOUT_SEC must be a number of seconds from 0 to "
                             "86400, got '-1'"}}) {
    ScopedEnv env;
    env.Set(c.name, c.value);
    try {
      EchoRunner runner(TestRunnerOptions());
      // ADD_FAILURE records the miss and lets the remaining rows run, where FAIL would leave the
      // test.
      ADD_FAILURE() << c.name << "=" << c.value << " must fail";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  RunnerOptions no_polls = TestRunnerOptions();
  no_polls.num_parallel_polls = 0;
  EXPECT_THROW(EchoRunner{no_polls}, ValueError);
}

TEST_F(BaseRunnerTest, FieldsFromArgumentsAndEnvironment) {
  env_.Set("MAX_CONN_ERROR_INTERVAL_SEC", "60").Set("TESSARO_RUNNER_REPLICA_ID", "replica-7");
  // Set to true first, so that the false values checked below can only come from the runner's
  // construction.
  HealthProbeRequestHandler::is_alive = true;
  HealthProbeRequestHandler::is_ready = true;
  HealthProbeRequestHandler::is_startup = true;

  EchoRunner runner(TestRunnerOptions());
  EXPECT_EQ(runner.runner_id(), "runner-1");
  EXPECT_EQ(runner.nodepool_id(), "pool-1");
  EXPECT_EQ(runner.compute_cluster_id(), "cluster-1");
  EXPECT_EQ(runner.num_parallel_polls(), 4);
  EXPECT_EQ(internal::RunnerState::Of(runner).max_conn_error_interval_sec(), 60);
  EXPECT_EQ(runner.runner_replica_id(), "replica-7");
  EXPECT_FALSE(internal::RunnerState::Of(runner).is_stop());
  EXPECT_EQ(internal::RunnerState::Of(runner).conn_error_count(), 0);
  EXPECT_FALSE(HealthProbeRequestHandler::is_alive);
  EXPECT_FALSE(HealthProbeRequestHandler::is_ready);
  EXPECT_FALSE(HealthProbeRequestHandler::is_startup);
  EXPECT_NE(internal::RunnerState::Of(runner).stub(), nullptr);
  EXPECT_NE(internal::RunnerState::Of(runner).channel(), nullptr);

  // With both variables gone the defaults show: a generated replica id of 32 lower-case hex digits
  // and an interval of 1800 seconds.
  env_.Unset("TESSARO_RUNNER_REPLICA_ID").Unset("MAX_CONN_ERROR_INTERVAL_SEC");
  EchoRunner other(TestRunnerOptions());
  EXPECT_TRUE(std::regex_match(other.runner_replica_id(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(internal::RunnerState::Of(other).max_conn_error_interval_sec(), 1800);
}

// The string form lists the extras in the order given. The runner id goes last if the extras have
// no id, as in "description=a test model, id=runner-1"; an id given first stays first, but its
// value "other" gives way to "runner-1".
TEST_F(BaseRunnerTest, ExtraFieldsBuildTheRunnerMessageAndStringForm) {
  RunnerOptions options = TestRunnerOptions();
  options.extra = {{"description", std::string("a test model")}};
  EchoRunner runner(options);
  EXPECT_EQ(runner.runner_info().id(), "runner-1");
  EXPECT_EQ(runner.runner_info().description(), "a test model");
  EXPECT_EQ(runner.ToString(), "Runner Details: \ndescription=a test model, id=runner-1\n");
  EXPECT_EQ(std::get<std::string>(internal::RunnerState::Of(runner).RunnerInfoField("description")),
            "a test model");
  EXPECT_THROW(internal::RunnerState::Of(runner).RunnerInfoField("no_such_field"), AttributeError);

  EchoRunner plain(TestRunnerOptions());
  EXPECT_EQ(plain.ToString(), "Runner Details: \nid=runner-1\n");

  // An id among the extras keeps its place but takes the runner id.
  options.extra = {{"id", std::string("other")}, {"labels", std::vector<std::string>{"a", "b"}}};
  EchoRunner with_id(options);
  EXPECT_EQ(with_id.runner_info().id(), "runner-1");
  EXPECT_EQ(with_id.ToString(), "Runner Details: \nid=runner-1, labels=['a', 'b']\n");
}

// Extras are checked against the runner message at construction: "colour" is no field of it, and
// "description" is a text field that gets an integer.
TEST_F(BaseRunnerTest, ExtraFieldsTheMessageLacksOrMistypesFailConstruction) {
  RunnerOptions options = TestRunnerOptions();
  options.extra = {{"colour", std::string("red")}};
  EXPECT_THROW(EchoRunner{options}, ValueError);
  options.extra = {{"description", int64_t{5}}};
  EXPECT_THROW(EchoRunner{options}, ValueError);
}

TEST_F(BaseRunnerTest, BaseModelOperationsFailWithTheirTexts) {
  DeferringRunner runner(TestRunnerOptions());
  // Returns the text of the NotImplementedError. A call that throws nothing gives "no error" and
  // fails the comparison, and an exception of another type escapes and fails the test.
  auto message_of = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const NotImplementedError& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(message_of([&] { runner.get_runner_item_output_for_status({}); }),
            "get_runner_item_output_for_status() not implemented in base class.");
  EXPECT_EQ(message_of([&] { runner.runner_item_predict({}); }),
            "runner_item_predict() not implemented");
  RunnerItem item;
  // The generator is dropped without being read, so the error has to come from the call itself and
  // not from the first item asked for.
  EXPECT_EQ(message_of([&] { (void)runner.runner_item_generate(item); }),
            "runner_item_generate() not implemented");
  EXPECT_EQ(message_of([&] { (void)runner.runner_item_stream({}); }),
            "runner_item_stream() not implemented");
  // DeferringRunner overrides neither of these, so the values are the base defaults: work is
  // admitted, and the back-off is 1.0.
  EXPECT_TRUE(runner.check_admission());
  EXPECT_DOUBLE_EQ(runner.admission_control_backoff(), 1.0);
}

TEST_F(BaseRunnerTest, MalformedBaseUrlLeavesTheRunnerWithoutAStub) {
  // Created before the runner, because the error is logged during construction. Construction
  // itself does not throw, so a runner can exist with a null stub and channel.
  LogCapture logs;
  RunnerOptions options = TestRunnerOptions();
  options.base_url = "ftp://example.com";
  EchoRunner runner(options);
  EXPECT_EQ(internal::RunnerState::Of(runner).stub(), nullptr);
  EXPECT_EQ(internal::RunnerState::Of(runner).channel(), nullptr);
  EXPECT_TRUE(logs.Contains(tessaro_protocol::logging::Level::kError,
                            "Failed to create new gRPC channel: "));
}

TEST_F(BaseRunnerTest, TaskItemIdsReportOnlyRunningTasks) {
  EchoRunner runner(TestRunnerOptions());
  EXPECT_TRUE(internal::RunnerState::Of(runner).task_registry()->RunningItemIds().empty());
  // The second argument marks a task as done: "b" has true and is left out of the text, while "a"
  // and "c" are listed. With no ids the text is empty, without even the prefix.
  internal::RunnerState::Of(runner).task_registry()->tasks["a"] =
      std::make_shared<FakeTask>("task-a-1", false);
  internal::RunnerState::Of(runner).task_registry()->tasks["b"] =
      std::make_shared<FakeTask>("task-b-1", true);
  internal::RunnerState::Of(runner).task_registry()->tasks["c"] =
      std::make_shared<FakeTask>("task-c-2", false);
  EXPECT_EQ(internal::TaskRunnerItemIdsText(
                internal::RunnerState::Of(runner).task_registry()->RunningItemIds()),
            "task runner item ids: task-a-1, task-c-2");
  EXPECT_EQ(internal::TaskRunnerItemIdsText({}), "");
}

// Each stop call reaches the tasks again, even when the runner is already stopped. The recorded
// values are the wait flag: two calls of stop() leave {true, true}, two of force_stop() leave
// {false, false}.
TEST_F(BaseRunnerTest, StopAndForceStopCanRepeatAndStopTasksAndPool) {
  LogCapture logs;
  EchoRunner runner(TestRunnerOptions());
  auto task = std::make_shared<FakeTask>("task-a", false);
  internal::RunnerState::Of(runner).task_registry()->tasks["a"] = task;
  auto pool = std::make_shared<ThreadPool>(2, "worker");
  internal::RunnerState::Of(runner).AdoptWorkerPool(pool);

  HealthProbeRequestHandler::is_alive = true;
  runner.stop();
  runner.stop();
  EXPECT_TRUE(internal::RunnerState::Of(runner).is_stop());
  EXPECT_FALSE(HealthProbeRequestHandler::is_alive);
  EXPECT_TRUE(pool->is_shutdown());
  EXPECT_EQ(logs.Count("Stopping runner..."), 2);
  EXPECT_EQ(task->stops(), (std::vector<bool>{true, true}));

  EchoRunner single(TestRunnerOptions());  // no pool: only flags and tasks
  auto other = std::make_shared<FakeTask>("task-b", false);
  internal::RunnerState::Of(single).task_registry()->tasks["b"] = other;
  single.force_stop();
  single.force_stop();
  EXPECT_TRUE(internal::RunnerState::Of(single).is_stop());
  EXPECT_EQ(other->stops(), (std::vector<bool>{false, false}));
  EXPECT_EQ(logs.Count("Force stopping runner..."), 2);
}

// One failing task must not shield the others: "b" and the retired task still get their stop, and
// the exception from "a" reaches the caller of StopAll afterwards. Retired tasks sit outside the
// `tasks` map and have to be covered as well.
TEST_F(BaseRunnerTest, EveryTaskIsAskedToStopEvenWhenOneThrows) {
  TaskRegistry registry;
  auto a = std::make_shared<FakeTask>("task-a");
  auto b = std::make_shared<FakeTask>("task-b");
  auto retired = std::make_shared<FakeTask>("task-c");
  a->stop_throws = true;
  registry.tasks["a"] = a;
  registry.tasks["b"] = b;
  registry.retired.push_back(retired);
  EXPECT_THROW(registry.StopAll(/*wait=*/true), std::runtime_error);
  EXPECT_EQ(b->stops(), std::vector<bool>{true});
  EXPECT_EQ(retired->stops(), std::vector<bool>{true});
}

TEST_F(BaseRunnerTest, ForceStopCancelsWorkThatHasNotStarted) {
  EchoRunner runner(TestRunnerOptions());
  // A single worker, so the second job has to stay queued for as long as the first one blocks.
  auto pool = std::make_shared<ThreadPool>(1, "worker");
  internal::RunnerState::Of(runner).AdoptWorkerPool(pool);
  std::latch started(1);
  // The job holds its own reference to this latch, so the latch lives until both sides are done
  // with it. `started` is captured by reference and relies on this function outliving the job.
  auto release = std::make_shared<std::latch>(1);
  auto busy = pool->Submit([&started, release] {
    started.count_down();
    release->wait();
  });
  auto queued = pool->Submit([] {});
  // Without this wait force_stop could find the first job still queued and cancel it too, and the
  // test would no longer cover a busy worker.
  started.wait();
  runner.force_stop();  // must not wait for the busy worker
  EXPECT_TRUE(queued.cancelled());
  // Released only after force_stop has returned: had it waited for the worker, the test would hang
  // above. Get() then shows that the job already running was left to finish.
  release->count_down();
  busy.Get();
}

TEST_F(BaseRunnerTest, SigtermStopsTheRunner) {
  LogCapture logs;
  EchoRunner runner(TestRunnerOptions());
  // The default action of SIGTERM ends the process, so reaching the next line already shows that
  // constructing a runner put a handler in place. The effects are waited for, not expected as soon
  // as raise returns.
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_TRUE(logs.WaitFor("Stopping runner..."));
  // The line comes first, the stop right after it.
  EXPECT_TRUE(tessaro_protocol::testing::WaitUntil(
      [&runner] { return internal::RunnerState::Of(runner).is_stop(); }));
}

}  // namespace
}  // namespace tessaro_protocol::internal

/*
 * Tests how aborting an item by its id reaches a registered callback and, for ids that name a
 * task, stops that task. TriggerAbort filters duplicates against a bounded memory of recent ids
 * and hands the work to a separate pool, so tests must drain that pool or wait for a callback or
 * log line before checking results. The callback, the recent ids and the pool are process-wide,
 * which is why the fixture resets them around each test. A stopped task moves from the registry's
 * map to its retired list until it is done.
 */
#include "runner/abort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "support/echo_runner.h"
#include "support/fake_task.h"
#include "support/log_capture.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol::internal {
namespace {

using tessaro_protocol::logging::Level;
using tessaro_protocol::testing::DrainAborts;
using tessaro_protocol::testing::FakeTask;
using tessaro_protocol::testing::LogCapture;

// Collects the ids the abort callback sees, with the thread names it ran on.
class CallbackRecorder {
 public:
  // The callback holds a plain pointer to this recorder, so the recorder must outlive any abort
  // that may still call it.
  AbortCallback callback() {
    return [this](const std::string& id) {
      std::lock_guard lock(mu_);
      ids_.push_back(id);
      // Keeps six characters, "abort-", so that the set has one entry no matter which thread of
      // the pool ran the callback.
      threads_.insert(CurrentThreadName().substr(0, 6));
      cv_.notify_all();
    };
  }
  bool WaitForCount(size_t n) {
    std::unique_lock lock(mu_);
    // Returns false after ten seconds. Because the test is "at least n", surplus calls also
    // satisfy it, and tests that care about them compare the ids as well.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ids_.size() >= n; });
  }
  std::vector<std::string> ids() {
    // The copy is made under the lock because pool threads may still be appending.
    std::lock_guard lock(mu_);
    return ids_;
  }
  std::set<std::string> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ids_;
  std::set<std::string> threads_;
};

class CancellationTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetAbortStateForTesting(); }
  void TearDown() override {
    // Draining comes first, so that an abort still in flight cannot write into the state that was
    // just reset.
    DrainAborts();
    ResetAbortStateForTesting();
  }
};

TEST_F(CancellationTest, ItemIdIsPerThread) {
  EXPECT_EQ(get_item_id(), std::nullopt);
  SetItemId("item-1");
  EXPECT_EQ(get_item_id(), "item-1");
  // The starting text differs from an empty optional, so the check below proves that the other
  // thread really read an empty value.
  std::optional<std::string> seen_elsewhere = "unset";
  std::thread([&] { seen_elsewhere = get_item_id(); }).join();
  EXPECT_EQ(seen_elsewhere, std::nullopt);
  SetItemId(std::nullopt);
  EXPECT_EQ(get_item_id(), std::nullopt);
}

TEST_F(CancellationTest, AbortRunsOnceOnTheAbortPoolAndDuplicatesAreSkipped) {
  LogCapture logs;
  CallbackRecorder recorder;
  register_item_abort_callback(recorder.callback());
  TriggerAbort(nullptr, "item-1");
  TriggerAbort(nullptr, "item-1");
  // An empty id is dropped: it reaches no callback and is not remembered as aborted.
  TriggerAbort(nullptr, "");
  // Callbacks run on other threads, so the recorded ids are complete only after this.
  DrainAborts();
  EXPECT_EQ(recorder.ids(), std::vector<std::string>{"item-1"});
  EXPECT_EQ(recorder.threads(), std::set<std::string>{"abort-"});
  EXPECT_TRUE(logs.Contains(Level::kInfo, "Abort item id 'item-1'"));
  EXPECT_TRUE(logs.Contains(Level::kDebug, "Skipping duplicate abort for item_id item-1"));
  EXPECT_TRUE(IsRecentlyAborted("item-1"));
  EXPECT_FALSE(IsRecentlyAborted(""));
}

TEST_F(CancellationTest, AnIdCanBeAbortedAgainAfterAThousandOthers) {
  CallbackRecorder recorder;
  register_item_abort_callback(recorder.callback());
  TriggerAbort(nullptr, "first");
  for (int i = 0; i < 999; ++i) TriggerAbort(nullptr, "other-" + std::to_string(i));
  // The memory now holds 1 + 999 = 1000 ids. Skipping this duplicate does not renew its place:
  // "first" is still the oldest, so the next new id pushes it out.
  TriggerAbort(nullptr, "first");  // still among the latest 1000: skipped
  TriggerAbort(nullptr, "one-more");
  EXPECT_FALSE(IsRecentlyAborted("first"));
  TriggerAbort(nullptr, "first");
  // The callback runs for first, 999 others, one-more and first again: 1 + 999 + 1 + 1 = 1002. The
  // skipped duplicate adds nothing.
  ASSERT_TRUE(recorder.WaitForCount(1002));
  std::vector<std::string> ids = recorder.ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "first"), 2);
}

TEST_F(CancellationTest, DefaultCallbackLogsAndACallbackErrorIsContained) {
  LogCapture logs;
  // Nothing is registered here, so the callback in place after a reset handles the id, and all it
  // does is log.
  TriggerAbort(nullptr, "item-default");
  ASSERT_TRUE(logs.WaitFor(
      "Item item-default was cancelled, but abort callback not implemented for this model"));

  // An exception from the callback ends as a warning and does not leave the pool's job.
  register_item_abort_callback([](const std::string&) { throw RuntimeError("model gone"); });
  TriggerAbort(nullptr, "item-throws");
  ASSERT_TRUE(logs.WaitFor("Abort callback raised exception for item_id item-throws: model gone"));
  EXPECT_TRUE(logs.Contains(Level::kWarning, "Abort callback raised exception"));
}

TEST_F(CancellationTest, WithoutACallbackOnlyTaskIdsAreRecorded) {
  // Registering null is different from registering nothing: it removes the default callback too.
  // An ordinary id then has nothing to act on and is not remembered, while a task id still is,
  // since it may stop a task.
  register_item_abort_callback(nullptr);
  TriggerAbort(nullptr, "plain-item");
  EXPECT_FALSE(IsRecentlyAborted("plain-item"));
  TriggerAbort(nullptr, "task-abc-1");
  EXPECT_TRUE(IsRecentlyAborted("task-abc-1"));
}

TEST_F(CancellationTest, TaskAbortStopsTheTaskItsItemCreated) {
  LogCapture logs;
  register_item_abort_callback(nullptr);
  auto registry = std::make_shared<TaskRegistry>();
  auto task = std::make_shared<FakeTask>("task-abc-1");
  registry->tasks["abc"] = task;
  std::weak_ptr<FakeTask> weak = task;
  // The registry is now the sole owner, so the weak pointer shows whether the registry still keeps
  // the task.
  task.reset();

  TriggerAbort(registry, "task-abc-1");
  DrainAborts();
  EXPECT_TRUE(logs.Contains(tessaro_protocol::logging::Level::kInfo,
                            "Stopping auto-annotation task 'abc'"));
  EXPECT_TRUE(registry->tasks.empty());
  // Not destroyed by the abort (its destructor may join threads, and the
  // abort held the registry lock): kept until it is done.
  if (std::shared_ptr<FakeTask> retired = weak.lock()) {
    // The stop request passes false, so the abort does not wait for the task to end.
    EXPECT_EQ(retired->stops(), std::vector<bool>{false});
    // The caller of TakeFinishedRetiredLocked must hold this lock. A task that is not done stays
    // in the list, so nothing is handed out yet.
    std::lock_guard guard(registry->lock);
    EXPECT_TRUE(registry->TakeFinishedRetiredLocked().empty());
    retired->set_done(true);
  } else {
    FAIL() << "destroyed by the abort";
  }
  // Declared outside the locked block so that the handles survive it. Dropping them inside could
  // run a destructor that joins threads while the lock is held.
  std::vector<std::shared_ptr<TaskHandle>> finished;
  {
    std::lock_guard guard(registry->lock);
    finished = registry->TakeFinishedRetiredLocked();
  }
  EXPECT_EQ(finished.size(), 1u);
  EXPECT_TRUE(registry->retired.empty());
  finished.clear();
  EXPECT_TRUE(weak.expired());
}

TEST_F(CancellationTest, TaskAbortForAnotherItemOfTheTaskLeavesItRunning) {
  LogCapture logs;
  CallbackRecorder recorder;
  register_item_abort_callback(recorder.callback());
  auto registry = std::make_shared<TaskRegistry>();
  auto task = std::make_shared<FakeTask>("task-abc-1");
  registry->tasks["abc"] = task;

  // Both ids name task abc, but the running task was created by item task-abc-1. The full id has
  // to match, so a late cancellation of another item cannot stop it.
  TriggerAbort(registry, "task-abc-2");
  // Only the callback is waited for, so the checks below rely on the task part of the abort being
  // finished before the callback runs.
  ASSERT_TRUE(recorder.WaitForCount(1));
  EXPECT_TRUE(logs.Contains(Level::kWarning,
                            "Ignoring request to stop auto-annotation task with ID 'abc' because "
                            "cancellation item_id task-abc-2 does not match current task item_id "
                            "task-abc-1."));
  EXPECT_TRUE(task->stops().empty());
  EXPECT_EQ(registry->tasks.size(), 1u);
  EXPECT_EQ(recorder.ids(), std::vector<std::string>{"task-abc-2"});

  // An unregistered task and a malformed task id only reach the callback.
  TriggerAbort(registry, "task-zzz");
  // Nothing stands between the two dashes, so no task id can be extracted. That error becomes a
  // warning and the callback still runs, making 1 + 2 = 3 calls in total.
  TriggerAbort(registry, "task--x");
  ASSERT_TRUE(recorder.WaitForCount(3));
  EXPECT_TRUE(logs.Contains(Level::kWarning,
                            "Stopping auto-annotation task raised exception for item_id task--x: "
                            "Invalid format for auto annotation task item id 'task--x'; missing "
                            "task ID."));
}

TEST_F(CancellationTest, PoolIsRecreatedAfterShutdown) {
  CallbackRecorder recorder;
  register_item_abort_callback(recorder.callback());
  auto first = AbortExecutor();
  shutdown_abort_executor();
  shutdown_abort_executor();  // a second call does nothing
  EXPECT_TRUE(first->is_shutdown());
  // The first abort after a shutdown creates the new pool by itself.
  TriggerAbort(nullptr, "after-shutdown");
  ASSERT_TRUE(recorder.WaitForCount(1));
  EXPECT_NE(AbortExecutor(), first);
}

TEST(TaskIdTest, ExtractsTheTaskIdOrFails) {
  EXPECT_EQ(ExtractTaskIdFromRunnerItemId("task-abc"), "abc");
  // The id ends at the first dash after the "task-" prefix, so "abc" is taken and "-7-x" is
  // ignored. An id without a second dash is used up to its end.
  EXPECT_EQ(ExtractTaskIdFromRunnerItemId("task-abc-7-x"), "abc");
  EXPECT_THROW(ExtractTaskIdFromRunnerItemId("job-abc"), ValueError);
  // The prefix is right in both, but the part after it is empty, which is reported with the full
  // item id in the message.
  for (const char* bad : {"task--x", "task-"}) {
    try {
      ExtractTaskIdFromRunnerItemId(bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid format for auto annotation task item "
                                                   "id '") +
                                           bad + "'; missing task ID.");
    }
  }
}

}  // namespace
}  // namespace tessaro_protocol::internal

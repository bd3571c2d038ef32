#include "utils/thread_pool_executor_limited_deque.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/sync.h"
#include "support/wait.h"

namespace tessaro_protocol {
namespace {

using tessaro_protocol::testing::FakeClock;
using tessaro_protocol::testing::Gate;
using tessaro_protocol::testing::Recorder;
using tessaro_protocol::testing::WaitUntil;
using Executor = ThreadPoolExecutorLimitedDeque<int>;

// One executor of int payloads on a fake clock, with every run, drop and
// block recorded. The first task can be held on its worker by a gate, which
// the harness opens before it destroys the executor.
class Harness {
 public:
  explicit Harness(int max_workers, int max_queue_size,
                   QueueFullBehavior behavior = QueueFullBehavior::kBlock) {
    executor_.emplace(Executor::Options{
        .max_workers = max_workers,
        .max_queue_size = max_queue_size,
        .queue_full_behavior = behavior,
        .block_callback =
            [this](const Executor::Task& task) {
              blocked.Add(task.payload);
              // Allowed from inside the block callback, which holds the lock.
              pending_seen_by_block_callback = executor_->PendingQueueSize();
            },
        .drop_callback =
            [this](const Executor::Task& task) {
              dropped.Add(task.payload);
              shutdown_seen_by_drop_callback = executor_->is_shutdown();
              if (on_drop) on_drop(task.payload);
            },
        .clock = clock,
    });
  }
  ~Harness() {
    // A task still held at the gate would keep its worker, and destroying the executor would never
    // finish. Many tests have opened the gate by now, so a second Open() has to be harmless.
    gate.Open();
    executor_.reset();
  }

  Executor& executor() { return *executor_; }

  // The id is also the payload, so `ran`, `dropped` and `blocked` all name a task by the same
  // number.
  Future<Unit> SubmitRecorded(int id) {
    return executor_->Submit([this](int& v) { ran.Add(v); }, id);
  }
  // Submits a task that holds its worker until the gate opens, and waits
  // until it has started on its worker.
  Future<Unit> SubmitHeld(int id) {
    auto future = executor_->Submit(
        [this](int& v) {
          held_started = true;
          gate.Wait();
          ran.Add(v);
        },
        id);
    // The flag is set from inside the task, so the worker is known to be busy and the whole queue
    // is free for what the test submits next. Nothing resets the flag, so this wait is only
    // meaningful for the first held task of a harness.
    EXPECT_TRUE(WaitUntil([&] { return held_started.load(); }));
    EXPECT_EQ(executor_->running_count(), 1);
    EXPECT_EQ(executor_->PendingQueueSize(), 0);
    return future;
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Gate gate;
  Recorder<int> ran, dropped, blocked;
  // -1 until the block callback has run.
  std::atomic<int> pending_seen_by_block_callback{-1};
  std::atomic<bool> shutdown_seen_by_drop_callback{false};
  std::atomic<bool> held_started{false};
  // Runs in the drop callback, after the drop is recorded.
  std::function<void(int)> on_drop;

 private:
  // Declared last, so it is built after and destroyed before the clock, gate and recorders that
  // its callbacks and tasks use.
  std::optional<Executor> executor_;
};

TEST(ThreadPoolExecutorLimitedDequeTest, ConstructorRefusesEmptyQueueOrNoWorkers) {
  struct Case {
    int max_workers;
    int max_queue_size;
    const char* message;
  };
  // The case with both values 0 breaks both rules and shows that the queue size is checked first.
  for (const Case& c : {Case{1, 0, "max_queue_size must be greater than 0"},
                        Case{1, -3, "max_queue_size must be greater than 0"},
                        Case{0, 0, "max_queue_size must be greater than 0"},
                        Case{0, 1, "max_workers must be greater than 0"}}) {
    SCOPED_TRACE(::testing::Message() << c.max_workers << " workers, queue " << c.max_queue_size);
    try {
      Executor executor({.max_workers = c.max_workers, .max_queue_size = c.max_queue_size});
      ADD_FAILURE() << "constructor must refuse";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  Executor smallest({.max_workers = 1, .max_queue_size = 1});
  EXPECT_EQ(smallest.max_queue_size(), 1);
  EXPECT_EQ(smallest.queue_full_behavior(), QueueFullBehavior::kBlock);
  EXPECT_STREQ(QueueFullBehaviorValue(QueueFullBehavior::kDrop), "drop");
  EXPECT_STREQ(QueueFullBehaviorValue(QueueFullBehavior::kBlock), "block");
}

TEST(ThreadPoolExecutorLimitedDequeTest, TasksRunInOrderWithTheirPayloadAndFinishTheirFutures) {
  Harness h(1, 10);
  std::vector<Future<Unit>> futures;
  for (int i = 0; i < 5; ++i) futures.push_back(h.SubmitRecorded(i));
  // Waiting for each future makes the list below complete; with a single worker, the order of the
  // runs is the order of the queue.
  for (auto& f : futures) f.Get();
  EXPECT_EQ(h.ran.values(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ThreadPoolExecutorLimitedDequeTest, DropWithCapacityOneKeepsOnlyTheNewestTask) {
  Harness h(1, 1, QueueFullBehavior::kDrop);
  auto held = h.SubmitHeld(0);
  std::vector<Future<Unit>> futures;
  // The worker is held and there is one slot, so each submit after the first pushes out its
  // predecessor: 2 drops 1, 3 drops 2, 4 drops 3.
  for (int i = 1; i <= 4; ++i) {
    futures.push_back(h.SubmitRecorded(i));
    EXPECT_EQ(h.executor().PendingQueueSize(), 1);
  }
  EXPECT_EQ(h.dropped.values(), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(h.shutdown_seen_by_drop_callback);
  EXPECT_EQ(h.blocked.size(), 0u);

  h.gate.Open();
  held.Get();
  futures.back().Get();
  EXPECT_EQ(h.ran.values(), (std::vector<int>{0, 4}));
  // A dropped task still settles its future, as cancelled, so a caller waiting on it is not left
  // hanging.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(futures[i].cancelled());
}

TEST(ThreadPoolExecutorLimitedDequeTest,
     BlockedProducerIsToldBeforeEachWaitAndWakesWhenASlotFrees) {
  Harness h(1, 1, QueueFullBehavior::kBlock);
  h.SubmitHeld(0);
  // Takes the only slot, so task 2 has to wait.
  h.SubmitRecorded(1);
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    h.SubmitRecorded(2);
    returned = true;
  });

  // Told once before the first wait; the queue is full meanwhile.
  ASSERT_TRUE(WaitUntil([&] { return h.blocked.size() == 1; }));
  // The callback records the block before it stores the pending size, so the check above does not
  // prove that the size is there. Once the producer waits on the clock, the callback has returned.
  ASSERT_TRUE(h.clock->WaitForWaiters(2));  // the producer and the idle consumer
  EXPECT_EQ(h.pending_seen_by_block_callback, 1);
  // Each 5-second wait that ends with the queue still full tells it again.
  h.clock->AdvanceSeconds(5);
  ASSERT_TRUE(WaitUntil([&] { return h.blocked.size() == 2; }));
  EXPECT_FALSE(returned);
  // The callback is given the task that waits to enter, 2, not task 1 that fills the queue.
  EXPECT_EQ(h.blocked.values(), (std::vector<int>{2, 2}));

  // A free slot wakes it without any further time passing.
  h.gate.Open();
  producer.join();
  EXPECT_TRUE(returned);
  h.executor().WaitUntilIdle();
  EXPECT_EQ(h.ran.values(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(h.blocked.size(), 2u);
}

TEST(ThreadPoolExecutorLimitedDequeTest, SwitchingToDropReleasesABlockedProducer) {
  Harness h(1, 1, QueueFullBehavior::kBlock);
  h.SubmitHeld(0);
  h.SubmitRecorded(1);
  std::thread producer([&] { h.SubmitRecorded(2); });
  ASSERT_TRUE(WaitUntil([&] { return h.blocked.size() == 1; }));

  // The worker is still held, so no slot frees by itself: the switch has to wake the producer,
  // which then drops task 1, the oldest, to let task 2 in.
  h.executor().set_queue_full_behavior(QueueFullBehavior::kDrop);
  producer.join();
  EXPECT_EQ(h.dropped.values(), (std::vector<int>{1}));
  h.gate.Open();
  h.executor().WaitUntilIdle();
  EXPECT_EQ(h.ran.values(), (std::vector<int>{0, 2}));
}

TEST(ThreadPoolExecutorLimitedDequeTest, ShutdownFailsABlockedProducerAndRunsWhatIsQueued) {
  Harness h(1, 1, QueueFullBehavior::kBlock);
  h.SubmitHeld(0);
  h.SubmitRecorded(1);
  std::optional<std::string> producer_error;
  std::thread producer([&] {
    try {
      h.SubmitRecorded(2);
    } catch (const RuntimeError& e) {
      producer_error = e.what();
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return h.blocked.size() == 1; }));

  std::atomic<bool> shutdown_returned{false};
  // Needs its own thread, because a waiting shutdown cannot return before this thread opens the
  // gate.
  std::thread stopper([&] {
    h.executor().Shutdown(/*wait=*/true, /*cancel_futures=*/false);
    shutdown_returned = true;
  });
  // Joined with the gate still closed, so it is the shutdown that releases the producer and not a
  // free slot.
  producer.join();
  EXPECT_EQ(producer_error, "Cannot submit new work after shutdown");
  EXPECT_TRUE(h.executor().is_shutdown());
  EXPECT_FALSE(shutdown_returned);  // task 0 still holds its worker

  h.gate.Open();
  stopper.join();
  // Task 1 was accepted before the shutdown and still runs. Task 2 was refused by an exception, so
  // it is neither run nor reported as dropped.
  EXPECT_EQ(h.ran.values(), (std::vector<int>{0, 1}));
  EXPECT_EQ(h.dropped.size(), 0u);
  try {
    h.SubmitRecorded(3);
    FAIL() << "submit after shutdown must fail";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Cannot submit new work after shutdown");
  }
  EXPECT_EQ(h.executor().PendingQueueSize(), 0);
}

// The parameter is the full-queue behavior; a cancelling shutdown must discard in the same way
// under both.
class ShutdownWithCancelTest : public ::testing::TestWithParam<QueueFullBehavior> {};

TEST_P(ShutdownWithCancelTest, DropsEveryPendingTaskOldestFirstAndWaitsForTheRunningOne) {
  Harness h(1, 3, GetParam());
  h.SubmitHeld(0);
  std::vector<Future<Unit>> pending;
  // Three tasks fill the queue exactly: one more would block this thread under kBlock, or cause a
  // drop before the shutdown under kDrop.
  for (int i = 1; i <= 3; ++i) pending.push_back(h.SubmitRecorded(i));

  std::atomic<bool> shutdown_returned{false};
  std::thread stopper([&] {
    h.executor().Shutdown(/*wait=*/true, /*cancel_futures=*/true);
    shutdown_returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return h.dropped.size() == 3; }));
  EXPECT_EQ(h.dropped.values(), (std::vector<int>{1, 2, 3}));
  // Tells this drop from one caused by a full queue, where the callback sees false.
  EXPECT_TRUE(h.shutdown_seen_by_drop_callback);
  EXPECT_EQ(h.executor().PendingQueueSize(), 0);
  for (auto& f : pending) EXPECT_TRUE(f.cancelled());
  // The pending tasks are discarded while task 0 is still running, but the call itself waits for
  // it.
  EXPECT_FALSE(shutdown_returned);

  h.gate.Open();
  stopper.join();
  EXPECT_EQ(h.ran.values(), (std::vector<int>{0}));
  EXPECT_EQ(h.executor().running_count(), 0);
}

// The generator names the two instances "block" and "drop".
INSTANTIATE_TEST_SUITE_P(BothBehaviors, ShutdownWithCancelTest,
                         ::testing::Values(QueueFullBehavior::kBlock, QueueFullBehavior::kDrop),
                         [](const auto& info) { return QueueFullBehaviorValue(info.param); });

// The shutdown lets its lock go while it tells the owner of each discarded
// task; a worker that frees up meanwhile must not run one of them.
TEST(ThreadPoolExecutorLimitedDequeTest, ACancellingShutdownRunsNothingItDiscards) {
  Harness h(1, 10);
  h.SubmitHeld(0);
  for (int i = 1; i <= 5; ++i) h.SubmitRecorded(i);
  // The hook has no lock of its own, so it is set before any drop can happen: five tasks fit in a
  // queue of 10.
  h.on_drop = [&h](int id) {
    if (id != 1) return;
    // Frees the worker in the middle of the first drop callback, before tasks 2 to 5 have been
    // reported, and waits until task 0 is over. This gives the worker its chance to take one of
    // them, which `ran` would show.
    h.gate.Open();
    EXPECT_TRUE(WaitUntil([&h] { return h.executor().running_count() == 0; }));
  };
  h.executor().Shutdown(/*wait=*/true, /*cancel_futures=*/true);
  EXPECT_EQ(h.ran.values(), (std::vector<int>{0}));
  EXPECT_EQ(h.dropped.values(), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(ThreadPoolExecutorLimitedDequeTest, ShutdownWithoutWaitDiscardsWhatIsStillPending) {
  tessaro_protocol::testing::LogCapture logs;
  Harness h(1, 3);
  h.SubmitHeld(0);
  h.SubmitRecorded(1);
  h.SubmitRecorded(2);
  // Has to return while task 0 holds the worker, since this same thread opens the gate afterwards.
  h.executor().Shutdown(/*wait=*/false, /*cancel_futures=*/false);

  // The held task finishes; the workers refuse the rest, which is dropped
  // in order rather than lost.
  h.gate.Open();
  h.executor().WaitUntilIdle();
  EXPECT_EQ(h.ran.values(), (std::vector<int>{0}));
  EXPECT_EQ(h.dropped.values(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(h.shutdown_seen_by_drop_callback);
  // Discarding at shutdown is an expected path and must not be logged as an error.
  EXPECT_FALSE(logs.Contains(tessaro_protocol::logging::Level::kError, "limited-deque"));
}

// A discarded task has left the queue before its drop callback runs; the
// executor is not idle until that callback has returned, or a caller of
// WaitUntilIdle() could miss a drop it is about to count.
TEST(ThreadPoolExecutorLimitedDequeTest, WaitUntilIdleWaitsForADropCallbackUnderWay) {
  Harness h(1, 3);
  h.SubmitHeld(0);
  h.SubmitRecorded(1);
  Gate drop_gate;
  std::atomic<bool> in_drop{false};
  h.on_drop = [&](int) {
    in_drop = true;
    drop_gate.Wait();
  };
  std::thread stopper([&h] { h.executor().Shutdown(/*wait=*/false, /*cancel_futures=*/true); });
  ASSERT_TRUE(WaitUntil([&] { return in_drop.load(); }));
  h.gate.Open();
  ASSERT_TRUE(WaitUntil([&h] { return h.executor().running_count() == 0; }));
  ASSERT_TRUE(h.clock->WaitForWaitersAtMost(0));  // the consumer has ended

  std::atomic<bool> idle{false};
  std::thread waiter([&] {
    h.executor().WaitUntilIdle();
    idle = true;
  });
  EXPECT_TRUE(h.clock->WaitForWaiters(1));  // waiting, not returned
  EXPECT_FALSE(idle.load());
  drop_gate.Open();
  waiter.join();
  stopper.join();
  EXPECT_TRUE(idle.load());
  EXPECT_EQ(h.dropped.values(), (std::vector<int>{1}));
}

TEST(ThreadPoolExecutorLimitedDequeTest, WaitUntilIdleHonoursTheStopEvent) {
  Harness h(1, 3);
  h.executor().WaitUntilIdle();  // idle: returns at once

  h.SubmitHeld(0);
  Event already_set(h.clock);
  already_set.set();
  h.executor().WaitUntilIdle(&already_set);  // busy, but told to stop

  Event later(h.clock);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    h.executor().WaitUntilIdle(&later);
    returned = true;
  });
  // Without this, `returned` could be false just because the thread had not started waiting yet.
  ASSERT_TRUE(h.clock->WaitForWaiters(2));  // the waiter and the idle consumer
  EXPECT_FALSE(returned);
  later.set();
  waiter.join();
  // Task 0 is still running, so it was the event and not idleness that ended the wait.
  EXPECT_EQ(h.executor().running_count(), 1);

  h.gate.Open();
  h.executor().WaitUntilIdle();
  EXPECT_EQ(h.executor().running_count(), 0);
}

TEST(ThreadPoolExecutorLimitedDequeTest, AFailingTaskLeavesTheExecutorUsable) {
  Harness h(1, 2);
  auto failing = h.executor().Submit([](int&) { throw ValueError("task failed"); }, 0);
  // Wait() returns normally once the task has failed; the stored exception comes out of Get().
  failing.Wait();
  EXPECT_THROW(failing.Get(), ValueError);
  h.executor().WaitUntilIdle();
  EXPECT_EQ(h.executor().running_count(), 0);
  // There is only one worker slot, so this run shows that the failed task gave it back.
  h.SubmitRecorded(1).Get();
  EXPECT_EQ(h.ran.values(), (std::vector<int>{1}));
}

TEST(ThreadPoolExecutorLimitedDequeTest, ThrowingCallbacksReachTheCallerAndLoseNoSlot) {
  // These objects are shared by both blocks and declared outside them, so they outlive the
  // executors whose tasks use them.
  auto clock = std::make_shared<FakeClock>();
  Gate gate;
  Recorder<int> ran;
  auto held = [&](int& v) {
    gate.Wait();
    ran.Add(v);
  };
  auto record = [&](int& v) { ran.Add(v); };
  {
    // A failing block callback: the new task is not queued.
    Executor executor({.max_workers = 1,
                       .max_queue_size = 1,
                       .block_callback = [](const Executor::Task&) { throw ValueError("block"); },
                       .clock = clock});
    executor.Submit(held, 0);
    // Does by hand what SubmitHeld() does in the harness: task 0 must be off the queue before task
    // 1 can take the single slot.
    ASSERT_TRUE(WaitUntil([&] { return executor.running_count() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return executor.PendingQueueSize() == 0; }));
    executor.Submit(record, 1);
    // The exception from the callback comes out of the Submit() that found the queue full. Task 1
    // keeps its place.
    EXPECT_THROW(executor.Submit(record, 2), ValueError);
    EXPECT_EQ(executor.PendingQueueSize(), 1);
    gate.Open();
    executor.WaitUntilIdle();
    EXPECT_EQ(ran.values(), (std::vector<int>{0, 1}));
  }
  {
    // A failing drop callback: the oldest task is gone, the new one is not
    // queued, and shutdown's remaining steps still happen in the destructor.
    Gate second_gate;
    Recorder<int> dropped;
    Executor executor({.max_workers = 1,
                       .max_queue_size = 1,
                       .queue_full_behavior = QueueFullBehavior::kDrop,
                       .drop_callback =
                           [&](const Executor::Task& task) {
                             dropped.Add(task.payload);
                             throw ValueError("drop");
                           },
                       .clock = clock});
    executor.Submit([&](int&) { second_gate.Wait(); }, 10);
    ASSERT_TRUE(WaitUntil([&] { return executor.running_count() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return executor.PendingQueueSize() == 0; }));
    executor.Submit(record, 11);
    // Task 11 is taken out first, then its callback throws before 12 is added, which leaves the
    // queue empty.
    EXPECT_THROW(executor.Submit(record, 12), ValueError);
    EXPECT_EQ(executor.PendingQueueSize(), 0);
    // Fits without a drop, so the failed submit did not use up the slot.
    executor.Submit(record, 13);
    // Discarding 13 throws out of the shutdown. Task 10 is still held, so the call cannot have
    // waited for it, although wait is true.
    EXPECT_THROW(executor.Shutdown(/*wait=*/true, /*cancel_futures=*/true), ValueError);
    EXPECT_TRUE(executor.is_shutdown());
    EXPECT_EQ(dropped.values(), (std::vector<int>{11, 13}));
    // Has to come before the end of the block, where destroying the executor waits for task 10.
    second_gate.Open();
  }
  // Unchanged since the first block: none of 11, 12 and 13 ever ran.
  EXPECT_EQ(ran.values(), (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace tessaro_protocol

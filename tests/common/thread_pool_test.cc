/*
 * Exercises a bounded worker pool and the futures that its Submit returns: results, stored
 * exceptions, thread names, shutdown, cancelling and timed waits. Latches steer the scheduling in
 * place of sleeps. Several tests hold a one-worker pool in a blocking task, so that whatever is
 * submitted next stays queued until the latch opens.
 */
#include "common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>

#include "support/fake_clock.h"

namespace tessaro_protocol {
namespace {

TEST(ThreadPoolTest, ResultsAndErrorsLandInTheFuture) {
  ThreadPool pool(2, "test");
  auto value = pool.Submit([] { return 42; });
  auto failure = pool.Submit([]() -> int { throw ValueError("bad input"); });
  auto nothing = pool.Submit([] {});
  EXPECT_EQ(value.Get(), 42);
  EXPECT_THROW(failure.Get(), ValueError);
  EXPECT_EQ(ExceptionText(failure.error()), "bad input");
  nothing.Get();
  EXPECT_TRUE(nothing.done());
}

TEST(ThreadPoolTest, ThreadsAreNamedAfterThePrefixAndBoundedByMaxWorkers) {
  ThreadPool pool(2, "abort-");
  std::latch both_running(2);
  std::mutex mu;
  std::set<std::string> names;
  std::vector<Future<Unit>> futures;
  for (int i = 0; i < 6; ++i) {
    futures.push_back(pool.Submit([&, i] {
      // The first two tasks wait for each other, which needs two threads at once. Without this,
      // one quick worker could run all six tasks and the set would hold a single name.
      if (i < 2) both_running.arrive_and_wait();
      std::lock_guard lock(mu);
      names.insert(CurrentThreadName());
    }));
  }
  for (auto& f : futures) f.Get();
  EXPECT_EQ(names, (std::set<std::string>{"abort-_0", "abort-_1"}));
}

TEST(ThreadPoolTest, SubmitAfterShutdownFailsWithItsOwnKindAndTheShutdownText) {
  ThreadPool pool(1, "test");
  pool.Shutdown();
  EXPECT_TRUE(pool.is_shutdown());
  try {
    pool.Submit([] {});
    FAIL() << "submit after shutdown must fail";
  } catch (const ExecutorShutdownError& e) {
    EXPECT_STREQ(e.kind(), "RuntimeError");
    EXPECT_NE(std::string(e.what()).find("cannot schedule new futures after"), std::string::npos);
  }
}

TEST(ThreadPoolTest, ShutdownWithCancelWithdrawsQueuedWorkOnly) {
  ThreadPool pool(1, "test");
  std::latch started(1), release(1);
  auto running = pool.Submit([&] {
    started.count_down();
    release.wait();
    return 1;
  });
  auto queued = pool.Submit([] { return 2; });
  // Shutdown must come after the first task has started; otherwise that task could still be queued
  // and be cancelled too.
  started.wait();
  std::thread stopper([&] { pool.Shutdown(/*wait=*/true, /*cancel_futures=*/true); });
  // The queued work is cancelled at once; the running one finishes.
  queued.Wait();
  EXPECT_TRUE(queued.cancelled());
  EXPECT_THROW(queued.Get(), CancelledError);
  release.count_down();
  stopper.join();
  EXPECT_EQ(running.Get(), 1);
}

TEST(ThreadPoolTest, ShutdownWithoutWaitAbandonsABlockedWorker) {
  // Shared and captured by value, because the worker goes on using the latch after the pool's
  // scope has ended.
  auto release = std::make_shared<std::latch>(1);
  Future<Unit> blocked;
  {
    ThreadPool pool(1, "reader");
    blocked = pool.Submit([release] { release->wait(); });
    pool.Shutdown(/*wait=*/false);
  }  // must not wait for the blocked worker
  EXPECT_FALSE(blocked.done());
  release->count_down();
  blocked.Wait();
}

TEST(ThreadPoolTest, CancelWithdrawsOnlyWorkThatHasNotStarted) {
  ThreadPool pool(1, "test");
  std::latch started(1), release(1);
  auto first = pool.Submit([&] {
    started.count_down();
    release.wait();
  });
  auto second = pool.Submit([] {});
  started.wait();
  EXPECT_FALSE(first.Cancel());
  EXPECT_TRUE(second.Cancel());
  release.count_down();
  first.Get();
}

TEST(ThreadPoolTest, FutureWaitUsesTheGivenClock) {
  tessaro_protocol::testing::FakeClock clock;
  ThreadPool pool(1, "test");
  std::latch release(1);
  auto slow = pool.Submit([&] { release.wait(); });
  std::atomic<bool> waited{true};
  std::thread waiter([&] { waited = slow.WaitFor(clock, Seconds(46)); });
  // The clock may move only once the waiter is registered. If it moved earlier, the 46 seconds
  // would count from the later time and the wait would not end.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.AdvanceSeconds(46);
  waiter.join();
  EXPECT_FALSE(waited);
  release.count_down();
  slow.Get();
}

}  // namespace
}  // namespace tessaro_protocol

/*
 * Checks the waiting functions of the real clock and of the fake clock that other tests can drive
 * by hand. The real one is tested with waits that end early, so nothing sleeps for the full
 * timeout. With the fake one, a thread blocks and the test moves time forward, which needs a fixed
 * order: wait until the thread is registered, then advance.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/clock.h"
#include "support/fake_clock.h"

namespace tessaro_protocol {
namespace {

using tessaro_protocol::testing::FakeClock;

TEST(ClockTest, SystemClockWaitReturnsAsSoonAsThePredicateHolds) {
  SystemClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  // The thread may set the flag before or after the wait begins. The predicate covers both orders,
  // as a missed notification does no harm when the flag is already true.
  std::thread setter([&] {
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(clock.WaitFor(lock, cv, Seconds(60), [&] { return ready; }));
  lock.unlock();
  setter.join();
}

TEST(ClockTest, SystemClockPollLooksOnceWithoutBlockingOrUntilThePollSucceeds) {
  SystemClock clock;
  std::vector<std::chrono::system_clock::time_point> deadlines;
  auto failing = [&](std::chrono::system_clock::time_point until) {
    deadlines.push_back(until);
    return false;
  };
  // A zero timeout is a single look with a deadline already passed.
  EXPECT_FALSE(clock.PollFor(Duration::zero(), failing));
  ASSERT_EQ(deadlines.size(), 1u);
  EXPECT_LT(deadlines[0], std::chrono::system_clock::now() - std::chrono::hours(1));

  // A poll that succeeds on its third call ends the wait there, each call
  // given the same deadline.
  deadlines.clear();
  int calls = 0;
  EXPECT_TRUE(clock.PollFor(Seconds(60), [&](std::chrono::system_clock::time_point until) {
    deadlines.push_back(until);
    return ++calls == 3;
  }));
  ASSERT_EQ(deadlines.size(), 3u);
  EXPECT_EQ(deadlines[0], deadlines[2]);
  // The deadline lies 60 seconds ahead, and comparing with 50 leaves 10 seconds for a slow
  // machine.
  EXPECT_GT(deadlines[0], std::chrono::system_clock::now() + std::chrono::seconds(50));
}

TEST(ClockTest, FakeSleepBlocksUntilTheClockIsAdvancedPastIt) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.SleepFor(Seconds(300));
    woke = true;
  });
  // Advancing before the sleeper has registered would start its 300 seconds from a later time, and
  // join() would then block.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.AdvanceSeconds(299);
  EXPECT_FALSE(woke);
  clock.AdvanceSeconds(1);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>{Seconds(300)});
}

TEST(ClockTest, FakeTimedWaitTimesOutOnlyOnFakeTime) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  // Starts as true so that the final false must come from WaitFor().
  std::atomic<bool> result{true};
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    result = clock.WaitFor(lock, cv, Seconds(46), [] { return false; });
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.AdvanceSeconds(46);
  waiter.join();
  EXPECT_FALSE(result);
}

TEST(ClockTest, AutoAdvanceMovesTimeByEachSleep) {
  FakeClock clock(1000.0, /*auto_advance=*/true);
  clock.SleepFor(Seconds(1.5));
  clock.SleepFor(Seconds(0.5));
  EXPECT_DOUBLE_EQ(clock.WallSeconds(), 1002.0);
  // Wall time starts at the given 1000 and monotonic time at zero, so the same 1.5 + 0.5 seconds
  // give 1002 and 2.
  EXPECT_EQ(clock.MonotonicNow(), Seconds(2));
}

}  // namespace
}  // namespace tessaro_protocol

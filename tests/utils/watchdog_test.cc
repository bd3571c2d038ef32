#include "utils/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/sync.h"
#include "support/wait.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

using tessaro_protocol::testing::FakeClock;
using tessaro_protocol::testing::Gate;
using tessaro_protocol::testing::WaitUntil;

TEST(WatchdogTest, ConstructorRefusesANonPositiveIntervalOrAnEmptyFunction) {
  struct Case {
    Duration interval;
    std::function<void()> function;
    const char* message;
  };
  const Case cases[] = {{Duration::zero(), [] {}, "interval must be greater than 0"},
                        {Seconds(-1), [] {}, "interval must be greater than 0"},
                        {Seconds(1), nullptr, "function must be a callable"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      Watchdog watchdog(c.interval, c.function);
      ADD_FAILURE() << "constructor must refuse";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(WatchdogTest, ResetsKeepItQuietAndItFiresOnceAnIntervalAfterTheLastReset) {
  auto clock = std::make_shared<FakeClock>();
  std::atomic<int> calls{0};
  std::atomic<int64_t> fired_at{-1};
  Watchdog watchdog(
      Seconds(1),
      [&] {
        fired_at = clock->MonotonicNow().count();
        calls.fetch_add(1);
      },
      clock);
  watchdog.start();
  for (int i = 0; i < 6; ++i) {
    clock->AdvanceSeconds(0.5);
    watchdog.reset();
  }
  const Duration last_reset = clock->MonotonicNow();
  clock->AdvanceSeconds(0.9);
  clock->AdvanceSeconds(0.1);
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
  // Not at 0.9 s: the first look at the clock past the deadline fired it.
  EXPECT_EQ(fired_at.load(), (last_reset + Seconds(1)).count());

  // At most once: later resets and time change nothing.
  watchdog.reset();
  clock->AdvanceSeconds(5);
  watchdog.stop();
  EXPECT_EQ(calls.load(), 1);
}

// A clock that moves past the deadline just after the watchdog's thread
// has read it, before that thread starts to wait.
class ClockThatMovesOnItsSecondReading : public FakeClock {
 public:
  Duration MonotonicNow() override {
    const Duration now = FakeClock::MonotonicNow();
    if (readings_.fetch_add(1) == 1) Advance(Seconds(5));
    return now;
  }

 private:
  std::atomic<int> readings_{0};
};

TEST(WatchdogTest, FiresWhenTheClockPassesTheDeadlineBeforeItsThreadWaits) {
  auto clock = std::make_shared<ClockThatMovesOnItsSecondReading>();
  std::atomic<bool> fired{false};
  Watchdog watchdog(
      Seconds(1), [&] { fired = true; }, clock);
  watchdog.start();  // the first reading sets the deadline
  ASSERT_TRUE(WaitUntil([&] { return fired.load(); }));
}

TEST(WatchdogTest, StopBeforeTheIntervalEndsItWithoutACall) {
  auto clock = std::make_shared<FakeClock>();
  std::atomic<int> calls{0};
  Watchdog watchdog(
      Seconds(1), [&] { calls.fetch_add(1); }, clock);
  watchdog.start();
  clock->AdvanceSeconds(0.5);
  watchdog.stop();  // returns once the thread has ended
  clock->AdvanceSeconds(5);
  watchdog.stop();  // again: returns at once
  EXPECT_EQ(calls.load(), 0);
}

TEST(WatchdogTest, StopBeforeStartMakesTheThreadEndAtOnce) {
  auto clock = std::make_shared<FakeClock>();
  std::atomic<int> calls{0};
  Watchdog watchdog(
      Seconds(1), [&] { calls.fetch_add(1); }, clock);
  watchdog.stop();
  watchdog.start();
  clock->AdvanceSeconds(5);
  watchdog.stop();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_THROW(watchdog.start(), RuntimeError);
}

TEST(WatchdogTest, FunctionMayStopItsOwnWatchdogWhileAnotherThreadWaitsInStop) {
  auto clock = std::make_shared<FakeClock>();
  Gate finish;
  std::atomic<bool> inner_stop_returned{false};
  std::unique_ptr<Watchdog> watchdog;
  watchdog = std::make_unique<Watchdog>(
      Seconds(1),
      [&] {
        watchdog->stop();  // must not wait for its own thread
        inner_stop_returned = true;
        finish.Wait();
      },
      clock);
  watchdog->start();
  clock->AdvanceSeconds(1);
  ASSERT_TRUE(WaitUntil([&] { return inner_stop_returned.load(); }));

  std::atomic<bool> outer_stop_returned{false};
  std::thread stopper([&] {
    watchdog->stop();  // waits for the function to return
    outer_stop_returned = true;
  });
  EXPECT_FALSE(outer_stop_returned);
  finish.Open();
  stopper.join();
  EXPECT_TRUE(outer_stop_returned);
}

TEST(WatchdogTest, FunctionMayDestroyItsOwnWatchdog) {
  auto clock = std::make_shared<FakeClock>();
  std::atomic<bool> done{false};
  std::unique_ptr<Watchdog> self;
  self = std::make_unique<Watchdog>(
      Seconds(1),
      [&] {
        self.reset();  // the cleanup of a task that owns its watchdog
        done = true;
      },
      clock);
  self->start();
  clock->AdvanceSeconds(1);
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
}

// The cleanup of a task that owns its watchdog, while the task's stop() on
// another thread is waiting for the watchdog's function.
TEST(WatchdogTest, FunctionMayDestroyItsOwnWatchdogWhileAnotherThreadWaitsInStop) {
  auto clock = std::make_shared<FakeClock>();
  Gate destroy;
  std::atomic<bool> in_function{false};
  std::atomic<bool> destroyed{false};
  std::unique_ptr<Watchdog> self;
  self = std::make_unique<Watchdog>(
      Seconds(1),
      [&] {
        in_function = true;
        destroy.Wait();
        self.reset();
        destroyed = true;
      },
      clock);
  Watchdog* watchdog = self.get();
  watchdog->start();
  clock->AdvanceSeconds(1);
  ASSERT_TRUE(WaitUntil([&] { return in_function.load(); }));

  std::atomic<bool> stopping{false};
  std::atomic<bool> stop_returned{false};
  std::thread stopper([&] {
    stopping = true;
    watchdog->stop();
    stop_returned = true;
  });
  // Once the stopper is inside stop(), it waits there for the function.
  ASSERT_TRUE(WaitUntil([&] { return stopping.load(); }));
  ASSERT_FALSE(WaitUntil([&] { return stop_returned.load(); }, std::chrono::milliseconds(50)));
  destroy.Open();
  ASSERT_TRUE(WaitUntil([&] { return stop_returned.load(); }));
  stopper.join();
  EXPECT_TRUE(destroyed);
}

TEST(WatchdogTest, AnErrorFromTheFunctionIsLoggedAndContained) {
  tessaro_protocol::testing::LogCapture logs;
  auto clock = std::make_shared<FakeClock>();
  Watchdog watchdog(
      Seconds(1), [] { throw RuntimeError("upload stalled"); }, clock);
  watchdog.start();
  clock->AdvanceSeconds(1);
  ASSERT_TRUE(logs.WaitFor("Watchdog function failed"));
  EXPECT_TRUE(logs.Contains(tessaro_protocol::logging::Level::kError, "upload stalled"));
  watchdog.stop();
}

}  // namespace
}  // namespace tessaro_protocol

/*
 * Checks the scoped lock types by what others can do while they live: FreeForOthers, or a second
 * thread, tells whether the mutex can be taken at that moment. Condition variable waits are given
 * the lock's native() form, so they release and retake the same mutex that MutexLock holds.
 */
#include "common/mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "common/thread_annotations.h"
#include "support/fake_clock.h"
#include "support/mutex_probe.h"

namespace tessaro_protocol {
namespace {

using testing::FreeForOthers;

TEST(MutexTest, MutexLockHoldsForItsScopeAndCanLetGoEarly) {
  Mutex mu;
  {
    MutexLock lock(&mu);
    EXPECT_FALSE(FreeForOthers(mu));
    lock.Unlock();
    EXPECT_TRUE(FreeForOthers(mu));
    lock.Lock();
    EXPECT_FALSE(FreeForOthers(mu));
  }
  EXPECT_TRUE(FreeForOthers(mu));
  {
    MutexLock lock(&mu);
    lock.Unlock();
  }  // not held at the end of the scope: nothing to release
  EXPECT_TRUE(FreeForOthers(mu));
}

TEST(MutexTest, MutexUnlockTakesTheMutexAgainAlsoAfterAnError) {
  Mutex mu;
  MutexLock lock(&mu);
  {
    MutexUnlock unlock(&mu);
    EXPECT_TRUE(FreeForOthers(mu));
  }
  EXPECT_FALSE(FreeForOthers(mu));
  auto call_out = [&]() TESSARO_REQUIRES(mu) {
    // Unwinding destroys this object as the exception leaves, which takes mu again, so the outer
    // MutexLock still holds what it will release.
    MutexUnlock unlock(&mu);
    throw std::runtime_error("callback failed");
  };
  EXPECT_THROW(call_out(), std::runtime_error);
  EXPECT_FALSE(FreeForOthers(mu));
}

struct Flag {
  Mutex mu;
  std::condition_variable cv;
  bool ready TESSARO_GUARDED_BY(mu) = false;
};

TEST(MutexTest, ConditionVariableWaitsGoThroughTheNativeLock) {
  Flag flag;
  std::thread producer([&] {
    MutexLock lock(&flag.mu);
    flag.ready = true;
    flag.cv.notify_all();
  });
  {
    MutexLock lock(&flag.mu);
    // The predicate covers both orders: if the producer has already set ready, the wait returns
    // without sleeping and no notification is missed.
    flag.cv.wait(lock.native(), [&]() TESSARO_REQUIRES(flag.mu) { return flag.ready; });
    EXPECT_TRUE(flag.ready);
  }
  producer.join();

  // The same lock serves the clock's timed waits, and is held again after.
  tessaro_protocol::testing::FakeClock clock;
  MutexLock lock(&flag.mu);
  EXPECT_TRUE(clock.WaitFor(lock.native(), flag.cv, Seconds(1),
                            [&]() TESSARO_REQUIRES(flag.mu) { return flag.ready; }));
  EXPECT_FALSE(FreeForOthers(flag.mu));
}

TEST(SharedMutexTest, ReadersShareTheMutex) {
  SharedMutex mu;
  auto reader_can_enter = [&] {
    bool entered = false;
    // Joined before entered is read, so the two threads cannot race on it; a reader shut out would
    // block here rather than yield false.
    std::thread([&] {
      ReaderMutexLock lock(&mu);
      entered = true;
    }).join();
    return entered;
  };
  {
    ReaderMutexLock lock(&mu);
    EXPECT_TRUE(reader_can_enter());
  }
  { WriterMutexLock lock(&mu); }
  EXPECT_TRUE(reader_can_enter());
}

}  // namespace
}  // namespace tessaro_protocol

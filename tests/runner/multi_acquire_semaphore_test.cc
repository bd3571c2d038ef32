/*
 * Checks a counting semaphore whose callers take several permits at once and are served strictly
 * in arrival order. Most tests take permits on the main thread, park helper threads in the queue
 * one at a time, then release and look at the free count, the queue length and the order of
 * admission. Waiting for the queue length after each helper starts is what fixes the arrival
 * order. The last test drops the script and lets eight threads compete, to check that the capacity
 * holds.
 */
#include "runner/multi_acquire_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

// Starts acquire(n) on its own thread and records when it returns.
class Acquirer {
 public:
  Acquirer(MultiAcquireSemaphore& sem, int n, std::vector<int>& order, std::mutex& mu)
      : thread_([&sem, n, &order, &mu, this] {
          sem.acquire(n);
          std::lock_guard lock(mu);
          order.push_back(n);
          done_ = true;
        }) {}
  // The join blocks until acquire has returned, so leaving the inner block of a test means that
  // each queued caller was admitted. A release too few hangs here.
  ~Acquirer() { thread_.join(); }
  bool done() const { return done_; }

 private:
  // Declared before thread_, since members are initialized in this order and the thread sets the
  // flag.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Waits until `n` callers are queued (the semaphore's own count).
void WaitForQueued(const MultiAcquireSemaphore& sem, int n) {
  while (sem.waiting() < n) std::this_thread::yield();
}

TEST(MultiAcquireSemaphoreTest, LaterSmallRequestWaitsBehindAQueuedLargeOne) {
  MultiAcquireSemaphore sem(4);
  std::mutex mu;
  std::vector<int> order;
  sem.acquire(3);
  {
    Acquirer three(sem, 3, order, mu);
    WaitForQueued(sem, 1);
    Acquirer one(sem, 1, order, mu);
    WaitForQueued(sem, 2);
    // One permit is free, yet the 1-permit caller is behind the queued 3.
    EXPECT_EQ(sem.available(), 1);
    EXPECT_FALSE(one.done());

    // One release admits both, in queue order, as long as each fits.
    sem.release(3);
  }
  // The one free permit and the three released make 4, which the 3 and the 1 use up. Only the size
  // is checked, because both are admitted together and may record themselves in either order.
  EXPECT_EQ(order.size(), 2u);
  EXPECT_EQ(sem.available(), 0);
  EXPECT_EQ(sem.waiting(), 0);
}

TEST(MultiAcquireSemaphoreTest, PermitsGoToWaitersStrictlyInArrivalOrder) {
  MultiAcquireSemaphore sem(4);
  std::mutex mu;
  std::vector<int> order;
  sem.acquire(4);
  {
    Acquirer three(sem, 3, order, mu);
    WaitForQueued(sem, 1);
    Acquirer one(sem, 1, order, mu);
    WaitForQueued(sem, 2);

    sem.release(3);  // the head takes all three; the 1 keeps waiting
    while (!three.done()) std::this_thread::yield();
    EXPECT_EQ(sem.available(), 0);
    EXPECT_EQ(sem.waiting(), 1);
    EXPECT_FALSE(one.done());

    // Released only after the 3 has recorded itself, which makes the order checked below certain.
    sem.release(1);
  }
  EXPECT_EQ(order, (std::vector<int>{3, 1}));
}

TEST(MultiAcquireSemaphoreTest, ReleaseAdmitsNobodyWhenTheHeadDoesNotFit) {
  MultiAcquireSemaphore sem(4);
  std::mutex mu;
  std::vector<int> order;
  sem.acquire(4);
  {
    Acquirer three(sem, 3, order, mu);
    WaitForQueued(sem, 1);
    Acquirer one(sem, 1, order, mu);
    WaitForQueued(sem, 2);

    // Two free permits would suit the 1, but the 3 at the head does not fit and holds it back.
    sem.release(2);
    EXPECT_EQ(sem.available(), 2);
    EXPECT_EQ(sem.waiting(), 2);
    EXPECT_TRUE(order.empty());

    sem.release(2);  // 4 free: the 3 goes first, then the 1 fits
  }
  EXPECT_EQ(order.size(), 2u);
  EXPECT_EQ(sem.available(), 0);
}

TEST(MultiAcquireSemaphoreTest, ZeroPermitsPassAtOnceOnlyWhenNobodyWaits) {
  MultiAcquireSemaphore sem(2);
  sem.acquire(0);
  EXPECT_EQ(sem.available(), 2);

  std::mutex mu;
  std::vector<int> order;
  sem.acquire(2);
  {
    Acquirer two(sem, 2, order, mu);
    WaitForQueued(sem, 1);
    Acquirer zero(sem, 0, order, mu);
    WaitForQueued(sem, 2);
    // A request for nothing still queues behind the 2.
    EXPECT_FALSE(zero.done());
    sem.release(2);
  }
  EXPECT_EQ(order.size(), 2u);
  EXPECT_EQ(sem.available(), 0);
}

TEST(MultiAcquireSemaphoreTest, ReleaseBeyondWhatWasTakenRaisesTheFreeCount) {
  MultiAcquireSemaphore sem(4);
  sem.acquire(1);
  sem.release(3);
  // 4 - 1 + 3 = 6: release does not cap the count at the initial 4.
  EXPECT_EQ(sem.available(), 6);
}

TEST(MultiAcquireSemaphoreTest, RequestsThatCanNeverBeServedAreRefused) {
  MultiAcquireSemaphore sem(4);
  EXPECT_THROW(sem.acquire(5), ValueError);
  EXPECT_THROW(sem.acquire(-1), ValueError);
  EXPECT_EQ(sem.available(), 4);
  // A refused request must leave no entry in the queue, where it would block later callers.
  EXPECT_EQ(sem.waiting(), 0);
}

TEST(MultiAcquireSemaphoreTest, ManyThreadsNeverExceedTheCapacity) {
  constexpr int kCapacity = 5;
  MultiAcquireSemaphore sem(kCapacity);
  std::atomic<int> in_use{0};
  std::atomic<int> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Sizes cycle through 1 to 5; thread 7 starts with 1 + 7 % 5 = 3.
        int n = 1 + (t + i) % kCapacity;
        sem.acquire(n);
        // in_use goes up after acquire and down before release, so it never counts more than is
        // held.
        int now = in_use.fetch_add(n) + n;
        int seen = peak.load();
        // A failed exchange reloads seen, so the loop ends once peak is at least now.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        in_use.fetch_sub(n);
        sem.release(n);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), kCapacity);
  EXPECT_EQ(sem.available(), kCapacity);
}

}  // namespace
}  // namespace tessaro_protocol

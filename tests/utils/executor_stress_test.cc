// Races of many threads against shutdown, repeated. Meant to run under
// ThreadSanitizer too (scripts/tsan-check runs every test named *Stress*).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "auto_annotation/frame_drop_chance.h"
#include "support/fake_clock.h"
#include "support/sync.h"
#include "support/wait.h"
#include "utils/thread_pool_executor_limited_deque.h"
#include "utils/watchdog.h"

namespace tessaro_protocol {
namespace {

using Executor = ThreadPoolExecutorLimitedDeque<int>;

struct Round {
  QueueFullBehavior behavior;
  bool wait;
  bool cancel_futures;
};

// Producers submit until the executor refuses them while another thread
// shuts it down, tasks adjust a frame drop chance controller and an observer
// reads the queue. Every accepted task must either run or reach the drop
// callback exactly once, and the bounds must hold throughout.
TEST(ExecutorStressTest, ProducersRacingShutdownLoseNoTaskAndNoSlot) {
  constexpr int kRounds = 24;
  constexpr int kProducers = 6;
  constexpr int kMaxWorkers = 2;
  constexpr int kMaxQueueSize = 4;
  const Round kinds[] = {{QueueFullBehavior::kBlock, true, false},
                         {QueueFullBehavior::kBlock, false, true},
                         {QueueFullBehavior::kDrop, true, true},
                         {QueueFullBehavior::kDrop, false, false}};
  std::mt19937 random(20240611);

  for (int round = 0; round < kRounds; ++round) {
    const Round kind = kinds[round % 4];
    SCOPED_TRACE(::testing::Message() << "round " << round);
    std::atomic<int> accepted{0}, refused{0}, ran{0}, dropped{0};
    std::atomic<int> running{0}, max_running{0};
    std::atomic<bool> bounds_broken{false};
    std::vector<Future<Unit>> futures[kProducers];
    {
      std::unique_ptr<FrameDropChanceController> controller;
      Executor executor({
          .max_workers = kMaxWorkers,
          .max_queue_size = kMaxQueueSize,
          .queue_full_behavior = kind.behavior,
          .block_callback =
              [&](const Executor::Task&) {
                if (executor.PendingQueueSize() > kMaxQueueSize) bounds_broken = true;
              },
          .drop_callback = [&](const Executor::Task&) { dropped.fetch_add(1); },
      });
      controller = std::make_unique<FrameDropChanceController>(executor, Duration::zero());

      auto task = [&](int&) {
        const int now = running.fetch_add(1) + 1;
        int seen = max_running.load();
        while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
        }
        controller->adjust();
        ran.fetch_add(1);
        running.fetch_sub(1);
      };

      std::atomic<bool> stop_observer{false};
      std::thread observer([&] {
        while (!stop_observer) {
          if (executor.PendingQueueSize() > kMaxQueueSize) bounds_broken = true;
          const double chance = controller->get();
          if (chance < 0.0 || chance > 0.9) bounds_broken = true;
          std::this_thread::yield();
        }
      });
      std::vector<std::thread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < 400; ++i) {
            try {
              futures[p].push_back(executor.Submit(task, i));
              accepted.fetch_add(1);
            } catch (const RuntimeError&) {
              refused.fetch_add(1);
              return;
            }
          }
        });
      }
      // Let some work through, then shut down in the middle of it.
      const int head_start = static_cast<int>(random() % 60);
      tessaro_protocol::testing::WaitUntil([&] { return accepted.load() >= head_start; });
      std::thread stopper([&] { executor.Shutdown(kind.wait, kind.cancel_futures); });
      executor.Shutdown(kind.wait, kind.cancel_futures);  // a second, concurrent caller
      stopper.join();
      for (auto& t : producers) t.join();
      if (kind.wait) {
        EXPECT_EQ(executor.running_count(), 0);
        EXPECT_EQ(executor.PendingQueueSize(), 0);
      }
      executor.WaitUntilIdle();
      stop_observer = true;
      observer.join();
    }  // the destructor joins every thread

    EXPECT_FALSE(bounds_broken);
    EXPECT_LE(max_running.load(), kMaxWorkers);
    EXPECT_EQ(accepted.load(), ran.load() + dropped.load());
    if (kind.wait && !kind.cancel_futures) {
      EXPECT_EQ(dropped.load(), 0);
    }
    int done = 0;
    for (auto& list : futures) {
      for (auto& f : list) done += f.done() ? 1 : 0;
    }
    EXPECT_EQ(done, accepted.load());
  }
}

// Several threads stop (and reset) one watchdog at once while it may be
// firing; it fires at most once and every stop returns.
TEST(WatchdogStressTest, ConcurrentStopsAndResetsWhileFiring) {
  for (int round = 0; round < 40; ++round) {
    auto clock = std::make_shared<tessaro_protocol::testing::FakeClock>();
    std::atomic<int> calls{0};
    Watchdog watchdog(
        Seconds(1), [&] { calls.fetch_add(1); }, clock);
    watchdog.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        if (t % 2 == 0) watchdog.reset();
        if (round % 2 == 0) clock->AdvanceSeconds(0.6);  // together enough to fire
        watchdog.stop();
      });
    }
    for (auto& t : threads) t.join();
    watchdog.stop();
    EXPECT_LE(calls.load(), 1);
    if (round % 2 == 1) {
      EXPECT_EQ(calls.load(), 0);
    }
  }
}

}  // namespace
}  // namespace tessaro_protocol

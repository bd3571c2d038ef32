// The bounded-queue executor next to a plain mutex-and-deque queue, in the
// configuration of an auto-annotation upload pool (one worker, 500 pending
// slots, producers blocking on a full queue), with no-op tasks so that only
// the queueing is measured. Also the two per-frame reads: the executor's
// pending-queue length and the frame drop chance.
//
//   build/bench/utils/executor_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "auto_annotation/frame_drop_chance.h"
#include "utils/thread_pool_executor_limited_deque.h"

namespace {

using tessaro_protocol::FrameDropChanceController;
using tessaro_protocol::QueueFullBehavior;
using Executor = tessaro_protocol::ThreadPoolExecutorLimitedDeque<int>;

constexpr int kQueueSize = 500;

// The reference: one mutex, one condition variable per direction, a deque of
// callables and one worker thread that runs them; producers block while 500
// tasks are queued.
class PlainQueue {
 public:
  PlainQueue() : worker_([this] { Work(); }) {}
  ~PlainQueue() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    not_empty_.notify_all();
    worker_.join();
  }

  void Submit(std::function<void(int&)> fn, int payload) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [this] { return static_cast<int>(queue_.size()) < kQueueSize; });
    queue_.push_back({std::move(fn), payload});
    not_empty_.notify_one();
  }
  int size() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(queue_.size());
  }

 private:
  struct Task {
    std::function<void(int&)> fn;
    int payload;
  };
  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      not_empty_.wait(lock, [this] { return !queue_.empty() || stop_; });
      if (queue_.empty()) return;
      Task task = std::move(queue_.front());
      queue_.pop_front();
      not_full_.notify_one();
      lock.unlock();
      task.fn(task.payload);
      lock.lock();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<Task> queue_;
  bool stop_ = false;
  std::thread worker_;
};

void NoOp(int&) {}

void BM_Executor_Submit(benchmark::State& state) {
  Executor executor({.max_workers = 1,
                     .max_queue_size = kQueueSize,
                     .queue_full_behavior = QueueFullBehavior::kBlock});
  int i = 0;
  for (auto _ : state) executor.Submit(NoOp, i++);
  executor.WaitUntilIdle();
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainQueue_Submit(benchmark::State& state) {
  PlainQueue queue;
  int i = 0;
  for (auto _ : state) queue.Submit(NoOp, i++);
  state.SetItemsProcessed(state.iterations());
}

// Per-frame reads, on an idle executor (uncontended, as in the frame loop
// between uploads).
void BM_Executor_GetPendingQueueSize(benchmark::State& state) {
  Executor executor({.max_workers = 1, .max_queue_size = kQueueSize});
  for (auto _ : state) benchmark::DoNotOptimize(executor.PendingQueueSize());
}

void BM_PlainQueue_Size(benchmark::State& state) {
  PlainQueue queue;
  for (auto _ : state) benchmark::DoNotOptimize(queue.size());
}

void BM_FrameDropChance_Get(benchmark::State& state) {
  Executor executor({.max_workers = 1, .max_queue_size = kQueueSize});
  FrameDropChanceController controller(executor);
  for (auto _ : state) benchmark::DoNotOptimize(controller.get());
}

BENCHMARK(BM_Executor_Submit)->UseRealTime();
BENCHMARK(BM_PlainQueue_Submit)->UseRealTime();
BENCHMARK(BM_Executor_GetPendingQueueSize);
BENCHMARK(BM_PlainQueue_Size);
BENCHMARK(BM_FrameDropChance_Get);

}  // namespace

BENCHMARK_MAIN();

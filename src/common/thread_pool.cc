/*
 * Runs queued closures on worker threads started as work arrives. Enqueue queues a run/cancel pair
 * and may add a thread; WorkerLoop takes pairs from the front and calls run with the mutex
 * released. Shutdown sets the flag that ends the loops once the queue is empty. Workers share
 * ownership of State, so it outlives a pool whose threads were left running.
 */
#include "common/thread_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace tessaro_protocol {
namespace {
thread_local std::string t_thread_name;
}  // namespace

const std::string& CurrentThreadName() { return t_thread_name; }

void SetCurrentThreadName(const std::string& name) {
  t_thread_name = name;
  // Linux accepts at most 15 bytes plus the terminator and rejects a longer name outright, so it
  // is cut here; t_thread_name keeps the full one.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

struct ThreadPool::State {
  struct Work {
    std::function<void()> run;
    std::function<void()> cancel;
  };

  const int max_workers;
  const std::string prefix;

  Mutex mu;
  std::condition_variable cv;
  std::deque<Work> queue TESSARO_GUARDED_BY(mu);
  std::vector<std::thread> threads TESSARO_GUARDED_BY(mu);
  int idle TESSARO_GUARDED_BY(mu) = 0;
  bool shutdown TESSARO_GUARDED_BY(mu) = false;

  State(int max_workers, std::string prefix)
      : max_workers(max_workers), prefix(std::move(prefix)) {}

  static void WorkerLoop(std::shared_ptr<State> self, std::string name) {
    SetCurrentThreadName(name);
    MutexLock lock(&self->mu);
    while (true) {
      ++self->idle;
      self->cv.wait(lock.native(), [&]() TESSARO_REQUIRES(self->mu) {
        return !self->queue.empty() || self->shutdown;
      });
      --self->idle;
      if (self->queue.empty()) return;  // shut down and drained
      Work work = std::move(self->queue.front());
      self->queue.pop_front();
      lock.Unlock();
      work.run();
      work = {};  // release captures before taking the lock again
      lock.Lock();
    }
  }
};

// Zero or a negative count becomes 1; with 0, Enqueue would never start a thread.
ThreadPool::ThreadPool(int max_workers, std::string thread_name_prefix)
    : state_(std::make_shared<State>(max_workers < 1 ? 1 : max_workers,
                                     std::move(thread_name_prefix))) {}

ThreadPool::~ThreadPool() {
  bool was_shutdown;
  {
    MutexLock lock(&state_->mu);
    was_shutdown = state_->shutdown;
  }
  if (!was_shutdown) {
    Shutdown(/*wait=*/true);
    return;
  }
  // Shut down without waiting earlier: the threads finish on their own and
  // keep the shared state alive until then.
  MutexLock lock(&state_->mu);
  // Destroying a joinable std::thread calls std::terminate, so those still joinable are detached
  // before State can go.
  for (std::thread& t : state_->threads) {
    if (t.joinable()) t.detach();
  }
}

void ThreadPool::Enqueue(std::function<void()> run, std::function<void()> cancel) {
  MutexLock lock(&state_->mu);
  if (state_->shutdown) {
    throw ExecutorShutdownError("cannot schedule new futures after shutdown");
  }
  state_->queue.push_back({std::move(run), std::move(cancel)});
  // A notified worker stays counted in idle until it wakes, so idle is compared with the queue
  // length, not with zero: one idle worker and two queued items give 1 < 2, and another thread
  // starts if max_workers allows.
  if (state_->idle < static_cast<int>(state_->queue.size()) &&
      static_cast<int>(state_->threads.size()) < state_->max_workers) {
    std::string name = state_->prefix + "_" + std::to_string(state_->threads.size());
    state_->threads.emplace_back(&State::WorkerLoop, state_, std::move(name));
  }
  state_->cv.notify_one();
}

void ThreadPool::Shutdown(bool wait, bool cancel_futures) {
  std::vector<State::Work> cancelled;
  std::vector<std::thread> to_join;
  {
    MutexLock lock(&state_->mu);
    state_->shutdown = true;
    if (cancel_futures) {
      cancelled.assign(std::make_move_iterator(state_->queue.begin()),
                       std::make_move_iterator(state_->queue.end()));
      state_->queue.clear();
    }
    state_->cv.notify_all();
    if (wait) {
      for (std::thread& t : state_->threads) {
        // Handles moved out or detached by an earlier Shutdown stay in the vector but are not
        // joinable.
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id()) {
          t.detach();  // a pool thread cannot wait for itself
        } else {
          to_join.push_back(std::move(t));
        }
      }
    }
  }
  // Runs with the mutex released: a cancel callback may call back into the pool, and Mutex is not
  // re-entrant.
  for (State::Work& work : cancelled) work.cancel();
  for (std::thread& t : to_join) t.join();
}

bool ThreadPool::is_shutdown() const {
  MutexLock lock(&state_->mu);
  return state_->shutdown;
}

int ThreadPool::max_workers() const { return state_->max_workers; }

}  // namespace tessaro_protocol

// A thread pool with a bounded first-in-first-out queue of pending tasks in
// front of a fixed set of workers, so that producers feel back-pressure.
//
// Tasks run on up to `max_workers` threads. While every worker is busy, new
// tasks wait in the pending queue, which holds at most `max_queue_size`
// tasks. When it is full, Submit() either blocks the producer
// (QueueFullBehavior::kBlock) or discards the oldest pending task to make
// room (QueueFullBehavior::kDrop), telling the owner through a callback.
//
// A task is a callable plus a typed payload (its argument). Both callbacks
// receive the task record, so an owner can see what is being waited for or
// discarded, for example how many annotations a dropped upload carried:
//
//   using Batch = std::vector<tessaro_grpc::Annotation>;
//   ThreadPoolExecutorLimitedDeque<Batch> uploads({
//       .max_workers = 1,
//       .max_queue_size = 500,
//       .queue_full_behavior = QueueFullBehavior::kDrop,
//       .drop_callback = [](const auto& task) { Count(task.payload.size()); },
//   });
//   uploads.Submit([](Batch& batch) { Upload(batch); }, std::move(batch));
//
// Threads: any number of producers (submit), the owner (shutdown,
// wait_until_idle, the accessors), one consumer thread that hands pending
// tasks to idle workers, and the workers, which take the next pending task
// themselves when they finish one (saving a thread hop per task while the
// queue is busy). The executor owns the consumer and the workers;
// Shutdown(wait=true) and the destructor join them.
//
// Locking: `mu_` guards all mutable state. Each kind of waiter has its own
// condition variable over `mu_` (producers waiting for room, the consumer
// waiting for work, callers waiting for idleness), so a wake-up meant for
// one kind is never consumed by another. Every wait lasts at most 5 seconds
// on the injected clock before its condition is tested again.
//
// Callbacks:
// - block_callback runs on the producer, inside Submit(), with `mu_` held,
//   just before each wait for a free slot (so at least once per 5 seconds of
//   waiting). It must be short. It may call PendingQueueSize() and
//   is_shutdown(), but nothing else of the executor, and nothing that can
//   call into the executor from another thread (such as
//   FrameDropChanceController::get(), whose lock comes before this one).
// - drop_callback runs once for every task that is discarded: the oldest
//   pending task when Submit() makes room under kDrop, every pending task
//   when Shutdown() cancels pending work, and a task that was handed to a
//   worker but refused or cancelled before it started. It runs with `mu_`
//   released, on the thread that caused the drop; during a shutdown,
//   is_shutdown() already returns true inside it.
// A callback that throws: from Submit() or Shutdown() the error reaches
// their caller (the new task is then not queued; a dropped task is gone);
// from a worker hand-over, which has no caller, it is logged.
//
// The executor must not be destroyed from one of its own tasks or callbacks.
#ifndef TESSARO_PROTOCOL_INTERNAL_UTILS_THREAD_POOL_EXECUTOR_LIMITED_DEQUE_H_
#define TESSARO_PROTOCOL_INTERNAL_UTILS_THREAD_POOL_EXECUTOR_LIMITED_DEQUE_H_

#include <cxxabi.h>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/clock.h"
#include "common/future.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "common/thread_pool.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/logging.h"
#include "utils/event.h"

namespace tessaro_protocol {

// Behavior when the pending task queue is full.
enum class QueueFullBehavior { kDrop, kBlock };

// "drop" or "block".
const char* QueueFullBehaviorValue(QueueFullBehavior behavior);

// What observers of an executor's backlog read, whatever its payload type
// (the frame drop chance controller and the task metrics use this).
//
// Thread-safety: implementations allow every method from any thread.
class PendingQueueView {
 public:
  virtual ~PendingQueueView() = default;
  // Capacity of the pending queue; fixed at construction.
  virtual int max_queue_size() const = 0;
  // Number of tasks waiting for a worker.
  virtual int PendingQueueSize() const = 0;
  virtual bool is_shutdown() const = 0;
};

namespace internal {

// The executor whose lock the calling thread holds while it runs that
// executor's block callback; lets the callback read the executor's state
// without locking it a second time.
inline thread_local const void* t_block_callback_owner = nullptr;
// The executor whose task the calling thread is running.
inline thread_local const void* t_task_owner = nullptr;

class ScopedOwner {
 public:
  ScopedOwner(const void*& slot, const void* owner) : slot_(slot), saved_(slot) { slot_ = owner; }
  ~ScopedOwner() { slot_ = saved_; }
  ScopedOwner(const ScopedOwner&) = delete;
  ScopedOwner& operator=(const ScopedOwner&) = delete;

 private:
  const void*& slot_;
  const void* const saved_;
};

// Logs a failure that has no caller to go to.
void LogDetachedFailure(const char* what, const std::exception_ptr& error, bool expected);

}  // namespace internal

template <typename Payload>
class ThreadPoolExecutorLimitedDeque final : public PendingQueueView {
 public:
  // A submitted task: `fn` is called with the payload on a worker.
  struct Task {
    std::function<void(Payload&)> fn;
    Payload payload;
  };
  using Callback = std::function<void(const Task& task)>;

  // Constructor arguments, meant to be given by name.
  struct Options {
    int max_workers = 0;     // must be at least 1
    int max_queue_size = 0;  // must be at least 1
    QueueFullBehavior queue_full_behavior = QueueFullBehavior::kBlock;
    Callback block_callback = nullptr;  // optional
    Callback drop_callback = nullptr;   // optional
    std::shared_ptr<Clock> clock = DefaultClock();
    // Workers are named "<prefix>_<n>", the consumer "<prefix>-consumer".
    std::string thread_name_prefix = "limited-deque";
  };

  // Longest single wait on the condition variable.
  static constexpr Duration kMaxWait = std::chrono::seconds(5);

  // Starts the consumer thread (workers start on demand). Throws ValueError
  // "max_queue_size must be greater than 0" or "max_workers must be greater
  // than 0"; nothing is started then.
  explicit ThreadPoolExecutorLimitedDeque(Options options)
      : max_queue_size_(CheckedQueueSize(options.max_queue_size)),
        max_workers_(CheckedWorkers(options.max_workers)),
        clock_(std::move(options.clock)),
        block_callback_(std::move(options.block_callback)),
        drop_callback_(std::move(options.drop_callback)),
        consumer_name_(options.thread_name_prefix + "-consumer"),
        inner_(max_workers_, std::move(options.thread_name_prefix)),
        queue_full_behavior_(options.queue_full_behavior) {
    consumer_ = std::thread([this] { Consume(); });
  }

  // Shutdown(wait=true): runs what is still pending (unless an earlier
  // shutdown cancelled it) and joins every thread.
  ~ThreadPoolExecutorLimitedDeque() override {
    try {
      Shutdown(/*wait=*/true, /*cancel_futures=*/false);
    } catch (...) {
      internal::LogDetachedFailure("shutdown in destructor", std::current_exception(), false);
    }
  }

  ThreadPoolExecutorLimitedDeque(const ThreadPoolExecutorLimitedDeque&) = delete;
  ThreadPoolExecutorLimitedDeque& operator=(const ThreadPoolExecutorLimitedDeque&) = delete;

  // Queues `fn(payload)`. On a full queue, blocks (kBlock) or discards the
  // oldest pending task (kDrop) first; the behavior is read afresh on every
  // pass. Throws RuntimeError "Cannot submit new work after shutdown" after
  // Shutdown(), also for a producer that was blocked when it happened.
  //
  // The returned future finishes when the task has run (with its error, if
  // it threw) and is cancelled when the task is discarded. The executor
  // itself never looks at a task's outcome.
  Future<Unit> Submit(std::function<void(Payload&)> fn, Payload payload) TESSARO_EXCLUDES(mu_) {
    auto record = std::make_shared<Record>(Task{std::move(fn), std::move(payload)});
    MutexLock lock(&mu_);
    while (static_cast<int>(pending_.size()) >= max_queue_size_ && !shutdown_) {
      if (queue_full_behavior_ == QueueFullBehavior::kBlock) {
        if (block_callback_) {
          internal::ScopedOwner in_callback(internal::t_block_callback_owner, this);
          block_callback_(record->task);
        }
        clock_->WaitFor(lock.native(), space_cv_, kMaxWait, [this]() TESSARO_REQUIRES(mu_) {
          return static_cast<int>(pending_.size()) < max_queue_size_ || shutdown_ ||
                 queue_full_behavior_ != QueueFullBehavior::kBlock;
        });
      } else {
        DropOne();
      }
    }
    if (shutdown_) throw RuntimeError("Cannot submit new work after shutdown");
    pending_.push_back(record);
    if (running_ < max_workers_) work_cv_.notify_one();  // else a finishing worker takes it
    return record->future;
  }

  // Stops accepting work. With `cancel_futures`, every pending task goes to
  // the drop callback (oldest first) instead of running. With `wait`,
  // returns once every task handed to a worker has finished; otherwise at
  // once. Without `wait` and without `cancel_futures`, tasks that are still
  // pending when the workers stop are discarded through the drop callback.
  // May be called more than once and from any thread.
  void Shutdown(bool wait = true, bool cancel_futures = false) TESSARO_EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      shutdown_ = true;
      try {
        if (cancel_futures) {
          // DropOne() releases mu_ around the drop callback: meanwhile no
          // worker or consumer may take a task that is being discarded.
          cancelling_ = true;
          while (!pending_.empty()) DropOne();
          cancelling_ = false;
        }
      } catch (...) {
        cancelling_ = false;  // what is left pending runs, as before the shutdown
        // Producers blocked in Submit() must still learn of the shutdown.
        NotifyAll();
        throw;
      }
      NotifyAll();
    }
    if (wait) JoinConsumer();
    {
      MutexLock lock(&mu_);
      workers_stopped_ = true;  // workers stop taking pending tasks themselves
    }
    inner_.Shutdown(wait, cancel_futures);
    // Another thread's concurrent shutdown may be the one joining the
    // workers; wait for the running count itself. A task that shuts its own
    // executor down cannot wait for itself.
    if (wait && internal::t_task_owner != this) {
      MutexLock lock(&mu_);
      while (running_ > 0) {
        clock_->WaitFor(lock.native(), idle_cv_, kMaxWait,
                        [this]() TESSARO_REQUIRES(mu_) { return running_ == 0; });
      }
    }
  }

  // Blocks until no task is pending or running and no drop callback for a
  // discarded pending task is under way, or until
  // `additional_stop_event` is set (tested before each wait and on every
  // wake-up). Must not be called from one of the executor's tasks.
  void WaitUntilIdle(const Event* additional_stop_event = nullptr) TESSARO_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    auto stop_requested = [&] {
      return additional_stop_event != nullptr && additional_stop_event->is_set();
    };
    while (!IdleLocked()) {
      if (stop_requested()) return;
      clock_->WaitFor(lock.native(), idle_cv_, kMaxWait,
                      [&]() TESSARO_REQUIRES(mu_) { return IdleLocked() || stop_requested(); });
    }
  }

  // These two may also be called from the block callback, which Submit()
  // runs with mu_ held.
  int PendingQueueSize() const override {
    if (internal::t_block_callback_owner == this) {
      mu_.AssertHeld();  // this thread holds mu_
      return static_cast<int>(pending_.size());
    }
    MutexLock lock(&mu_);
    return static_cast<int>(pending_.size());
  }

  bool is_shutdown() const override {
    if (internal::t_block_callback_owner == this) {
      mu_.AssertHeld();  // this thread holds mu_
      return shutdown_;
    }
    MutexLock lock(&mu_);
    return shutdown_;
  }

  int max_queue_size() const override { return max_queue_size_; }
  int max_workers() const { return max_workers_; }

  // Tasks handed to the workers and not finished yet; never above
  // max_workers().
  int running_count() const TESSARO_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return running_;
  }

  QueueFullBehavior queue_full_behavior() const TESSARO_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return queue_full_behavior_;
  }
  // Governs every later pass of Submit(), including producers already
  // blocked (they are woken to look again).
  void set_queue_full_behavior(QueueFullBehavior behavior) TESSARO_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    queue_full_behavior_ = behavior;
    space_cv_.notify_all();
  }

 private:
  struct Record {
    explicit Record(Task t) : task(std::move(t)) {}
    Task task;
    Future<Unit> future;
  };

  // Holds one of the max_workers running slots for a task handed to the
  // workers. The worker keeps the slot for as long as it finds pending tasks
  // to run. The slot is given back when no task is left, or, if the worker
  // pool refuses or cancels the task, when the last copy of the hand-over
  // closure is destroyed; the unstarted task is then discarded through the
  // drop callback. The executor outlives every slot: shutdown with wait and
  // the destructor wait until the running count is zero.
  class RunningSlot {
   public:
    RunningSlot(ThreadPoolExecutorLimitedDeque* owner, std::shared_ptr<Record> record)
        : owner_(owner), record_(std::move(record)) {}
    RunningSlot(const RunningSlot&) = delete;
    RunningSlot& operator=(const RunningSlot&) = delete;

    ~RunningSlot() {
      if (ran_) return;
      owner_->DropUnstarted(*record_);
      owner_->ReleaseSlot();
    }

    // Runs on a worker thread.
    void Run() {
      ran_ = true;
      std::shared_ptr<Record> record = std::move(record_);
      while (record != nullptr) {
        std::exception_ptr error;
        const bool started = record->future.MarkRunning();  // false if cancelled meanwhile
        if (started) {
          internal::ScopedOwner running(internal::t_task_owner, owner_);
          try {
            record->task.fn(record->task.payload);
          } catch (abi::__forced_unwind&) {
            throw;  // a cancelled thread must unwind
          } catch (...) {
            error = std::current_exception();
          }
        }
        // Once this returns nothing the slot is back and the executor may
        // be destroyed at any moment: `owner_` is not touched again.
        std::shared_ptr<Record> next = owner_->FinishAndTakeNext();
        if (started) {
          if (error) {
            record->future.SetError(error);
          } else {
            record->future.SetValue(Unit{});
          }
        }
        record = std::move(next);
      }
    }

   private:
    ThreadPoolExecutorLimitedDeque* const owner_;
    std::shared_ptr<Record> record_;
    bool ran_ = false;
  };

  static int CheckedQueueSize(int max_queue_size) {
    if (max_queue_size < 1) throw ValueError("max_queue_size must be greater than 0");
    return max_queue_size;
  }
  // The worker pool cannot run with fewer than one worker; without this
  // check the consumer would never hand anything over.
  static int CheckedWorkers(int max_workers) {
    if (max_workers < 1) throw ValueError("max_workers must be greater than 0");
    return max_workers;
  }

  // Removes the oldest pending task and gives it to the drop callback with
  // mu_ released around the call. The lock is held again on return, also
  // when the callback throws.
  //
  // The task is counted in `dropping_` until its callback has returned, so
  // WaitUntilIdle() does not report idleness while a callback is still
  // telling the owner of a task that has already left pending_.
  void DropOne() TESSARO_REQUIRES(mu_) {
    std::shared_ptr<Record> record = std::move(pending_.front());
    pending_.pop_front();
    record->future.Cancel();
    if (!drop_callback_) return;
    ++dropping_;
    // Declared before the unlock, so it runs after the lock is taken again.
    DroppingDone done(this);
    MutexUnlock unlock(&mu_);
    drop_callback_(record->task);
  }

  class DroppingDone {
   public:
    explicit DroppingDone(ThreadPoolExecutorLimitedDeque* owner) : owner_(owner) {}
    DroppingDone(const DroppingDone&) = delete;
    DroppingDone& operator=(const DroppingDone&) = delete;
    ~DroppingDone() TESSARO_NO_THREAD_SAFETY_ANALYSIS {  // mu_ is held again here
      if (--owner_->dropping_ == 0) owner_->idle_cv_.notify_all();
    }

   private:
    ThreadPoolExecutorLimitedDeque* const owner_;
  };

  // A task that a worker never started: there is no caller to tell of a
  // failing callback, so that failure is logged.
  void DropUnstarted(Record& record) noexcept {
    record.future.Cancel();
    if (!drop_callback_) return;
    try {
      drop_callback_(record.task);
    } catch (...) {
      internal::LogDetachedFailure("drop callback", std::current_exception(), false);
    }
  }

  // Called by a worker that finished a task: the oldest pending task, which
  // the worker runs next in the same slot, or nothing, and the slot is back.
  std::shared_ptr<Record> FinishAndTakeNext() TESSARO_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (pending_.empty() || workers_stopped_ || cancelling_) {
      ReleaseSlotLocked();
      return nullptr;
    }
    std::shared_ptr<Record> next = std::move(pending_.front());
    pending_.pop_front();
    space_cv_.notify_one();
    return next;
  }

  void ReleaseSlot() TESSARO_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    ReleaseSlotLocked();
  }

  void ReleaseSlotLocked() TESSARO_REQUIRES(mu_) {
    --running_;
    work_cv_.notify_one();
    if (running_ == 0) idle_cv_.notify_all();
  }

  void NotifyAll() {
    space_cv_.notify_all();
    work_cv_.notify_all();
    idle_cv_.notify_all();
  }

  bool IdleLocked() const TESSARO_REQUIRES(mu_) {
    return pending_.empty() && running_ == 0 && dropping_ == 0;
  }

  bool CanConsume() const TESSARO_REQUIRES(mu_) {
    return !pending_.empty() && running_ < max_workers_ && !cancelling_;
  }

  // Body of the consumer thread.
  void Consume() TESSARO_EXCLUDES(mu_) {
    SetCurrentThreadName(consumer_name_);
    while (true) {
      std::shared_ptr<Record> record;
      {
        MutexLock lock(&mu_);
        while (!CanConsume()) {
          if (shutdown_ && pending_.empty()) return;
          clock_->WaitFor(lock.native(), work_cv_, kMaxWait, [this]() TESSARO_REQUIRES(mu_) {
            return CanConsume() || (shutdown_ && pending_.empty());
          });
        }
        record = std::move(pending_.front());
        pending_.pop_front();
        ++running_;
        space_cv_.notify_one();  // a producer blocked on a full queue has room now
      }
      try {
        auto slot = std::make_shared<RunningSlot>(this, std::move(record));
        inner_.Submit([slot = std::move(slot)]() mutable {
          std::shared_ptr<RunningSlot> mine = std::move(slot);
          mine->Run();
        });
      } catch (...) {
        // The refused task has already been dropped and its slot given back
        // (the hand-over closure is gone). The workers are unusable: discard
        // the rest and end. After a shutdown without waiting this is the
        // ordinary way pending tasks are discarded.
        const std::exception_ptr error = std::current_exception();
        const bool expected = is_shutdown();
        DiscardAllAfterFailure();
        internal::LogDetachedFailure("handing a task to the workers", error, expected);
        return;
      }
    }
  }

  void DiscardAllAfterFailure() {
    // Each attempt removes at least the task whose callback failed, so this
    // ends; no pending task is left behind for WaitUntilIdle() to wait on.
    while (true) {
      try {
        Shutdown(/*wait=*/false, /*cancel_futures=*/true);
        return;
      } catch (abi::__forced_unwind&) {
        throw;  // a cancelled thread must unwind
      } catch (...) {
        internal::LogDetachedFailure("drop callback", std::current_exception(), false);
      }
    }
  }

  void JoinConsumer() TESSARO_EXCLUDES(join_mu_) {
    MutexLock lock(&join_mu_);
    if (!consumer_.joinable()) return;
    if (consumer_.get_id() == std::this_thread::get_id()) return;  // a drop callback of ours
    consumer_.join();
  }

  const int max_queue_size_;
  const int max_workers_;
  const std::shared_ptr<Clock> clock_;
  const Callback block_callback_;
  const Callback drop_callback_;
  const std::string consumer_name_;
  ThreadPool inner_;  // thread-safe on its own

  mutable Mutex mu_;
  std::condition_variable space_cv_;  // over mu_; producers waiting for room
  std::condition_variable work_cv_;   // over mu_; the consumer waiting for work
  std::condition_variable idle_cv_;   // over mu_; waiters for running_ == 0
  std::deque<std::shared_ptr<Record>> pending_ TESSARO_GUARDED_BY(mu_);  // oldest first
  bool shutdown_ TESSARO_GUARDED_BY(mu_) = false;                        // never cleared
  int running_ TESSARO_GUARDED_BY(mu_) = 0;
  bool workers_stopped_ TESSARO_GUARDED_BY(mu_) = false;  // set by Shutdown()
  bool cancelling_ TESSARO_GUARDED_BY(mu_) = false;       // a shutdown is discarding pending_
  int dropping_ TESSARO_GUARDED_BY(mu_) = 0;              // drop callbacks of DropOne() under way
  QueueFullBehavior queue_full_behavior_ TESSARO_GUARDED_BY(mu_);

  Mutex join_mu_;         // serialises joins of consumer_
  std::thread consumer_;  // started last by the constructor
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_UTILS_THREAD_POOL_EXECUTOR_LIMITED_DEQUE_H_

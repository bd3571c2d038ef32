/*
 * Turns the cancellation of an item into one background run of the model's abort callback.
 * TriggerAbort() filters and records the id on the caller's thread, then queues RunAbort(), which
 * first stops a matching task and then calls the callback. The callback, the pool and the ring of
 * recent ids share one process-wide state, but each has its own mutex and no two of these are held
 * together. The serving thread's item id is kept apart, per thread.
 */
#include "runner/abort.h"
#include "runner/runner_metrics.h"
#include "runner/task_registry.h"

#include <cxxabi.h>
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/logging.h"

namespace tessaro_protocol {

using internal::AbortExecutor;
using internal::DefaultAbortCallback;
using internal::TaskRegistry;

namespace {

// RunAbort() does not set this on its pool thread, so a callback must use the id it is passed, not
// get_item_id().
thread_local std::optional<std::string> t_item_id;

struct AbortState {
  std::mutex callback_lock;
  AbortCallback callback = DefaultAbortCallback;  // guarded by callback_lock

  std::mutex executor_lock;
  std::shared_ptr<ThreadPool> executor;  // guarded by executor_lock

  // Held only for a membership test or an append.
  std::mutex recently_aborted_lock;
  std::deque<std::string> recently_aborted;              // guarded; oldest first
  // The deque gives the order of eviction, the set a fast lookup; both must change under the same
  // hold of the lock.
  std::unordered_set<std::string> recently_aborted_set;  // guarded; same ids
};

AbortState& SharedAbortState() {
  static AbortState* s = new AbortState();  // aborts may still run at exit
  return *s;
}

bool StartsWithTask(const std::string& id) { return id.rfind("task-", 0) == 0; }

// Stops the task that `item_id` created, if it is registered.
void StopTaskForItem(TaskRegistry& tasks, const std::string& item_id) {
  auto& logger = tessaro_protocol::logging::GetLogger();
  try {
    std::string task_id = internal::ExtractTaskIdFromRunnerItemId(item_id);
    std::lock_guard lock(tasks.lock);
    auto it = tasks.tasks.find(task_id);
    if (it == tasks.tasks.end()) return;
    // Own reference: the task must outlive the erase below, which drops the registry's.
    std::shared_ptr<TaskHandle> task = it->second;
    // Tasks are keyed by task id, so the entry may belong to another item; a cancellation stops
    // only the task its own item created.
    if (task->item_id() == item_id) {
      logger.info("Stopping auto-annotation task '" + task_id + "'");
      tasks.tasks.erase(it);
      // Kept until done: destroying it here would join its threads under
      // the lock, and this thread may outlive the runner it predicts with.
      tasks.retired.push_back(task);
      task->stop(/*wait=*/false);
    } else {
      logger.warning("Ignoring request to stop auto-annotation task with ID '" + task_id +
                     "' because cancellation item_id " + item_id +
                     " does not match current task item_id " + task->item_id() + ".");
    }
  } catch (const std::exception& e) {
    // Swallowed so that RunAbort() still reaches the callback.
    logger.warning("Stopping auto-annotation task raised exception for item_id " + item_id + ": " +
                   e.what());
  }
}

void RunAbort(const std::shared_ptr<TaskRegistry>& tasks, const AbortCallback& callback,
              const std::string& item_id, std::chrono::steady_clock::time_point noticed) {
  if (StartsWithTask(item_id) && tasks) StopTaskForItem(*tasks, item_id);
  if (!callback) return;
  // Covers the wait in the pool's queue and the stopping of the task, but not the callback's own
  // run time.
  internal::ObserveMetric(internal::RunnerMetrics::Get().cancellation_latency,
                          internal::SecondsSince(noticed));
  try {
    callback(item_id);
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread must unwind
  } catch (...) {
    tessaro_protocol::logging::GetLogger().warning("Abort callback raised exception for item_id " +
                                                   item_id + ": " +
                                                   ExceptionText(std::current_exception()));
  }
}

// Whether the item of a cancellation had started here: a worker serves it,
// or it is the item of a running video task.
internal::CancelPhase PhaseOf(TaskRegistry* tasks, const std::string& item_id) {
  if (internal::ItemsInFlight::Get().Contains(item_id)) return internal::CancelPhase::kWhileRunning;
  if (tasks && StartsWithTask(item_id)) {
    std::lock_guard lock(tasks->lock);
    for (const auto& [task_id, task] : tasks->tasks) {
      if (task->item_id() == item_id) return internal::CancelPhase::kWhileRunning;
    }
  }
  return internal::CancelPhase::kBeforeStart;
}

}  // namespace

std::optional<std::string> get_item_id() { return t_item_id; }

void internal::SetItemId(std::optional<std::string> item_id) { t_item_id = std::move(item_id); }

void register_item_abort_callback(AbortCallback callback) {
  AbortState& s = SharedAbortState();
  std::lock_guard lock(s.callback_lock);
  // An empty callback turns aborts off for ordinary ids, while "task-" ids still stop their task.
  // Aborts already triggered keep the callback they copied.
  s.callback = std::move(callback);
}

void internal::DefaultAbortCallback(const std::string& item_id) {
  tessaro_protocol::logging::GetLogger().info(
      "Item " + item_id +
      " was cancelled, but abort callback not implemented for this "
      "model");
}

std::shared_ptr<ThreadPool> internal::AbortExecutor() {
  AbortState& s = SharedAbortState();
  std::lock_guard lock(s.executor_lock);
  if (!s.executor) s.executor = std::make_shared<ThreadPool>(4, "abort-");
  return s.executor;
}

void shutdown_abort_executor() {
  AbortState& s = SharedAbortState();
  std::shared_ptr<ThreadPool> executor;
  {
    std::lock_guard lock(s.executor_lock);
    executor = std::move(s.executor);
    s.executor.reset();
  }
  // Outside the lock, so AbortExecutor() is not held up; it finds no pool and makes a new one.
  if (executor) executor->Shutdown(/*wait=*/false);
}

void internal::TriggerAbort(std::shared_ptr<TaskRegistry> tasks, const std::string& item_id) {
  AbortState& s = SharedAbortState();
  AbortCallback callback;
  {
    std::lock_guard lock(s.callback_lock);
    // Copied so that it runs without the lock and may itself register another callback.
    callback = s.callback;
  }
  if (item_id.empty()) return;
  if (!callback && !StartsWithTask(item_id)) return;
  {
    std::lock_guard lock(s.recently_aborted_lock);
    // Test and insert share one hold of the lock: of two threads aborting the same id, one goes on
    // and the other returns here.
    if (s.recently_aborted_set.count(item_id)) {
      tessaro_protocol::logging::GetLogger().debug("Skipping duplicate abort for item_id " +
                                                   item_id);
      return;
    }
    s.recently_aborted.push_back(item_id);
    s.recently_aborted_set.insert(item_id);
    if (s.recently_aborted.size() > kRecentlyAbortedCapacity) {
      // With 1000 ids held, the next makes 1001 and the oldest leaves, after which that id can be
      // aborted again. The set goes first, as front() is gone after the pop.
      s.recently_aborted_set.erase(s.recently_aborted.front());
      s.recently_aborted.pop_front();
    }
  }
  tessaro_protocol::logging::GetLogger().info("Abort item id '" + item_id + "'");
  const auto noticed = std::chrono::steady_clock::now();
  // Counted before the hand-over: RunAbort() takes the task out of the registry, and PhaseOf()
  // would then report a running task as not started.
  if (metrics::Enabled()) {
    RunnerMetrics::Get()
        .cancellations[static_cast<int>(PhaseOf(tasks.get(), item_id))]
        ->Increment();
  }
  // A pool shut down between the lookup and the submission is replaced.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      AbortExecutor()->Submit(
          [tasks, callback, item_id, noticed] { RunAbort(tasks, callback, item_id, noticed); });
      return;
    } catch (const RuntimeError&) {
      std::lock_guard lock(s.executor_lock);
      // Another thread may have put a new pool here already, so only one that is shut down is
      // dropped; the second attempt then creates its own.
      if (s.executor && s.executor->is_shutdown()) s.executor.reset();
    }
  }
}

bool internal::IsRecentlyAborted(const std::string& item_id) {
  AbortState& s = SharedAbortState();
  std::lock_guard lock(s.recently_aborted_lock);
  // True as soon as TriggerAbort() has recorded the id, possibly before the callback has run.
  return s.recently_aborted_set.count(item_id) > 0;
}

void internal::ResetAbortStateForTesting() {
  AbortState& s = SharedAbortState();
  {
    std::lock_guard lock(s.recently_aborted_lock);
    s.recently_aborted.clear();
    s.recently_aborted_set.clear();
  }
  std::lock_guard lock(s.callback_lock);
  s.callback = DefaultAbortCallback;
}

}  // namespace tessaro_protocol

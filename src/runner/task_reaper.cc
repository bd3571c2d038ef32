/*
 * Passes task handles from Release to a single background thread, where Run drops them one by one.
 * `mu_` guards the shared state but is let go during each drop. One condition variable carries new
 * work, stopping and completion, so each signal wakes all waiters.
 */
#include "runner/task_reaper.h"

#include <system_error>
#include <utility>

namespace tessaro_protocol::internal {

TaskReaper::~TaskReaper() {
  std::thread thread;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    // Joined outside the lock, since Run needs `mu_` to finish the queue and leave.
    thread = std::move(thread_);
  }
  changed_.notify_all();
  if (thread.joinable()) thread.join();
}

void TaskReaper::Release(std::vector<std::shared_ptr<TaskHandle>> tasks) noexcept {
  if (tasks.empty()) return;
  {
    MutexLock lock(&mu_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        // No thread to be had: the caller destroys them, late but surely.
        lock.Unlock();
        tasks.clear();
        return;
      }
    }
    for (auto& task : tasks) queue_.push_back(std::move(task));
  }
  changed_.notify_all();
}

void TaskReaper::Drain() {
  MutexLock lock(&mu_);
  // An empty queue is not enough: the last task is popped before it is destroyed, while `busy_` is
  // set.
  changed_.wait(lock.native(), [this]() TESSARO_REQUIRES(mu_) { return queue_.empty() && !busy_; });
}

void TaskReaper::Run() {
  MutexLock lock(&mu_);
  while (true) {
    changed_.wait(lock.native(),
                  [this]() TESSARO_REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, with nothing left
    std::shared_ptr<TaskHandle> task = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.Unlock();
    task.reset();  // the destructor may wait: not under the lock
    lock.Lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace tessaro_protocol::internal

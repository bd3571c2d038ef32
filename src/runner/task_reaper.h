// Destroys finished tasks on a thread of its own.
//
// A task's destructor may wait long: for an upload still in flight, for its
// metrics uploader's last call. A worker that releases a finished task while
// it routes a new item must not wait for that, so it hands the task here.
//
// Thread-safety: every method may be called from any thread but the
// reaper's own. The reaper's thread is started on first use and joined by
// the destructor; `mu_` guards the queue and the thread handle.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_TASK_REAPER_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_TASK_REAPER_H_

#include <condition_variable>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "tessaro_protocol/runner/task_handle.h"

namespace tessaro_protocol::internal {

class TaskReaper {
 public:
  TaskReaper() = default;
  // Destroys what is still queued, then joins the thread.
  ~TaskReaper();

  TaskReaper(const TaskReaper&) = delete;
  TaskReaper& operator=(const TaskReaper&) = delete;

  // Takes `tasks` (whose work should be over) and returns at once; they are
  // destroyed in the order given. Never throws: should no thread be had,
  // they are destroyed on the caller's.
  void Release(std::vector<std::shared_ptr<TaskHandle>> tasks) noexcept TESSARO_EXCLUDES(mu_);
  // Returns once everything released before the call has been destroyed.
  void Drain() TESSARO_EXCLUDES(mu_);

 private:
  void Run() TESSARO_EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<TaskHandle>> queue_ TESSARO_GUARDED_BY(mu_);
  bool busy_ TESSARO_GUARDED_BY(mu_) = false;  // the thread is destroying one
  bool stopping_ TESSARO_GUARDED_BY(mu_) = false;
  std::thread thread_ TESSARO_GUARDED_BY(mu_);
};

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_TASK_REAPER_H_

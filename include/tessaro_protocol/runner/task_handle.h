// What the runner needs of a background task it keeps in its registry (an
// auto-annotation task, for example).
#ifndef TESSARO_PROTOCOL_RUNNER_TASK_HANDLE_H_
#define TESSARO_PROTOCOL_RUNNER_TASK_HANDLE_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessaro_protocol {

// Thread-safety: implementations must allow is_done() and stop() from any
// thread, and stop() to be called more than once.
class TaskHandle {
 public:
  virtual ~TaskHandle() = default;
  // The id of the work item that created the task; never changes.
  virtual const std::string& item_id() const = 0;
  // True once the task has finished, successfully or not.
  virtual bool is_done() const = 0;
  // Asks the task to stop; with `wait`, returns once it has finished.
  virtual void stop(bool wait = true) = 0;
};

// A runner's background tasks by task id. Shared (not owned) by the abort
// path, so that an abort finishing after its runner is gone stays safe.
//
// Thread-safety: `tasks` is guarded by `lock`; the methods take it
// themselves and must not be called with it held.
struct TaskRegistry {
  // Not re-entrant; held while a task is created, started, refreshed or
  // stopped.
  std::mutex lock;
  std::map<std::string, std::shared_ptr<TaskHandle>> tasks;  // guarded by lock

  // The item ids of the tasks that have not finished, in task-id order.
  std::vector<std::string> RunningItemIds();
  // Asks every task to stop; with `wait`, returns once all have finished.
  void StopAll(bool wait);
};

// Extracts the task ID from the given item ID: the text after "task-" up to
// the next "-". Throws ValueError when `item_id` does not start with "task-"
// or the task id is empty.
std::string extract_task_id_from_runner_item_id(const std::string& item_id);

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_RUNNER_TASK_HANDLE_H_

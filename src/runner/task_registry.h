// The registry of a runner's background tasks, shared by the routing of
// work items, the abort path and the runner's stop.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_TASK_REGISTRY_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_TASK_REGISTRY_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runner/task_reaper.h"
#include "tessaro_protocol/runner/task_handle.h"

namespace tessaro_protocol::internal {

// A runner's background tasks by task id. Shared (not owned) by the abort
// path, so that an abort finishing after its runner is gone stays safe.
//
// Thread-safety: `tasks` and `retired` are guarded by `lock`; the methods
// take it themselves and must not be called with it held, except where
// said.
struct TaskRegistry {
  // Not re-entrant; held while a task is created, started, refreshed or
  // stopped.
  std::mutex lock;
  std::map<std::string, std::shared_ptr<TaskHandle>> tasks;  // guarded by lock
  // Tasks taken out of `tasks` (stopped by an abort, or replaced) whose
  // threads may still run: kept until they are done, so that none is
  // destroyed under `lock` or after the runner it predicts with.
  std::vector<std::shared_ptr<TaskHandle>> retired;  // guarded by lock
  // Destroys finished tasks off the workers' path (see TaskReaper).
  TaskReaper reaper;

  // The item ids of the tasks that have not finished, in task-id order.
  std::vector<std::string> RunningItemIds();
  // Asks every task, retired ones included, to stop; with `wait`, returns
  // once all have finished. When stopping tasks throws, every task is still
  // asked, and the first error is passed on.
  void StopAll(bool wait);
  // Called with `lock` held: moves the retired tasks that are done out of
  // the registry, for the caller to destroy once it has let `lock` go.
  std::vector<std::shared_ptr<TaskHandle>> TakeFinishedRetiredLocked();
  // Called with `lock` held: the same, and also the registered tasks that
  // are done, but for the one registered as `keep_task_id` (which the
  // caller handles itself). A finished task keeps memory and descriptors
  // until it is destroyed, and its task id may never come back.
  std::vector<std::shared_ptr<TaskHandle>> TakeFinishedLocked(const std::string& keep_task_id);
  // Empties the registry, stops every task waiting for it, and destroys it
  // outside `lock`, together with whatever `reaper` still holds; for a
  // runner whose workers are gone. Not to be called on a task's thread.
  void ReleaseAll();
};

// Extracts the task ID from the given item ID: the text after "task-" up to
// the next "-". Throws ValueError when `item_id` does not start with "task-"
// or the task id is empty.
std::string ExtractTaskIdFromRunnerItemId(const std::string& item_id);

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_TASK_REGISTRY_H_

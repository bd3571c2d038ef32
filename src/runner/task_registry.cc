/*
 * Lists, stops and gives up a runner's background tasks, and parses the task id out of an item id.
 * StopAll leaves the tasks registered and holds `lock` throughout, waits included. The two
 * TakeFinished methods only hand out finished handles under the caller's lock. ReleaseAll empties
 * both containers under `lock`, then stops and drops the tasks outside it.
 */
#include "runner/task_registry.h"

#include <cxxabi.h>
#include <exception>
#include <utility>

#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/logging.h"

namespace tessaro_protocol::internal {

std::vector<std::string> TaskRegistry::RunningItemIds() {
  std::vector<std::string> ids;
  std::lock_guard guard(lock);
  for (const auto& [task_id, task] : tasks) {
    if (!task->is_done()) ids.push_back(task->item_id());
  }
  return ids;
}

void TaskRegistry::StopAll(bool wait) {
  std::lock_guard guard(lock);
  // One task failing to stop must not leave the others running.
  std::exception_ptr first_error;
  auto stop = [&](TaskHandle& task) {
    try {
      task.stop(wait);
    } catch (abi::__forced_unwind&) {
      throw;  // a cancelled thread must unwind
    } catch (...) {
      if (!first_error) first_error = std::current_exception();
    }
  };
  for (auto& [task_id, task] : tasks) stop(*task);
  for (auto& task : retired) stop(*task);
  if (first_error) std::rethrow_exception(first_error);
}

std::vector<std::shared_ptr<TaskHandle>> TaskRegistry::TakeFinishedRetiredLocked() {
  std::vector<std::shared_ptr<TaskHandle>> finished;
  for (auto& task : retired) {
    if (task->is_done()) finished.push_back(std::move(task));
  }
  // Moving out of a shared_ptr leaves it null, so this removes just the handles taken above and
  // keeps the order of the rest.
  std::erase(retired, nullptr);
  return finished;
}

std::vector<std::shared_ptr<TaskHandle>> TaskRegistry::TakeFinishedLocked(
    const std::string& keep_task_id) {
  std::vector<std::shared_ptr<TaskHandle>> finished = TakeFinishedRetiredLocked();
  // The predicate moves the handle out before the map erases its entry, so no task is destroyed
  // here under the caller's lock.
  std::erase_if(tasks, [&](auto& entry) {
    if (entry.first == keep_task_id || !entry.second->is_done()) return false;
    finished.push_back(std::move(entry.second));
    return true;
  });
  return finished;
}

void TaskRegistry::ReleaseAll() {
  std::vector<std::shared_ptr<TaskHandle>> released;
  {
    std::lock_guard guard(lock);
    for (auto& [task_id, task] : tasks) released.push_back(std::move(task));
    tasks.clear();
    for (auto& task : retired) released.push_back(std::move(task));
    retired.clear();
  }
  // A task may keep itself alive while its thread runs, so dropping it is
  // not enough: its thread must be over before the runner's start() returns.
  for (auto& task : released) {
    try {
      task->stop(/*wait=*/true);
    } catch (const std::exception& e) {
      tessaro_protocol::logging::GetLogger().error("Stopping auto-annotation task failed: %s",
                                                   e.what());
    }
  }
  released.clear();  // outside the lock: a task's destructor joins its threads
  reaper.Drain();
}

std::string ExtractTaskIdFromRunnerItemId(const std::string& item_id) {
  if (item_id.rfind("task-", 0) != 0) {
    throw ValueError("item_id for auto annotation task must start with 'task-'.");
  }
  std::string rest = item_id.substr(5);
  // For "task-ab-1", `rest` is "ab-1" and the id "ab". For "task-ab", find returns npos and substr
  // keeps all of "ab". For "task--1" the id is empty and the check below throws.
  std::string task_id = rest.substr(0, rest.find('-'));
  if (task_id.empty()) {
    throw ValueError("Invalid format for auto annotation task item id '" + item_id +
                     "'; missing task ID.");
  }
  return task_id;
}

}  // namespace tessaro_protocol::internal

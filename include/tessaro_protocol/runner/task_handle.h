// What the runner needs of a background task it keeps in its registry (an
// auto-annotation task, for example).
#ifndef TESSARO_PROTOCOL_RUNNER_TASK_HANDLE_H_
#define TESSARO_PROTOCOL_RUNNER_TASK_HANDLE_H_

#include <functional>
#include <memory>
#include <string>

#include "tessaro_grpc/resources.pb.h"
#include "tessaro_grpc/service.pb.h"

namespace tessaro_protocol {

class BaseRunner;

// Thread-safety: the runner calls start() and refresh() with its registry
// lock held, one at a time; implementations must allow is_done() and stop()
// from any thread, and stop() to be called more than once. The destructor
// may join threads, so the runner never destroys a task with the registry
// lock held.
class TaskHandle {
 public:
  virtual ~TaskHandle() = default;
  // Starts the task's work and returns the output that tells the API so;
  // throws when the task cannot start (then nothing of it keeps running).
  virtual tessaro_grpc::RunnerItemOutput start() = 0;
  // A later work item `item_id` for the same task while it runs.
  virtual void refresh(const std::string& item_id,
                       const tessaro_grpc::AutoAnnotationRequest& request) = 0;
  // The id of the work item that created the task; never changes.
  virtual const std::string& item_id() const = 0;
  // True once the task has finished, successfully or not.
  virtual bool is_done() const = 0;
  // Asks the task to stop; with `wait`, returns once it has finished.
  virtual void stop(bool wait = true) = 0;
};

// Makes the task for a work item that carries an auto-annotation request;
// the task predicts with `runner`'s model. Throws when the request is
// invalid (the item then gets an error output carrying the message).
using TaskFactory = std::function<std::shared_ptr<TaskHandle>(
    const std::string& item_id, const tessaro_grpc::AutoAnnotationRequest& request,
    BaseRunner& runner)>;

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_RUNNER_TASK_HANDLE_H_

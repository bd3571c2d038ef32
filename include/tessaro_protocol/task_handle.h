// What the runner needs of a background task it keeps in its registry (an
// auto-annotation task, for example).
#ifndef TESSARO_PROTOCOL_TASK_HANDLE_H_
#define TESSARO_PROTOCOL_TASK_HANDLE_H_

#include <string>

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

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_TASK_HANDLE_H_

#include "python/py_exit.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "python/bindings.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/logging.h"
#include "tessaro_protocol/runner/cancellation.h"

namespace py = pybind11;

namespace tessaro_protocol::python {
namespace {

bool InterpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Whether C++ threads may still call into Python, and how many do. Used by
// every C++ thread that calls into Python (PythonCall) and by the exit hook,
// which closes it; `mu` guards both fields.
struct Gate {
  std::mutex mu;
  std::condition_variable calls_ended_cv;
  bool closed = false;
  int calls = 0;
};

Gate& PythonGate() {
  static Gate* g = new Gate();  // never destroyed: used after exit
  return *g;
}

// Used by the threads that run start(), the Python threads that make tasks,
// and the exit hook. `mu` guards the runners and `exiting`, `tasks_mu` the
// tasks and `tasks_exiting`.
struct Running {
  // Held by the exit hook while it stops the runners, so that a runner
  // whose start() returns meanwhile cannot be destroyed under it: its
  // RunningRunner waits here before start()'s caller gets the GIL back.
  std::mutex mu;
  std::vector<BaseRunner*> runners;
  bool exiting = false;
  // The tasks made from Python; a task that has gone is dropped at the next
  // addition. Not held while they stop.
  std::mutex tasks_mu;
  std::vector<std::weak_ptr<TaskHandle>> tasks;
  bool tasks_exiting = false;
};

Running& RunningRunners() {
  static Running* r = new Running();  // never destroyed: used at exit
  return *r;
}

void StopRunners() {
  Running& r = RunningRunners();
  std::lock_guard<std::mutex> lock(r.mu);
  r.exiting = true;
  for (BaseRunner* runner : r.runners) {
    try {
      runner->stop();
    } catch (const std::exception& e) {
      // Exit goes on for the other runners.
      runner->logger().error(std::string("Stopping a runner at exit failed: ") + e.what());
    }
  }
}

void StopTasks() {
  Running& r = RunningRunners();
  std::vector<std::shared_ptr<TaskHandle>> live;
  {
    std::lock_guard<std::mutex> lock(r.tasks_mu);
    r.tasks_exiting = true;
    for (const std::weak_ptr<TaskHandle>& task : r.tasks) {
      if (std::shared_ptr<TaskHandle> alive = task.lock()) live.push_back(std::move(alive));
    }
    r.tasks.clear();
  }
  // The task threads may call the model until they have ended: Python stays
  // open meanwhile. A task whose Python object goes meanwhile is destroyed
  // here, as `live` goes.
  for (const std::shared_ptr<TaskHandle>& task : live) {
    try {
      task->stop(/*wait=*/true);
    } catch (const std::exception& e) {
      logging::GetLogger().error(std::string("Stopping a task at exit failed: ") + e.what());
    }
  }
}

void ClosePython() {
  Gate& g = PythonGate();
  std::unique_lock<std::mutex> lock(g.mu);
  g.closed = true;
  g.calls_ended_cv.wait(lock, [&] { return g.calls == 0; });
}

// Runs on the thread that exits the interpreter, with the GIL held.
void StopRunningRunners() {
  {
    py::gil_scoped_release release;
    StopRunners();
    StopTasks();
  }
  // Drops the Python callback while Python can still release it.
  register_item_abort_callback({});
  py::gil_scoped_release release;
  // A call under way (an abort callback, a probe) may wait for the GIL.
  ClosePython();
}

}  // namespace

bool PythonAlive() {
  Gate& g = PythonGate();
  std::lock_guard<std::mutex> lock(g.mu);
  return !g.closed && !InterpreterFinalizing();
}

PythonCall::PythonCall() {
  Gate& g = PythonGate();
  std::lock_guard<std::mutex> lock(g.mu);
  // Finalizing without the exit hook having run (an embedding program's
  // Py_Finalize, say) closes Python just as well.
  if (g.closed || InterpreterFinalizing()) return;
  ++g.calls;
  entered_ = true;
}

PythonCall::~PythonCall() {
  if (!entered_) return;
  Gate& g = PythonGate();
  std::lock_guard<std::mutex> lock(g.mu);
  if (--g.calls == 0) g.calls_ended_cv.notify_all();
}

RunningRunner::RunningRunner(BaseRunner* runner) : runner_(runner) {
  Running& r = RunningRunners();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.exiting) throw RuntimeError("The interpreter is exiting");
  r.runners.push_back(runner_);
}

bool RunningRunner::Leave() {
  Running& r = RunningRunners();
  std::lock_guard<std::mutex> lock(r.mu);
  if (!left_) std::erase(r.runners, runner_);
  left_ = true;
  return r.exiting;
}

void AddLiveTask(const std::shared_ptr<TaskHandle>& task) {
  Running& r = RunningRunners();
  std::lock_guard<std::mutex> lock(r.tasks_mu);
  if (r.tasks_exiting) throw RuntimeError("The interpreter is exiting");
  std::erase_if(r.tasks, [](const std::weak_ptr<TaskHandle>& t) { return t.expired(); });
  r.tasks.push_back(task);
}

void BindExitHook(py::module_& m) {
  m.def("_stop_running_runners", &StopRunningRunners,
        "Stops every running runner and task and closes Python to the library's threads; "
        "registered with atexit on import.");
  py::module_::import("atexit").attr("register")(m.attr("_stop_running_runners"));
}

}  // namespace tessaro_protocol::python

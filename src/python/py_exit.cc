#include "python/py_exit.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <pybind11/pybind11.h>

#include "python/bindings.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/runner/cancellation.h"

namespace py = pybind11;

namespace tessaro_protocol::python {
namespace {

std::atomic<bool> python_alive{true};

struct Running {
  // Held by the exit hook while it stops the runners, so that a runner
  // whose start() returns meanwhile cannot be destroyed under it: its
  // RunningRunner waits here before start()'s caller gets the GIL back.
  std::mutex mu;
  std::vector<BaseRunner*> runners;
  bool exiting = false;
};

Running& RunningRunners() {
  static Running* r = new Running();  // never destroyed: used at exit
  return *r;
}

// Runs on the thread that exits the interpreter, with the GIL held.
void StopRunningRunners() {
  {
    py::gil_scoped_release release;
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
  // Drops the Python callback while Python can still release it.
  register_item_abort_callback({});
  python_alive = false;
}

}  // namespace

bool PythonAlive() { return python_alive.load(); }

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

void BindExitHook(py::module_& m) {
  m.def("_stop_running_runners", &StopRunningRunners,
        "Stops every running runner; registered with atexit on import.");
  py::module_::import("atexit").attr("register")(m.attr("_stop_running_runners"));
}

}  // namespace tessaro_protocol::python

// Item context and abort callbacks for Python models.
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python/bindings.h"
#include "python/py_exit.h"
#include "runner/task_registry.h"
#include "tessaro_protocol/runner/cancellation.h"

namespace py = pybind11;

namespace tessaro_protocol::python {
namespace {

// The model's callback. The abort pool keeps copies of the C++ callback
// beyond its replacement, so the reference is shared and dropped (with the
// GIL) by whichever copy goes last.
class PythonCallable {
 public:
  explicit PythonCallable(py::function f) : f_(std::move(f)) {}
  PythonCallable(const PythonCallable&) = delete;
  PythonCallable& operator=(const PythonCallable&) = delete;
  ~PythonCallable() {
    PythonCall call;
    if (!call) {
      f_.release();  // Python is closed: leaked
      return;
    }
    py::gil_scoped_acquire gil;
    f_ = py::function();
  }

  // Runs on an abort pool thread; not at all once Python is closed.
  void operator()(const std::string& item_id) const {
    PythonCall call;
    if (!call) return;
    py::gil_scoped_acquire gil;
    try {
      f_(item_id);
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("a model's item abort callback");
    }
  }

 private:
  py::function f_;
};

void RegisterAbortCallback(const std::optional<py::function>& callback) {
  AbortCallback cpp;
  if (callback) {
    auto shared = std::make_shared<PythonCallable>(*callback);
    cpp = [shared](const std::string& item_id) { (*shared)(item_id); };
  }
  // Replacing the previous callback may drop the last reference to a
  // PythonCallable, which takes the GIL we hold: fine, it is re-entrant.
  register_item_abort_callback(std::move(cpp));
}

}  // namespace

void BindCancellation(py::module_& m) {
  m.def("get_item_id", &get_item_id,
        "The id of the item the calling worker thread serves; None outside a request.");
  m.def("register_item_abort_callback", &RegisterAbortCallback, py::arg("callback"),
        "Installs callback(item_id), called on an abort pool thread when an item is "
        "cancelled; None removes it.");
  m.def("shutdown_abort_executor", &shutdown_abort_executor,
        py::call_guard<py::gil_scoped_release>(),
        "Shuts the abort pool down without waiting; the next abort makes a new one.");
  m.def("extract_task_id_from_runner_item_id", &internal::ExtractTaskIdFromRunnerItemId,
        py::arg("item_id"));
}

}  // namespace tessaro_protocol::python

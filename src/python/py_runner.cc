// BaseRunner, subclassable from Python.
//
// Threads and the GIL: the Python thread that calls start() releases the
// GIL for as long as the runner runs; the C++ worker threads take it only
// while they call a model operation (and while they pull a Python output
// generator, in py_generators.cc). stop() and force_stop() release it while
// they wait.
//
// Lifetime: the Python object owns the C++ runner (the trampoline below).
// Worker threads call the model only while start() runs, and start() is
// called through the Python object, which its caller's frame keeps alive
// until start() returns; BaseRunner makes start() wait for its workers.
#include <cxxabi.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python/bindings.h"
#include "python/py_errors.h"
#include "python/py_exit.h"
#include "python/py_generators.h"
#include "python/py_messages.h"
#include "python/py_thread_state.h"
#include "runner/runner_state.h"
#include "tessaro_protocol/auto_annotation/task_factory.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/runner/base_runner.h"

namespace py = pybind11;

namespace tessaro_protocol::python {
namespace {

// Leave to call the model, held until the GIL is let go; an error once the
// interpreter exits (the runners and tasks have been stopped by then, so no
// item or frame is lost to it).
class ModelCall {
 public:
  ModelCall() {
    if (!call_) throw RuntimeError("The interpreter is exiting");
  }

 private:
  PythonCall call_;
};

// The trampoline: each model operation calls the Python override of the
// same name, on the worker thread, with the GIL taken for the call (and the
// worker's Python thread state kept from one call to the next).
class PyBaseRunner : public BaseRunner {
 public:
  using BaseRunner::BaseRunner;

  RunnerItemOutput get_runner_item_output_for_status(const tessaro_grpc::Status& status) override {
    ModelCall call;
    ModelGil gil;
    py::function f = Override("get_runner_item_output_for_status");
    return OutputFromPython(CallPython([&] { return f(ToPython(status)); }));
  }

  // The GIL is held only while Python runs: the C++ halves of the
  // crossing, serializing the item and parsing the output, leave it to the
  // other workers.
  RunnerItemOutput runner_item_predict(const RunnerItem& request) override {
    ModelCall call;
    const std::string request_bytes = request.SerializeAsString();
    std::string output_bytes;
    {
      ModelGil gil;
      py::function f = Override("runner_item_predict");
      output_bytes =
          CallPython([&] { return OutputBytesFromPython(f(RunnerItemFromBytes(request_bytes))); });
    }
    return ParseOutput(output_bytes);
  }

  Generator<RunnerItemOutput> runner_item_generate(const RunnerItem& request) override {
    ModelCall call;
    ModelGil gil;
    py::function f = Override("runner_item_generate");
    return OutputsFromPython(CallPython([&] { return f(ToPython(request)); }));
  }

  Generator<RunnerItemOutput> runner_item_stream(Generator<RunnerItem> request_iterator) override {
    ModelCall call;
    ModelGil gil;
    py::function f = Override("runner_item_stream");
    return StreamThroughPython(f, std::move(request_iterator));
  }

  // Called by every worker before it asks for work: without an override
  // (the usual case) no GIL is taken.
  bool check_admission() override {
    if (!overrides_admission_) return BaseRunner::check_admission();
    ModelCall call;
    ModelGil gil;
    py::function f = py::get_override(static_cast<const BaseRunner*>(this), "check_admission");
    if (!f) return BaseRunner::check_admission();
    return CallPython([&] { return f().cast<bool>(); });
  }

  double admission_control_backoff() const override {
    if (!overrides_backoff_) return BaseRunner::admission_control_backoff();
    ModelCall call;
    ModelGil gil;
    py::function f =
        py::get_override(static_cast<const BaseRunner*>(this), "admission_control_backoff");
    if (!f) return BaseRunner::admission_control_backoff();
    return CallPython([&] { return f().cast<double>(); });
  }

  // Notes which optional operations the Python class overrides; called
  // with the GIL held before the workers start.
  void NoteOverrides() {
    overrides_admission_ = static_cast<bool>(
        py::get_override(static_cast<const BaseRunner*>(this), "check_admission"));
    overrides_backoff_ = static_cast<bool>(
        py::get_override(static_cast<const BaseRunner*>(this), "admission_control_backoff"));
  }

 private:
  // The Python method `name`; NotImplementedError when the class lacks it.
  py::function Override(const char* name) const {
    py::function f = py::get_override(static_cast<const BaseRunner*>(this), name);
    if (!f) throw NotImplementedError(std::string(name) + "() is not implemented by the model");
    return f;
  }

  // Written before start() releases the GIL, read by the workers after.
  bool overrides_admission_ = false;
  bool overrides_backoff_ = false;
};

RunnerFieldValue FieldValue(const std::string& name, py::handle value) {
  // bool before int: a Python bool is an int.
  if (py::isinstance<py::bool_>(value)) return value.cast<bool>();
  if (py::isinstance<py::int_>(value)) return value.cast<int64_t>();
  if (py::isinstance<py::float_>(value)) return value.cast<double>();
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    return value.cast<std::vector<std::string>>();
  }
  throw ValueError("Unsupported type for runner field " + name);
}

PyBaseRunner* MakeRunner(std::string runner_id, std::string nodepool_id,
                         std::string compute_cluster_id, std::optional<std::string> user_id,
                         std::string base_url, std::optional<std::string> pat,
                         std::optional<std::string> token, int num_parallel_polls,
                         const py::kwargs& kwargs) {
  RunnerOptions options{.runner_id = std::move(runner_id),
                        .nodepool_id = std::move(nodepool_id),
                        .compute_cluster_id = std::move(compute_cluster_id),
                        .user_id = std::move(user_id),
                        .base_url = std::move(base_url),
                        .pat = std::move(pat),
                        .token = std::move(token),
                        .num_parallel_polls = num_parallel_polls,
                        .auto_annotation_task_factory = AutoAnnotationTaskFactory()};
  for (auto [key, value] : kwargs) {
    std::string name = key.cast<std::string>();
    options.extra.emplace_back(name, FieldValue(name, value));
  }
  return new PyBaseRunner(std::move(options));
}

// The thread of a start() that the exit hook stopped: the interpreter is
// finalizing and would end this thread when it takes the GIL (unwinding
// through C++ frames that cannot be unwound). It waits instead until the
// process exits.
[[noreturn]] void ParkUntilExit() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

void Start(BaseRunner& self) {
  // Every BaseRunner made from Python is a PyBaseRunner (the class is
  // abstract, so only the factory above makes them).
  static_cast<PyBaseRunner&>(self).NoteOverrides();
  py::gil_scoped_release release;
  // Unregistered before the GIL is taken back, see py_exit.h.
  RunningRunner running(&self);
  try {
    self.start();
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: it must unwind
  } catch (...) {
    if (running.Leave()) ParkUntilExit();
    throw;
  }
  if (running.Leave()) ParkUntilExit();
}

}  // namespace

void BindRunner(py::module_& m) {
  py::class_<BaseRunner, PyBaseRunner>(m, "BaseRunner",
                                       "Base class of runners; override the model operations.")
      .def(py::init(&MakeRunner), py::arg("runner_id"), py::arg("nodepool_id"),
           py::arg("compute_cluster_id"), py::arg("user_id") = py::none(),
           py::arg("base_url") = RunnerOptions().base_url, py::arg("pat") = py::none(),
           py::arg("token") = py::none(), py::arg("num_parallel_polls") = 4)
      .def("start", &Start, "Runs the workers until the runner stops; returns once they are gone.")
      .def("stop", &BaseRunner::stop, py::call_guard<py::gil_scoped_release>())
      .def("force_stop", &BaseRunner::force_stop, py::call_guard<py::gil_scoped_release>())
      .def("is_stop",
           [](const BaseRunner& self) { return internal::RunnerState::Of(self).is_stop(); })
      .def_property_readonly("runner_id", &BaseRunner::runner_id)
      .def_property_readonly("nodepool_id", &BaseRunner::nodepool_id)
      .def_property_readonly("compute_cluster_id", &BaseRunner::compute_cluster_id)
      .def_property_readonly("user_id", &BaseRunner::user_id)
      .def_property_readonly("num_parallel_polls", &BaseRunner::num_parallel_polls)
      .def_property_readonly("runner_replica_id", &BaseRunner::runner_replica_id)
      .def("__str__", &BaseRunner::ToString);
}

}  // namespace tessaro_protocol::python

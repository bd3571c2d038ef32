// AutoAnnotationTask, for Python.
//
// A runner made from Python already annotates videos for the items that ask
// for it; this class is for code that drives a task itself (a test, a
// script annotating one video with a model).
//
// Threads and the GIL: the task thread predicts through the runner's Python
// model, taking the GIL for each call, so every operation that may wait for
// that thread (start, stop, destruction) releases the GIL while it waits.
//
// Lifetime: the task keeps its runner alive. A task dropped while it runs
// is stopped without waiting for its uploads, and its thread is joined. An
// interpreter that exits while a task runs stops it first (gracefully, from
// the exit hook, py_exit.h).
#include <memory>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "auto_annotation/auto_annotation_task.h"
#include "python/bindings.h"
#include "python/py_exit.h"
#include "python/py_messages.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/runner/base_runner.h"

namespace py = pybind11;

namespace tessaro_protocol::python {
namespace {

// The AutoAnnotationRequest that `request` is; TypeError for anything else.
tessaro_grpc::AutoAnnotationRequest RequestFromPython(const py::handle& request) {
  if (!py::isinstance(
          request, py::module_::import("tessaro_grpc.service_pb2").attr("AutoAnnotationRequest"))) {
    throw py::type_error("request must be a tessaro_grpc.service_pb2.AutoAnnotationRequest");
  }
  return AutoAnnotationRequestFromPython(request);
}

// The named options of the SDK client that uploads the annotations, as the
// client takes them; TypeError for one it does not take.
AutoAnnotationTaskOptions OptionsFromPython(const py::kwargs& kwargs) {
  AutoAnnotationTaskOptions options;
  for (auto [key, value] : kwargs) {
    const std::string name = py::str(key);
    std::string* option = nullptr;
    if (name == "base_url") option = &options.base_url;
    if (name == "root_certificates") option = &options.root_certificates;
    if (option == nullptr) {
      throw py::type_error("AutoAnnotationTask() got an unexpected keyword argument '" + name +
                           "'");
    }
    if (!py::isinstance<py::str>(value)) throw py::type_error(name + " must be a str");
    *option = value.cast<std::string>();
  }
  return options;
}

class PyTask {
 public:
  PyTask(const std::string& item_id, const py::handle& request, BaseRunner& runner,
         const py::kwargs& kwargs) {
    tessaro_grpc::AutoAnnotationRequest parsed = RequestFromPython(request);
    AutoAnnotationTaskOptions options = OptionsFromPython(kwargs);
    py::gil_scoped_release release;
    task_ = std::make_shared<AutoAnnotationTask>(item_id, parsed, runner, std::move(options));
    AddLiveTask(task_);
  }

  ~PyTask() {
    if (!PythonAlive()) {
      // The exit hook has stopped the task; what is left of it goes with
      // the process rather than run its destructor in a finalizing
      // interpreter.
      (void)new std::shared_ptr<AutoAnnotationTask>(std::move(task_));
      return;
    }
    py::gil_scoped_release release;
    // Abandoned work: ffmpeg is killed and pending uploads are dropped. The
    // thread is still waited for, as it predicts with the runner, which may
    // go with this object (a task alone keeps itself alive while its thread
    // runs, not the runner).
    task_->stop(/*wait=*/false);
    task_->stop(/*wait=*/true);
    task_.reset();  // the exit hook may hold the last reference for a while
  }

  PyTask(const PyTask&) = delete;
  PyTask& operator=(const PyTask&) = delete;

  py::object Start() {
    // A task started after the exit hook would run on after it.
    if (!PythonAlive()) throw RuntimeError("The interpreter is exiting");
    tessaro_grpc::RunnerItemOutput output;
    {
      py::gil_scoped_release release;
      output = task_->start();
    }
    return ToPython(output);
  }

  void Refresh(const std::string& item_id, const py::handle& request) {
    tessaro_grpc::AutoAnnotationRequest parsed = RequestFromPython(request);
    py::gil_scoped_release release;
    task_->refresh(item_id, parsed);
  }

  void Stop(bool wait) {
    py::gil_scoped_release release;
    task_->stop(wait);
  }

  bool IsDone() const { return task_->is_done(); }
  const std::string& item_id() const { return task_->item_id(); }
  const std::string& task_id() const { return task_->task_id(); }

 private:
  std::shared_ptr<AutoAnnotationTask> task_;  // shared with the exit hook
};

}  // namespace

void BindTasks(py::module_& m) {
  py::class_<PyTask>(m, "AutoAnnotationTask",
                     "A class representing an automatic annotation task: annotates one video "
                     "with a runner's model and uploads the annotations.")
      .def(py::init<const std::string&, const py::handle&, BaseRunner&, const py::kwargs&>(),
           py::arg("item_id"), py::arg("request"), py::arg("runner"), py::keep_alive<1, 4>(),
           "AutoAnnotationTask(item_id, request, runner, **kwargs): validates the request (a "
           "tessaro_grpc.service_pb2.AutoAnnotationRequest) and raises ValueError, "
           "NotImplementedError or IndexError for one it cannot serve. The named options go to "
           "the SDK client that uploads the annotations: base_url (the API's base URL; the "
           "runner passes its own, the default is the platform's) and root_certificates (PEM).")
      .def("start", &PyTask::Start,
           "Probes the video and starts annotating it; returns the RunnerItemOutput that says "
           "so.")
      .def("refresh", &PyTask::Refresh, py::arg("item_id"), py::arg("request"),
           "Called when the runner receives a new auto-annotation task request for this task "
           "ID; changes nothing.")
      .def("stop", &PyTask::Stop, py::arg("wait") = true,
           "Asks the task to stop; with wait, finishes the uploads and returns once it is done.")
      .def("is_done", &PyTask::IsDone,
           "Returns True if the task has completed, either successfully or due to an error.")
      .def_property_readonly("item_id", &PyTask::item_id)
      .def_property_readonly("task_id", &PyTask::task_id);
}

}  // namespace tessaro_protocol::python

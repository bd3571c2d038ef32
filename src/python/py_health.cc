// The health probe server and its flags, for Python.
//
// Threads and the GIL: the server answers probes on its own C++ thread. A
// handler subclassed in Python is called there with the GIL taken for the
// call; the flags are read and written without it. start and stop release
// the GIL, so that a probe being answered through Python can finish.
//
// Lifetime: the server shares the handler; a Python handler object stays
// alive (its reference is held by the C++ side) until the server lets the
// handler go, and the reference is dropped with the GIL taken, or leaked once
// the interpreter is finalizing.
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "python/bindings.h"
#include "python/py_exit.h"
#include "tessaro_protocol/service/health.h"

namespace py = pybind11;

namespace tessaro_protocol::python {
namespace {

// Calls the Python override of a probe operation. A probe operation that
// raises reports the probe as failing (500) instead of ending the server
// thread; the exception is reported as unraisable. Once the interpreter is
// finalizing the flags answer.
class PyHealthProbeRequestHandler : public HealthProbeRequestHandler {
 public:
  bool handle_liveness_probe() override {
    return Probe("handle_liveness_probe",
                 [this] { return HealthProbeRequestHandler::handle_liveness_probe(); });
  }
  bool handle_readiness_probe() override {
    return Probe("handle_readiness_probe",
                 [this] { return HealthProbeRequestHandler::handle_readiness_probe(); });
  }
  bool handle_startup_probe() override {
    return Probe("handle_startup_probe",
                 [this] { return HealthProbeRequestHandler::handle_startup_probe(); });
  }

 private:
  // `base` answers without Python: the base class's operation, called
  // non-virtually.
  template <typename Base>
  bool Probe(const char* name, Base base) {
    PythonCall call;
    if (!call) return base();
    py::gil_scoped_acquire gil;
    py::function f = py::get_override(static_cast<const HealthProbeRequestHandler*>(this), name);
    if (!f) return base();
    try {
      return f().cast<bool>();
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable(name);
    } catch (const py::cast_error&) {
      PyErr_SetString(PyExc_TypeError, (std::string(name) + "() must return a bool").c_str());
      PyErr_WriteUnraisable(nullptr);
    }
    return false;
  }
};

// The handler the server shares: it holds a reference to the Python object
// (so that a subclass's overrides stay reachable) and drops it with the GIL.
std::shared_ptr<HealthProbeRequestHandler> ShareHandler(py::object handler) {
  auto* raw = handler.cast<HealthProbeRequestHandler*>();
  auto* held = new py::object(std::move(handler));
  return std::shared_ptr<HealthProbeRequestHandler>(raw, [held](HealthProbeRequestHandler*) {
    PythonCall call;
    if (!call) return;  // leaked: Python objects are off limits now
    py::gil_scoped_acquire gil;
    delete held;
  });
}

HealthServerThread StartHealthServerThread(int port, const std::string& address,
                                           const py::object& handler) {
  HealthServerOptions options;
  if (!handler.is_none()) options.handler = ShareHandler(handler);
  py::gil_scoped_release release;
  return start_health_server_thread(port, address, std::move(options));
}

template <std::atomic<bool>* Flag>
void BindFlag(py::class_<HealthProbeRequestHandler, PyHealthProbeRequestHandler,
                         std::shared_ptr<HealthProbeRequestHandler>>& cls,
              const char* name) {
  cls.def_property_static(
      name, [](const py::object&) { return Flag->load(); },
      [](const py::object&, bool value) { Flag->store(value); });
}

}  // namespace

void BindHealth(py::module_& m) {
  py::class_<HealthProbeRequestHandler, PyHealthProbeRequestHandler,
             std::shared_ptr<HealthProbeRequestHandler>>
      handler(m, "HealthProbeRequestHandler",
              "Answers the health probes from the class-wide flags is_alive, is_ready and "
              "is_startup; a subclass may override the handle_*_probe operations, which run on "
              "the server's thread.");
  handler.def(py::init<>())
      .def("handle_liveness_probe", &HealthProbeRequestHandler::handle_liveness_probe)
      .def("handle_readiness_probe", &HealthProbeRequestHandler::handle_readiness_probe)
      .def("handle_startup_probe", &HealthProbeRequestHandler::handle_startup_probe)
      .def("do_GET", &HealthProbeRequestHandler::HandleGet, py::arg("target"),
           "The status answering a GET of target.");
  BindFlag<&HealthFlags::is_alive>(handler, "is_alive");
  BindFlag<&HealthFlags::is_ready>(handler, "is_ready");
  BindFlag<&HealthFlags::is_startup>(handler, "is_startup");

  py::class_<HealthServerThread>(m, "HealthServerThread",
                                 "The thread answering the probes; serves until stop() or "
                                 "until the process ends.")
      .def_property_readonly("port", &HealthServerThread::port)
      .def("stop", &HealthServerThread::Stop, py::call_guard<py::gil_scoped_release>(),
           "Stops the server and joins its thread; idempotent.");

  m.def("start_health_server_thread", &StartHealthServerThread, py::arg("port") = 8080,
        py::arg("address") = "", py::arg("handler") = py::none(),
        "Binds (port 0 lets the system choose) and answers the probes on a new thread; raises "
        "RuntimeError when it cannot bind.");
}

}  // namespace tessaro_protocol::python

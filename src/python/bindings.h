// The parts of the _tessaro_protocol module, each defined in its own file
// and added to the module by module.cc.
#ifndef TESSARO_PROTOCOL_PYTHON_BINDINGS_H_
#define TESSARO_PROTOCOL_PYTHON_BINDINGS_H_

#include <pybind11/pybind11.h>

namespace tessaro_protocol::python {

// BaseRunner and its Python subclassing (py_runner.cc).
void BindRunner(pybind11::module_& m);
// The request iterator handed to runner_item_stream() (py_generators.cc).
void BindRequestIterator(pybind11::module_& m);
// get_item_id(), abort callbacks, task ids (py_cancellation.cc).
void BindCancellation(pybind11::module_& m);
// The exit hook that stops running runners (py_exit.cc).
void BindExitHook(pybind11::module_& m);

// The health probe server and its flags (py_health.cc).
void BindHealth(pybind11::module_& m);
// AutoAnnotationTask (py_tasks.cc).
void BindTasks(pybind11::module_& m);
// The metrics submodule (py_metrics.cc).
void BindMetrics(pybind11::module_& m);

}  // namespace tessaro_protocol::python

#endif  // TESSARO_PROTOCOL_PYTHON_BINDINGS_H_

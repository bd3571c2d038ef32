// The compiled half of the tessaro_protocol Python package.
#include <pybind11/pybind11.h>

#include <string>

#include "common/metrics_internal.h"
#include "python/bindings.h"
#include "python/py_errors.h"
#include "python/py_messages.h"
#include "tessaro_protocol/common/metrics.h"

PYBIND11_MODULE(_tessaro_protocol, m) {
  m.doc() = "Runner library: Python models derive from BaseRunner.";
  m.attr("__version__") = std::string(tessaro_protocol::metrics::Version());
  tessaro_protocol::python::RegisterErrorTranslator();
  tessaro_protocol::python::LoadMessageClasses();
  tessaro_protocol::python::BindRequestIterator(m);
  tessaro_protocol::python::BindRunner(m);
  tessaro_protocol::python::BindCancellation(m);
  tessaro_protocol::python::BindExitHook(m);
  tessaro_protocol::python::BindHealth(m);
  tessaro_protocol::python::BindTasks(m);
  tessaro_protocol::python::BindMetrics(m);
  // build_info tells a scraper that this process runs Python model code.
  tessaro_protocol::metrics::internal::SetFront("python");
}

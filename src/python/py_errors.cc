#include "python/py_errors.h"

#include <string>

#include "tessaro_protocol/common/errors.h"

namespace py = pybind11;

namespace tessaro_protocol::python {

void ThrowAsCppError(py::error_already_set& error) {
  std::string message;
  std::string trace;
  try {
    py::object type = error.type();
    std::string kind = type ? py::str(type.attr("__name__")).cast<std::string>() : "Exception";
    std::string text = error.value() ? py::str(error.value()).cast<std::string>() : "";
    message = text.empty() ? kind : kind + ": " + text;
    py::list lines = py::module_::import("traceback")
                         .attr("format_exception")(error.type(), error.value(), error.trace());
    for (py::handle line : lines) trace += line.cast<std::string>();
  } catch (py::error_already_set&) {
    // Formatting failed (a broken __str__, say): the kind alone must do.
    if (message.empty()) message = "Python exception";
  }
  throw GenericError(message, trace);
}

}  // namespace tessaro_protocol::python

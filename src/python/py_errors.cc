#include "python/py_errors.h"

#include <exception>
#include <string>
#include <string_view>

#include "tessaro_protocol/common/errors.h"

namespace py = pybind11;

namespace tessaro_protocol::python {

void ThrowAsCppError(py::error_already_set& error) {
  // The text of a Python error is str(e), as what() is a C++ error's text;
  // its type shows in the trace, whose last line reads "Kind: text".
  std::string trace;
  try {
    py::list lines = py::module_::import("traceback")
                         .attr("format_exception")(error.type(), error.value(), error.trace());
    for (py::handle line : lines) trace += line.cast<std::string>();
  } catch (py::error_already_set&) {
    // No trace then; the text still tells what went wrong.
  }
  std::string message;
  try {
    if (error.value()) message = py::str(error.value()).cast<std::string>();
  } catch (py::error_already_set&) {
    message = "<exception str() failed>";  // what Python prints for a broken __str__
  }
  throw GenericError(message, trace);
}

}  // namespace tessaro_protocol::python

namespace tessaro_protocol::python {

void RegisterErrorTranslator() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const Error& e) {
      // The library's error kinds are named after Python's built-in
      // exceptions; the others (GenericError, the stream errors) surface as
      // RuntimeError.
      py::object builtins = py::module_::import("builtins");
      py::object type = py::getattr(builtins, e.kind(), py::none());
      if (type.is_none() || !PyExceptionClass_Check(type.ptr()) ||
          std::string_view(e.kind()) == "Exception") {
        type = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
      }
      PyErr_SetString(type.ptr(), e.what());
    }
  });
}

}  // namespace tessaro_protocol::python

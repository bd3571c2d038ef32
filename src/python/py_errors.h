// Python exceptions raised by model code, as C++ errors.
//
// The worker loop turns a C++ exception from a model operation into the
// item's error output: its message becomes the details and its trace the
// stack trace. A Python exception therefore becomes a GenericError whose
// message is str() of the exception and whose trace is Python's formatted
// traceback (ending with the line "Kind: message").
#ifndef TESSARO_PROTOCOL_PYTHON_PY_ERRORS_H_
#define TESSARO_PROTOCOL_PYTHON_PY_ERRORS_H_

#include <pybind11/pybind11.h>

namespace tessaro_protocol::python {

// Throws the GenericError for `error`. The GIL must be held.
[[noreturn]] void ThrowAsCppError(pybind11::error_already_set& error);

// Makes the library's C++ errors raise the Python exception of the same
// kind (ValueError, IndexError, ...). Called once, at import.
void RegisterErrorTranslator();

// Runs `f` (which calls into Python) and converts a Python exception it
// raises. The GIL must be held.
template <typename F>
auto CallPython(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (pybind11::error_already_set& error) {
    ThrowAsCppError(error);
  }
}

}  // namespace tessaro_protocol::python

#endif  // TESSARO_PROTOCOL_PYTHON_PY_ERRORS_H_

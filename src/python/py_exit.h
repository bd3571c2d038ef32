// Interpreter exit with runners still running.
//
// start() runs with the GIL released, typically on a Python thread. When
// the interpreter exits meanwhile, an atexit hook (registered at import)
// stops every running runner, with the GIL released while it waits for
// their workers, and then drops the references the library keeps to Python
// objects (the abort callback). From then on PythonAlive() is false and the
// binding no longer touches Python objects: references still held by C++
// objects destroyed later are leaked instead of released.
#ifndef TESSARO_PROTOCOL_PYTHON_PY_EXIT_H_
#define TESSARO_PROTOCOL_PYTHON_PY_EXIT_H_

#include "tessaro_protocol/runner/base_runner.h"

namespace tessaro_protocol::python {

// False once the exit hook has run.
bool PythonAlive();

// Marks `runner` as running for the exit hook while it lives; constructed
// and destroyed with the GIL released, on the thread that runs start().
// Throws RuntimeError once the exit hook has run.
class RunningRunner {
 public:
  explicit RunningRunner(BaseRunner* runner);
  ~RunningRunner() { Leave(); }
  RunningRunner(const RunningRunner&) = delete;
  RunningRunner& operator=(const RunningRunner&) = delete;

  // Unregisters the runner (once). True when the exit hook has run: the
  // interpreter is finalizing, and a thread that takes the GIL now is ended
  // by Python in the middle of C++ code, so the caller must not take it.
  bool Leave();

 private:
  BaseRunner* runner_;
  bool left_ = false;
};

}  // namespace tessaro_protocol::python

#endif  // TESSARO_PROTOCOL_PYTHON_PY_EXIT_H_

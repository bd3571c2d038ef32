// Interpreter exit with runners and tasks still running.
//
// start() runs with the GIL released, typically on a Python thread, and an
// AutoAnnotationTask runs on a C++ thread of its own; both call the Python
// model from C++ threads. A C++ thread that takes the GIL once the
// interpreter is finalizing is ended by Python in the middle of C++ code (a
// forced unwind that C++ frames cannot survive), so when the interpreter
// exits, an atexit hook (registered at import), with the GIL released:
// 1. stops every running runner and every live task gracefully, waiting for
//    their threads (which may still call the model meanwhile);
// 2. drops the references the library keeps to Python objects (the abort
//    callback);
// 3. closes Python to C++ threads: every later call from one is refused
//    (PythonCall), and the hook waits for the calls under way to end.
// From then on PythonAlive() is false and the binding no longer touches
// Python objects: references still held by C++ objects destroyed later are
// leaked instead of released.
//
// Thread-safety: everything here may be used from any thread; the state is
// guarded by mutexes of its own, none of which is held while a Python call
// or a stop runs, except that the exit hook holds the registry of running
// runners while it stops them (RunningRunner waits for it with the GIL
// released).
#ifndef TESSARO_PROTOCOL_PYTHON_PY_EXIT_H_
#define TESSARO_PROTOCOL_PYTHON_PY_EXIT_H_

#include <memory>

#include "tessaro_protocol/runner/base_runner.h"
#include "tessaro_protocol/runner/task_handle.h"

namespace tessaro_protocol::python {

// False once Python is closed to C++ threads (step 3 above), or once the
// interpreter is finalizing.
bool PythonAlive();

// A C++ thread's leave to call into Python: made before the thread takes
// the GIL and kept until it has let it go. Refused (false) once Python is
// closed; the thread must then not touch Python at all.
class PythonCall {
 public:
  PythonCall();
  ~PythonCall();
  PythonCall(const PythonCall&) = delete;
  PythonCall& operator=(const PythonCall&) = delete;

  explicit operator bool() const { return entered_; }

 private:
  bool entered_ = false;
};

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

// Has the exit hook stop `task` (with wait) while it lives. Throws
// RuntimeError once the exit hook has begun.
void AddLiveTask(const std::shared_ptr<TaskHandle>& task);

}  // namespace tessaro_protocol::python

#endif  // TESSARO_PROTOCOL_PYTHON_PY_EXIT_H_

// Python thread states kept for the life of a runner's worker threads.
//
// Python knows a thread by its thread state. A C++ thread that takes the
// GIL without one (pybind11's gil_scoped_acquire) is given a fresh state,
// and the state is dropped again when the GIL is let go: for a worker
// thread that is every item, and making a state maps a new frame stack.
// KeepThreadState() keeps the state of a runner's worker-pool thread from
// its first model call until the thread ends.
//
// At its end the thread takes the GIL once more to drop the state. That is
// safe because a worker-pool thread ends only when its pool is shut down,
// and every shutdown that waits for the pool runs with the GIL released
// (start(), stop(), the exit hook). Once Python is closed to C++ threads
// (py_exit.h) the state is left to the interpreter, which frees the states
// of every thread it still knows as it finalizes.
//
// Other C++ threads (a task's thread, say) keep the usual per-call states:
// nothing promises that whoever waits for them has let the GIL go.
//
// Thread-safety: acts on the calling thread only.
#ifndef TESSARO_PROTOCOL_PYTHON_PY_THREAD_STATE_H_
#define TESSARO_PROTOCOL_PYTHON_PY_THREAD_STATE_H_

#include <pybind11/pybind11.h>

namespace tessaro_protocol::python {

// Keeps the calling thread's state (which `gil`, held, has made current)
// until the thread ends, when the thread is a runner's worker-pool thread;
// nothing otherwise, or when it is kept already.
void KeepThreadState(pybind11::gil_scoped_acquire& gil);

// The GIL for a call into the model from a C++ thread, keeping the thread's
// state as KeepThreadState() does. Make a PythonCall first.
class ModelGil {
 public:
  ModelGil() { KeepThreadState(gil_); }
  ModelGil(const ModelGil&) = delete;
  ModelGil& operator=(const ModelGil&) = delete;

 private:
  pybind11::gil_scoped_acquire gil_;
};

}  // namespace tessaro_protocol::python

#endif  // TESSARO_PROTOCOL_PYTHON_PY_THREAD_STATE_H_

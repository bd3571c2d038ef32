#include "python/py_thread_state.h"

#include "python/py_exit.h"
#include "runner/worker_loop.h"

namespace py = pybind11;

namespace tessaro_protocol::python {
namespace {

// One per thread; holds a reference on the thread's state once kept, and
// drops it as the thread ends.
class KeptThreadState {
 public:
  KeptThreadState() = default;
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;

  ~KeptThreadState() {
    if (!kept_) return;
    PythonCall call;
    if (!call) return;  // the interpreter frees the state as it finalizes
    py::gil_scoped_acquire gil;
    // Ours; the one `gil` holds is dropped last, which deletes the state.
    gil.dec_ref();
  }

  void Keep(py::gil_scoped_acquire& gil) {
    if (kept_ || !internal::OnWorkerPoolThread()) return;
    gil.inc_ref();
    kept_ = true;
  }

 private:
  bool kept_ = false;
};

thread_local KeptThreadState t_kept_state;

}  // namespace

void KeepThreadState(py::gil_scoped_acquire& gil) { t_kept_state.Keep(gil); }

}  // namespace tessaro_protocol::python

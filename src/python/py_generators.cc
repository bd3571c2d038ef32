#include "python/py_generators.h"

#include <cxxabi.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "python/bindings.h"
#include "python/py_errors.h"
#include "python/py_exit.h"
#include "python/py_messages.h"
#include "tessaro_protocol/common/errors.h"

namespace py = pybind11;

namespace tessaro_protocol::python {
namespace {

using tessaro_grpc::RunnerItem;
using tessaro_grpc::RunnerItemOutput;

// A Python iterator of outputs. Next() and the destructor run on the worker
// thread that pulls the C++ generator and take the GIL themselves.
class PythonIterator {
 public:
  // The GIL must be held.
  explicit PythonIterator(py::object iterator) : iterator_(std::move(iterator)) {}
  PythonIterator(const PythonIterator&) = delete;
  PythonIterator& operator=(const PythonIterator&) = delete;

  ~PythonIterator() {
    PythonCall call;
    if (!call) {
      // After interpreter shutdown the reference cannot be dropped safely.
      iterator_.release();
      return;
    }
    py::gil_scoped_acquire gil;
    if (!exhausted_ && py::hasattr(iterator_, "close")) {
      try {
        iterator_.attr("close")();
      } catch (py::error_already_set& error) {
        error.discard_as_unraisable("closing a model's output generator");
      }
    }
    iterator_ = py::object();
  }

  // The output is parsed after the GIL is let go.
  std::optional<RunnerItemOutput> Next() {
    PythonCall call;
    if (!call) throw RuntimeError("The interpreter is exiting");
    std::string output_bytes;
    {
      py::gil_scoped_acquire gil;
      PyObject* next = PyIter_Next(iterator_.ptr());
      if (next == nullptr) {
        exhausted_ = true;
        if (PyErr_Occurred()) {
          py::error_already_set error;
          ThrowAsCppError(error);
        }
        return std::nullopt;
      }
      output_bytes = OutputBytesFromPython(py::reinterpret_steal<py::object>(next));
    }
    return ParseOutput(output_bytes);
  }

 private:
  py::object iterator_;
  bool exhausted_ = false;
};

// The client's requests, shared by the C++ output generator (which closes
// it) and the Python RequestIterator. Next() waits for the client and runs
// with the GIL released; nothing here needs the GIL, so Close() and
// RethrowError() may be called with it held.
class RequestSource {
 public:
  explicit RequestSource(Generator<RunnerItem> items) : items_(std::move(items)) {}

  std::optional<RunnerItem> Next() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!items_) return std::nullopt;
    try {
      return items_->next();
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended: it must unwind
    } catch (...) {
      error_ = std::current_exception();
      throw;
    }
  }

  // Ends the requests; the worker's stream state may go after this.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    items_.reset();
  }

  // Rethrows the error the requests failed with, if any.
  void RethrowError() {
    std::lock_guard<std::mutex> lock(mu_);
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mu_;
  std::optional<Generator<RunnerItem>> items_;
  std::exception_ptr error_;
};

// The Python face of a RequestSource.
struct RequestIterator {
  std::shared_ptr<RequestSource> source;
};

Generator<RunnerItemOutput> Pull(std::unique_ptr<PythonIterator> outputs) {
  while (std::optional<RunnerItemOutput> output = outputs->Next()) co_yield std::move(*output);
}

struct CloseOnExit {
  std::shared_ptr<RequestSource> source;
  ~CloseOnExit() { source->Close(); }
};

Generator<RunnerItemOutput> PullStream(std::shared_ptr<RequestSource> source,
                                       std::unique_ptr<PythonIterator> outputs) {
  // Destroyed before `outputs`: the requests end before the Python
  // generator is closed.
  CloseOnExit close_requests{source};
  while (true) {
    std::optional<RunnerItemOutput> output;
    try {
      output = outputs->Next();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      source->RethrowError();
      throw;
    }
    if (!output) co_return;
    co_yield std::move(*output);
  }
}

std::unique_ptr<PythonIterator> IterateOver(const py::object& iterable) {
  return std::make_unique<PythonIterator>(CallPython([&] { return py::iter(iterable); }));
}

}  // namespace

Generator<RunnerItemOutput> OutputsFromPython(py::object iterable) {
  return Pull(IterateOver(iterable));
}

Generator<RunnerItemOutput> StreamThroughPython(const py::function& stream,
                                                Generator<RunnerItem> requests) {
  auto source = std::make_shared<RequestSource>(std::move(requests));
  try {
    py::object outputs = CallPython([&] { return stream(py::cast(RequestIterator{source})); });
    return PullStream(source, IterateOver(outputs));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    source->Close();
    source->RethrowError();
    throw;
  }
}

void BindRequestIterator(py::module_& m) {
  py::class_<RequestIterator>(m, "RequestIterator",
                              "The client's RunnerItems of one stream, pulled lazily.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](RequestIterator& self) {
        std::optional<RunnerItem> item;
        {
          // Waits for the client's next message.
          py::gil_scoped_release release;
          item = self.source->Next();
        }
        if (!item) throw py::stop_iteration();
        return ToPython(*item);
      });
}

}  // namespace tessaro_protocol::python

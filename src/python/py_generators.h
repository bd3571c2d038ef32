// Lazy sequences across the language boundary.
//
// Outputs: a Python iterator returned by runner_item_generate() or
// runner_item_stream() becomes a C++ Generator<RunnerItemOutput>. The
// worker thread that pulls the generator takes the GIL for each element
// only. Destroying the generator before the iterator is exhausted calls its
// close() (with the GIL), so that a Python generator's finally blocks run.
//
// Requests: runner_item_stream() hands Python a RequestIterator whose
// __next__ pulls the C++ Generator<RunnerItem> with the GIL released (the
// pull waits for the client's next message). The C++ output generator owns
// the request generator: once it is destroyed, the Python iterator ends
// (StopIteration) even if Python still holds it.
#ifndef TESSARO_PROTOCOL_PYTHON_PY_GENERATORS_H_
#define TESSARO_PROTOCOL_PYTHON_PY_GENERATORS_H_

#include <pybind11/pybind11.h>

#include "tessaro_grpc/service.pb.h"
#include "tessaro_protocol/common/generator.h"

namespace tessaro_protocol::python {

// The outputs of `iterable` (called with the GIL held).
Generator<tessaro_grpc::RunnerItemOutput> OutputsFromPython(pybind11::object iterable);

// Calls `stream(request_iterator)` with a Python RequestIterator over
// `requests` and returns the outputs of the iterable it returns (called
// with the GIL held). An error from the request stream that made the Python
// code fail is passed on as the C++ error it was, so that the worker loop
// still tells, say, a client that was too slow from a model failure.
Generator<tessaro_grpc::RunnerItemOutput> StreamThroughPython(
    const pybind11::function& stream, Generator<tessaro_grpc::RunnerItem> requests);

}  // namespace tessaro_protocol::python

#endif  // TESSARO_PROTOCOL_PYTHON_PY_GENERATORS_H_

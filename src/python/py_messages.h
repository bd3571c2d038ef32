// Messages across the language boundary, as serialized bytes.
//
// Python model code works with the generated Python classes
// (tessaro_grpc.service_pb2.RunnerItem, ...); the runner with the C++ ones.
// Each crossing serializes on one side and parses on the other. Every
// function here needs the GIL, except ParseOutput: the hot path serializes
// and parses the C++ side without it, so that other workers' Python runs
// meanwhile.
#ifndef TESSARO_PROTOCOL_PYTHON_PY_MESSAGES_H_
#define TESSARO_PROTOCOL_PYTHON_PY_MESSAGES_H_

#include <pybind11/pybind11.h>

#include <string>

#include "tessaro_grpc/service.pb.h"
#include "tessaro_grpc/status.pb.h"

namespace tessaro_protocol::python {

// Looks up the generated classes once; called at import, before any
// other function here.
void LoadMessageClasses();

// A tessaro_grpc.service_pb2.RunnerItem equal to `item`.
pybind11::object ToPython(const tessaro_grpc::RunnerItem& item);
// A tessaro_grpc.status_pb2.Status equal to `status`.
pybind11::object ToPython(const tessaro_grpc::Status& status);
// A tessaro_grpc.service_pb2.RunnerItemOutput equal to `output`.
pybind11::object ToPython(const tessaro_grpc::RunnerItemOutput& output);
// A tessaro_grpc.service_pb2.RunnerItem parsed from `bytes`, a serialized
// RunnerItem.
pybind11::object RunnerItemFromBytes(const std::string& bytes);
// The RunnerItemOutput that the Python message `output` serializes to.
// Throws GenericError for an object that is not a
// RunnerItemOutput.
tessaro_grpc::RunnerItemOutput OutputFromPython(pybind11::handle output);
// The serialized form of the Python message `output`, for ParseOutput.
// Throws GenericError for an object that is not a RunnerItemOutput.
std::string OutputBytesFromPython(pybind11::handle output);
// The RunnerItemOutput serialized in `bytes`; needs no GIL. Throws
// GenericError when they are not one.
tessaro_grpc::RunnerItemOutput ParseOutput(const std::string& bytes);
// The AutoAnnotationRequest that the Python message `request` serializes
// to. Throws GenericError for an object that is not one.
tessaro_grpc::AutoAnnotationRequest AutoAnnotationRequestFromPython(pybind11::handle request);

}  // namespace tessaro_protocol::python

#endif  // TESSARO_PROTOCOL_PYTHON_PY_MESSAGES_H_

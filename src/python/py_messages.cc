#include "python/py_messages.h"

#include <string>

#include "python/py_errors.h"
#include "tessaro_protocol/common/errors.h"

namespace py = pybind11;

namespace tessaro_protocol::python {
namespace {

py::object Parse(const char* module, const char* name, const google::protobuf::Message& message) {
  return CallPython([&] {
    py::object cls = py::module_::import(module).attr(name);
    return cls.attr("FromString")(py::bytes(message.SerializeAsString()));
  });
}

}  // namespace

py::object ToPython(const tessaro_grpc::RunnerItem& item) {
  return Parse("tessaro_grpc.service_pb2", "RunnerItem", item);
}

py::object ToPython(const tessaro_grpc::Status& status) {
  return Parse("tessaro_grpc.status_pb2", "Status", status);
}

tessaro_grpc::RunnerItemOutput OutputFromPython(py::handle output) {
  std::string bytes = CallPython([&] {
    py::object cls = py::module_::import("tessaro_grpc.service_pb2").attr("RunnerItemOutput");
    if (!py::isinstance(output, cls)) {
      throw GenericError("TypeError: expected a tessaro_grpc.service_pb2.RunnerItemOutput, got " +
                         py::str(py::type::of(output).attr("__name__")).cast<std::string>());
    }
    return output.attr("SerializeToString")().cast<std::string>();
  });
  tessaro_grpc::RunnerItemOutput parsed;
  if (!parsed.ParseFromString(bytes)) throw GenericError("Could not parse a RunnerItemOutput");
  return parsed;
}

}  // namespace tessaro_protocol::python

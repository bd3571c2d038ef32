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

// Parses the Python message `object`, which must be a `module`.`name`, into
// `parsed`. Throws GenericError otherwise.
void Serialize(py::handle object, const char* module, const char* name,
               google::protobuf::Message& parsed) {
  std::string bytes = CallPython([&] {
    py::object cls = py::module_::import(module).attr(name);
    if (!py::isinstance(object, cls)) {
      throw GenericError(std::string("TypeError: expected a ") + module + "." + name + ", got " +
                         py::str(py::type::of(object).attr("__name__")).cast<std::string>());
    }
    return object.attr("SerializeToString")().cast<std::string>();
  });
  if (!parsed.ParseFromString(bytes)) {
    throw GenericError(std::string("Could not parse a ") + name);
  }
}

}  // namespace

py::object ToPython(const tessaro_grpc::RunnerItem& item) {
  return Parse("tessaro_grpc.service_pb2", "RunnerItem", item);
}

py::object ToPython(const tessaro_grpc::Status& status) {
  return Parse("tessaro_grpc.status_pb2", "Status", status);
}

py::object ToPython(const tessaro_grpc::RunnerItemOutput& output) {
  return Parse("tessaro_grpc.service_pb2", "RunnerItemOutput", output);
}

tessaro_grpc::RunnerItemOutput OutputFromPython(py::handle output) {
  tessaro_grpc::RunnerItemOutput parsed;
  Serialize(output, "tessaro_grpc.service_pb2", "RunnerItemOutput", parsed);
  return parsed;
}

tessaro_grpc::AutoAnnotationRequest AutoAnnotationRequestFromPython(py::handle request) {
  tessaro_grpc::AutoAnnotationRequest parsed;
  Serialize(request, "tessaro_grpc.service_pb2", "AutoAnnotationRequest", parsed);
  return parsed;
}

}  // namespace tessaro_protocol::python

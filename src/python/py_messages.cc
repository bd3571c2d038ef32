#include "python/py_messages.h"

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "python/py_errors.h"
#include "tessaro_protocol/common/errors.h"

namespace py = pybind11;

namespace tessaro_protocol::python {
namespace {

// The generated classes that cross the boundary, looked up once at import:
// every item crosses it, and the lookup (an import and an attribute) would
// cost as much as the rest of the crossing. Filled before any other thread
// may read it and never changed after; the references are kept until the
// process ends.
std::map<std::string, py::handle, std::less<>>& Classes() {
  static auto* classes = new std::map<std::string, py::handle, std::less<>>;
  return *classes;
}

py::object Class(const char* module, const char* name) {
  auto it = Classes().find(std::string(module) + "." + name);
  if (it != Classes().end()) return py::reinterpret_borrow<py::object>(it->second);
  // Not one of the classes loaded at import.
  return py::module_::import(module).attr(name);
}

py::object Parse(const char* module, const char* name, const google::protobuf::Message& message) {
  return CallPython([&] {
    py::object cls = Class(module, name);
    return cls.attr("FromString")(py::bytes(message.SerializeAsString()));
  });
}

// Parses the Python message `object`, which must be a `module`.`name`, into
// `parsed`. Throws GenericError otherwise.
void Serialize(py::handle object, const char* module, const char* name,
               google::protobuf::Message& parsed) {
  std::string bytes = CallPython([&] {
    py::object cls = Class(module, name);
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

void LoadMessageClasses() {
  for (auto [module, name] : {std::pair{"tessaro_grpc.service_pb2", "RunnerItem"},
                              std::pair{"tessaro_grpc.service_pb2", "RunnerItemOutput"},
                              std::pair{"tessaro_grpc.service_pb2", "AutoAnnotationRequest"},
                              std::pair{"tessaro_grpc.status_pb2", "Status"}}) {
    py::object cls = py::module_::import(module).attr(name);
    Classes()[std::string(module) + "." + name] = cls.release();
  }
}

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

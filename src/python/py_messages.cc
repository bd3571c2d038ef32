#include "python/py_messages.h"

#include <string>

#include "python/py_errors.h"
#include "tessaro_protocol/common/errors.h"

namespace py = pybind11;

namespace tessaro_protocol::python {
namespace {

// A generated class that crosses the boundary, looked up once at import:
// every item crosses it, and the lookup (an import and an attribute) would
// cost as much as the rest of the crossing. Set before any other thread may
// read it and never changed after; the reference is kept until the process
// ends.
struct GeneratedClass {
  const char* module;
  const char* name;
  py::handle cls;
};

GeneratedClass runner_item_class{"tessaro_grpc.service_pb2", "RunnerItem", {}};
GeneratedClass runner_item_output_class{"tessaro_grpc.service_pb2", "RunnerItemOutput", {}};
GeneratedClass auto_annotation_request_class{
    "tessaro_grpc.service_pb2", "AutoAnnotationRequest", {}};
GeneratedClass status_class{"tessaro_grpc.status_pb2", "Status", {}};

py::object FromBytes(const GeneratedClass& type, const std::string& bytes) {
  return CallPython([&] { return type.cls.attr("FromString")(py::bytes(bytes)); });
}

py::object Parse(const GeneratedClass& type, const google::protobuf::Message& message) {
  return FromBytes(type, message.SerializeAsString());
}

// The serialized form of the Python message `object`, which must be a
// `type`. Throws GenericError otherwise.
std::string SerializedBytes(py::handle object, const GeneratedClass& type) {
  return CallPython([&] {
    if (!py::isinstance(object, type.cls)) {
      throw GenericError(std::string("TypeError: expected a ") + type.module + "." + type.name +
                         ", got " +
                         py::str(py::type::of(object).attr("__name__")).cast<std::string>());
    }
    return object.attr("SerializeToString")().cast<std::string>();
  });
}

void ParseInto(const std::string& bytes, const char* name, google::protobuf::Message& parsed) {
  if (!parsed.ParseFromString(bytes)) throw GenericError(std::string("Could not parse a ") + name);
}

// Parses the Python message `object`, which must be a `type`, into
// `parsed`. Throws GenericError otherwise.
void Serialize(py::handle object, const GeneratedClass& type, google::protobuf::Message& parsed) {
  ParseInto(SerializedBytes(object, type), type.name, parsed);
}

}  // namespace

void LoadMessageClasses() {
  for (GeneratedClass* type : {&runner_item_class, &runner_item_output_class,
                               &auto_annotation_request_class, &status_class}) {
    py::object cls = py::module_::import(type->module).attr(type->name);
    type->cls = cls.release();
  }
}

py::object ToPython(const tessaro_grpc::RunnerItem& item) { return Parse(runner_item_class, item); }

py::object ToPython(const tessaro_grpc::Status& status) { return Parse(status_class, status); }

py::object ToPython(const tessaro_grpc::RunnerItemOutput& output) {
  return Parse(runner_item_output_class, output);
}

py::object RunnerItemFromBytes(const std::string& bytes) {
  return FromBytes(runner_item_class, bytes);
}

std::string OutputBytesFromPython(py::handle output) {
  return SerializedBytes(output, runner_item_output_class);
}

tessaro_grpc::RunnerItemOutput ParseOutput(const std::string& bytes) {
  tessaro_grpc::RunnerItemOutput parsed;
  ParseInto(bytes, runner_item_output_class.name, parsed);
  return parsed;
}

tessaro_grpc::RunnerItemOutput OutputFromPython(py::handle output) {
  return ParseOutput(OutputBytesFromPython(output));
}

tessaro_grpc::AutoAnnotationRequest AutoAnnotationRequestFromPython(py::handle request) {
  tessaro_grpc::AutoAnnotationRequest parsed;
  Serialize(request, auto_annotation_request_class, parsed);
  return parsed;
}

}  // namespace tessaro_protocol::python

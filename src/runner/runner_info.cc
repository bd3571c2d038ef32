/*
 * Converts between named, loosely typed values and the fields of a Runner message through protobuf
 * reflection, so new scalar or string-list fields need no code here. BuildRunnerInfo looks up each
 * name and lets SetField check the value against the field's declared type; GetRunnerField does
 * the reverse, and RunnerFieldText renders its result as text. Lookup yields null for an unknown
 * name, and each caller decides what that means.
 */
#include "runner/runner_info.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol::internal {
namespace {

using google::protobuf::FieldDescriptor;

const FieldDescriptor* FindField(const tessaro_grpc::Runner& runner, const std::string& name) {
  return runner.GetDescriptor()->FindFieldByName(name);
}

std::string TypeMismatch(const FieldDescriptor* field) {
  return std::string("Wrong value type for field \"") + field->name() + "\" of message Runner (" +
         (field->is_repeated() ? "repeated " : "") + field->type_name() + ")";
}

// The value must hold the alternative that matches the field; the one conversion between kinds is
// from integer to floating point. Enum and message fields cannot be set this way and end in the
// mismatch error.
void SetField(tessaro_grpc::Runner& runner, const FieldDescriptor* field,
              const RunnerFieldValue& value) {
  const auto* reflection = runner.GetReflection();
  if (field->is_repeated()) {
    const auto* list = std::get_if<std::vector<std::string>>(&value);
    // String lists are the only repeated values supported. Both conditions are needed, since
    // AddString on a field of another type is a fatal protobuf usage error.
    if (!list || field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
      throw ValueError(TypeMismatch(field));
    }
    // Makes the list replace earlier contents instead of adding to them.
    reflection->ClearField(&runner, field);
    for (const std::string& s : *list) reflection->AddString(&runner, field, s);
    return;
  }
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      if (const auto* s = std::get_if<std::string>(&value)) {
        reflection->SetString(&runner, field, *s);
        return;
      }
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      // Matches only a real bool: an integer 1 for a bool field is rejected, and so is `true` for
      // an integer field.
      if (const auto* b = std::get_if<bool>(&value)) {
        reflection->SetBool(&runner, field, *b);
        return;
      }
      break;
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64:
      if (const auto* i = std::get_if<int64_t>(&value)) {
        const auto type = field->cpp_type();
        // Without this check the cast below would turn -1 into the largest unsigned value.
        if ((type == FieldDescriptor::CPPTYPE_UINT32 || type == FieldDescriptor::CPPTYPE_UINT64) &&
            *i < 0) {
          throw ValueError(std::string("Value out of range for field \"") + field->name() + "\"");
        }
        if (type == FieldDescriptor::CPPTYPE_INT32)
          reflection->SetInt32(&runner, field, static_cast<int32_t>(*i));
        if (type == FieldDescriptor::CPPTYPE_INT64) reflection->SetInt64(&runner, field, *i);
        if (type == FieldDescriptor::CPPTYPE_UINT32)
          reflection->SetUInt32(&runner, field, static_cast<uint32_t>(*i));
        if (type == FieldDescriptor::CPPTYPE_UINT64)
          reflection->SetUInt64(&runner, field, static_cast<uint64_t>(*i));
        return;
      }
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      double d;
      if (const auto* v = std::get_if<double>(&value)) {
        d = *v;
      } else if (const auto* i = std::get_if<int64_t>(&value)) {
        // Whole numbers are accepted for floating-point fields, so 3 is stored as 3.0.
        d = static_cast<double>(*i);
      } else {
        // Leaves the switch and reaches the mismatch error at the end.
        break;
      }
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
        reflection->SetDouble(&runner, field, d);
      } else {
        reflection->SetFloat(&runner, field, static_cast<float>(d));
      }
      return;
    }
    default:
      break;
  }
  throw ValueError(TypeMismatch(field));
}

}  // namespace

void SetRunnerField(RunnerFields& fields, const std::string& name, RunnerFieldValue value) {
  // Replacing in place keeps names unique as long as entries are added through this function.
  for (auto& [key, existing] : fields) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  fields.emplace_back(name, std::move(value));
}

tessaro_grpc::Runner BuildRunnerInfo(const RunnerFields& fields) {
  tessaro_grpc::Runner runner;
  // Entries are applied in order, so if a name occurs twice the later value stands. The first bad
  // entry throws and no message is returned.
  for (const auto& [name, value] : fields) {
    const FieldDescriptor* field = FindField(runner, name);
    if (field == nullptr) {
      throw ValueError("Protocol message Runner has no \"" + name + "\" field.");
    }
    SetField(runner, field, value);
  }
  return runner;
}

RunnerFieldValue GetRunnerField(const tessaro_grpc::Runner& runner, const std::string& name) {
  const FieldDescriptor* field = FindField(runner, name);
  if (field == nullptr) {
    throw AttributeError("'BaseRunner' object has no attribute '" + name + "'");
  }
  const auto* reflection = runner.GetReflection();
  if (field->is_repeated()) {
    // Tested before reading, because GetRepeatedString is valid only for string fields.
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
      throw NotImplementedError("Field \"" + name + "\" cannot be read by name");
    }
    std::vector<std::string> out;
    for (int i = 0; i < reflection->FieldSize(runner, field); ++i) {
      out.push_back(reflection->GetRepeatedString(runner, field, i));
    }
    return out;
  }
  // A singular field that was never set reads as its protobuf default, such as an empty string or
  // 0, not as an error.
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return reflection->GetString(runner, field);
    case FieldDescriptor::CPPTYPE_BOOL:
      return reflection->GetBool(runner, field);
    case FieldDescriptor::CPPTYPE_INT32:
      // Widened so that the result takes the int64_t alternative, the one integer type SetField
      // accepts.
      return int64_t{reflection->GetInt32(runner, field)};
    case FieldDescriptor::CPPTYPE_INT64:
      return reflection->GetInt64(runner, field);
    case FieldDescriptor::CPPTYPE_UINT32:
      return int64_t{reflection->GetUInt32(runner, field)};
    case FieldDescriptor::CPPTYPE_UINT64:
      return static_cast<int64_t>(reflection->GetUInt64(runner, field));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return reflection->GetDouble(runner, field);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return double{reflection->GetFloat(runner, field)};
    default:
      throw NotImplementedError("Field \"" + name + "\" cannot be read by name");
  }
}

std::string RunnerFieldText(const tessaro_grpc::Runner& runner, const std::string& name) {
  const FieldDescriptor* field = FindField(runner, name);
  // Unlike GetRunnerField, an unknown name gives empty text instead of an exception.
  if (field == nullptr) return "";
  // Handled before GetRunnerField, which throws for messages. Repeated messages are not covered
  // here and still throw there.
  if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !field->is_repeated()) {
    std::string text;
    google::protobuf::TextFormat::PrintToString(runner.GetReflection()->GetMessage(runner, field),
                                                &text);
    return text;
  }
  RunnerFieldValue value = GetRunnerField(runner, name);
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    // Gives the shortest decimal that reads back as the same double, such as 0.1.
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    // The elements a and b become ['a', 'b'], and an empty list becomes [].
    std::string operator()(const std::vector<std::string>& list) const {
      std::string out = "[";
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        out += "'" + list[i] + "'";
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace tessaro_protocol::internal

// Building and reading the runner's Runner message by field name.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_RUNNER_INFO_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_RUNNER_INFO_H_

#include <string>

#include "tessaro_protocol/runner/base_runner.h"

namespace tessaro_protocol::internal {

// Sets `name` to `value` in `fields`, keeping the position of an existing
// entry of that name, else appending it.
void SetRunnerField(RunnerFields& fields, const std::string& name, RunnerFieldValue value);

// A Runner message with every entry of `fields` set. Throws ValueError for a
// name the message lacks or a value of the wrong type for the field.
tessaro_grpc::Runner BuildRunnerInfo(const RunnerFields& fields);

// The field's value in its default text form: strings as they are, numbers
// in decimal, booleans as True/False, repeated fields as a bracketed list,
// messages in text format.
std::string RunnerFieldText(const tessaro_grpc::Runner& runner, const std::string& name);

// The field's value; throws AttributeError for a name the message lacks,
// and NotImplementedError for a field that is a message.
RunnerFieldValue GetRunnerField(const tessaro_grpc::Runner& runner, const std::string& name);

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_RUNNER_INFO_H_

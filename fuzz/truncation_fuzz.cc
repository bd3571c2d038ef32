// Output truncation on arbitrary outputs, with limits small enough that
// every path is reached: the first two bytes choose the limit, the rest is a
// serialized RunnerItemOutput (or, when it does not parse, the text of one
// output). Checks that a truncated output is within the limit, that one
// too large becomes an error output, and that one within it is untouched;
// and that the UTF-8 helpers never cut inside a character.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "runner/truncation.h"

namespace {

using tessaro_protocol::fuzz::Check;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void CheckUtf8Helpers(const std::string& text, size_t n) {
  const size_t prefix = tessaro_protocol::internal::Utf8PrefixBytes(text, n);
  Check(prefix <= text.size(), "Utf8PrefixBytes beyond the text");
  Check(prefix == text.size() || !IsContinuation(static_cast<unsigned char>(text[prefix])) ||
            prefix == 0,
        "Utf8PrefixBytes inside a character");
  const size_t boundary = tessaro_protocol::internal::Utf8BoundaryAtOrBefore(text, n);
  Check(boundary <= text.size() && (boundary <= n || n >= text.size()),
        "Utf8BoundaryAtOrBefore beyond its bound");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  tessaro_protocol::fuzz::SilenceProtobuf();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  tessaro_protocol::internal::TruncationLimits limits;
  // The gap between target and limit must hold the status that a
  // truncation adds, as the real limits' 6.7 MB gap does.
  limits.target_size = 64 + ((data[0] | (data[1] << 8)) % 4096);
  limits.max_size = limits.target_size + 512;
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);

  tessaro_grpc::RunnerItemOutput output;
  if (!output.ParseFromString(rest)) {
    output.Clear();
    auto* response = output.mutable_multi_output_response();
    response->add_outputs()->mutable_data()->mutable_text()->set_raw(rest);
    response->add_outputs()->mutable_data()->mutable_image()->set_base64(rest);
  }
  CheckUtf8Helpers(rest, data[0]);

  const std::string before = output.SerializeAsString();
  tessaro_protocol::fuzz::SilentLogger logger;
  switch (tessaro_protocol::internal::TruncateRunnerItemOutput(output, logger, limits)) {
    case tessaro_protocol::internal::Truncation::kUnchanged:
      Check(output.SerializeAsString() == before, "an output within the limit was changed");
      Check(!output.has_multi_output_response() ||
                static_cast<int64_t>(before.size()) <= limits.max_size,
            "an output over the limit was left as it was");
      break;
    case tessaro_protocol::internal::Truncation::kTruncated:
      Check(static_cast<int64_t>(output.ByteSizeLong()) <= limits.max_size,
            "a truncated output is still over the limit");
      break;
    case tessaro_protocol::internal::Truncation::kTooLarge:
      Check(output.multi_output_response().status().code() == tessaro_grpc::FAILURE,
            "an output too large is not an error output");
      break;
  }
  return 0;
}

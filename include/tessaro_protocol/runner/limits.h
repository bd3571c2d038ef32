// Limits and names of the runner's wire protocol that a model, or a peer
// serving the API, may need.
#ifndef TESSARO_PROTOCOL_RUNNER_LIMITS_H_
#define TESSARO_PROTOCOL_RUNNER_LIMITS_H_

#include <cstdint>

namespace tessaro_protocol {

// Largest serialized size of one output (128 MiB). The runner cuts a larger
// output down to fit, or replaces it with an error output.
inline constexpr int64_t kMaxRunnerResponseSize = 134217728;

// Key of the metadata in which the runner sends its own request id with
// every call it opens.
inline constexpr char kRunnerRequestIdMetadataKey[] = "x-request-id";

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_RUNNER_LIMITS_H_

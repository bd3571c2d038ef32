// Timings, sizes and markers of the runner core, fixed in one place.
//
// The timeouts form a chain that starts at the server's stream lifetime;
// DeriveStreamTimings() checks it so that a runner can never wait on a buffer
// longer than its stream lives. Durations are in seconds.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_CONSTANTS_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_CONSTANTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tessaro_protocol/runner/limits.h"

namespace tessaro_protocol {

inline constexpr int64_t MAX_RUNNER_RESPONSE_SIZE = kMaxRunnerResponseSize;
// Where operators are sent for errors that need the platform team.
inline constexpr const char* SUPPORT_EMAIL = "support@tessaro.ai";

inline constexpr int MAX_CONN_ERRORS = 120;
inline constexpr int MAX_CONN_ERROR_INTERVAL_SEC = 1800;
inline constexpr int XREAD_DURATION = 40;
// Lifetime of one work stream on the server.
inline constexpr int SERVER_TIMEOUT = 1850;
inline constexpr int RUNNER_RESPONSE_BUFFER = 5;
inline constexpr int REQUEST_STREAM_TOTAL_TIMEOUT = SERVER_TIMEOUT - RUNNER_RESPONSE_BUFFER;
inline constexpr int TOTAL_BUFFER_EXECUTION_SECONDS =
    REQUEST_STREAM_TOTAL_TIMEOUT - RUNNER_RESPONSE_BUFFER;
inline constexpr int MAX_MODEL_EXECUTION_SECONDS =
    REQUEST_STREAM_TOTAL_TIMEOUT - XREAD_DURATION - RUNNER_RESPONSE_BUFFER;
inline constexpr int BUFFERED_STREAM_THREAD_POOL_SIZE = 32;
inline constexpr int GRPC_STREAM_FUTURE_TIMEOUT = 3;
inline constexpr double TIME_BEFORE_RETRY = 1.0;
inline constexpr int TIME_TO_WAIT_FOR_DELETION = 300;
inline constexpr double TIME_DELAY_BETWEEN_THREAD_STARTS = 0.02;

// Key of the server's initial metadata that carries its request id.
inline constexpr const char* REQ_ID_METADATA_KEY = "req_id";
// Key of the server's initial metadata that carries tracing information.
inline constexpr const char* TRACING_METADATA_KEY = "tracing-span-info";
// Key under which the runner sends its own request id.
inline constexpr const char* REQ_ID_METADATA_REQUEST_KEY = kRunnerRequestIdMetadataKey;

// The values that depend on TESSARO_TIME_BETWEEN_STREAM_REQUESTS.
struct StreamTimings {
  // Longest gap between two request chunks of a client's stream.
  int TIME_BETWEEN_STREAM_REQUESTS;
  int SINGLE_BUFFER_WAIT_SECONDS;
  // Longest wait for a new channel.
  int GRPC_STREAM_READ_MESSAGE_TIMEOUT;
  int GRPC_STREAM_FUTURE_TIMEOUT;
};

// Derives the stream timings from the text of
// TESSARO_TIME_BETWEEN_STREAM_REQUESTS (nullopt when unset: 60) and checks
// the timeout chain. Throws ValueError naming the variable for a value that
// is not a decimal integer or is out of range (the derived waits must fit in
// an int), and AssertionError with the failed relation's
// message ("Buffer waits too long [4]", ...) when the chain breaks.
StreamTimings DeriveStreamTimings(const std::optional<std::string>& time_between_stream_requests);

// The stream timings of this process, derived from the environment on first
// use. If the environment is invalid, every call throws the derivation's
// error: the runner core is unusable.
const StreamTimings& LoadedStreamTimings();

// Marks the end of a send queue, an output iterator, a client's request
// stream or a buffered stream. It is a type of its own: it equals itself and
// nothing else, so no message (not even an empty one) can be mistaken for it.
struct EndOfQueue {
  friend constexpr bool operator==(EndOfQueue, EndOfQueue) { return true; }
};
inline constexpr EndOfQueue END_OF_QUEUE{};

// An element of a stream that may carry the end marker.
template <typename T>
using OrEndOfQueue = std::variant<T, EndOfQueue>;

template <typename T>
constexpr bool IsEndOfQueue(const OrEndOfQueue<T>& element) {
  return std::holds_alternative<EndOfQueue>(element);
}

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_CONSTANTS_H_

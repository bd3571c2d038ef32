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

// Where operators are sent for errors that need the platform team.
inline constexpr const char* kSupportEmail = "support@tessaro.ai";

inline constexpr int kMaxConnErrors = 120;
inline constexpr int kMaxConnErrorIntervalSec = 1800;
inline constexpr int kXreadDuration = 40;
// Lifetime of one work stream on the server.
inline constexpr int kServerTimeout = 1850;
inline constexpr int kRunnerResponseBuffer = 5;
inline constexpr int kRequestStreamTotalTimeout = kServerTimeout - kRunnerResponseBuffer;
inline constexpr int kTotalBufferExecutionSeconds =
    kRequestStreamTotalTimeout - kRunnerResponseBuffer;
inline constexpr int kMaxModelExecutionSeconds =
    kRequestStreamTotalTimeout - kXreadDuration - kRunnerResponseBuffer;
inline constexpr int kBufferedStreamThreadPoolSize = 32;
inline constexpr int kGrpcStreamFutureTimeout = 3;
inline constexpr double kTimeBeforeRetry = 1.0;
inline constexpr int kTimeToWaitForDeletion = 300;
inline constexpr double kTimeDelayBetweenThreadStarts = 0.02;

// Key of the server's initial metadata that carries its request id.
inline constexpr const char* kReqIdMetadataKey = "req_id";
// Key of the server's initial metadata that carries tracing information.
inline constexpr const char* kTracingMetadataKey = "tracing-span-info";

// The values that depend on TESSARO_TIME_BETWEEN_STREAM_REQUESTS.
struct StreamTimings {
  // Longest gap between two request chunks of a client's stream.
  int time_between_stream_requests;
  int single_buffer_wait_seconds;
  // Longest wait for a new channel.
  int grpc_stream_read_message_timeout;
  int grpc_stream_future_timeout;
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
inline constexpr EndOfQueue kEndOfQueue{};

// An element of a stream that may carry the end marker.
template <typename T>
using OrEndOfQueue = std::variant<T, EndOfQueue>;

template <typename T>
constexpr bool IsEndOfQueue(const OrEndOfQueue<T>& element) {
  return std::holds_alternative<EndOfQueue>(element);
}

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_CONSTANTS_H_

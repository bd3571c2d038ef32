#include "runner/constants.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>

#include "runner/settings.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

constexpr const char* kTimeBetweenStreamRequestsVar = "TESSARO_TIME_BETWEEN_STREAM_REQUESTS";
// How much longer a single buffer wait is than the gap it covers.
constexpr int kSingleBufferWaitMargin = 3;

}  // namespace

StreamTimings DeriveStreamTimings(const std::optional<std::string>& time_between_stream_requests) {
  StreamTimings t{};
  t.TIME_BETWEEN_STREAM_REQUESTS = 60;
  if (time_between_stream_requests) {
    const std::string& text = *time_between_stream_requests;
    int64_t value = ParseDecimalInt(kTimeBetweenStreamRequestsVar, text);
    // The waits below add to the interval in int; a value they cannot hold
    // would wrap (or narrow) into a short, plausible timing instead of failing.
    if (value < std::numeric_limits<int>::min() ||
        value > std::numeric_limits<int>::max() - kSingleBufferWaitMargin) {
      throw ValueError(std::string(kTimeBetweenStreamRequestsVar) + " is out of range, got '" +
                       text + "'");
    }
    t.TIME_BETWEEN_STREAM_REQUESTS = static_cast<int>(value);
  }
  t.SINGLE_BUFFER_WAIT_SECONDS = std::max(XREAD_DURATION + kSingleBufferWaitMargin,
                                          t.TIME_BETWEEN_STREAM_REQUESTS + kSingleBufferWaitMargin);
  t.GRPC_STREAM_READ_MESSAGE_TIMEOUT = XREAD_DURATION + 6;
  t.GRPC_STREAM_FUTURE_TIMEOUT = GRPC_STREAM_FUTURE_TIMEOUT;

  auto check = [](bool holds, const char* message) {
    if (!holds) throw AssertionError(message);
  };
  check(t.TIME_BETWEEN_STREAM_REQUESTS < t.SINGLE_BUFFER_WAIT_SECONDS,
        "Stream request too slow [1]");
  check(XREAD_DURATION < t.SINGLE_BUFFER_WAIT_SECONDS, "Buffer wait too short [2]");
  check(t.SINGLE_BUFFER_WAIT_SECONDS < TOTAL_BUFFER_EXECUTION_SECONDS,
        "Buffer waiting too long [3]");
  check(t.SINGLE_BUFFER_WAIT_SECONDS < MAX_MODEL_EXECUTION_SECONDS, "Buffer waits too long [4]");
  check(MAX_MODEL_EXECUTION_SECONDS < TOTAL_BUFFER_EXECUTION_SECONDS,
        "Model execution too long [5]");
  check(MAX_MODEL_EXECUTION_SECONDS <=
            REQUEST_STREAM_TOTAL_TIMEOUT - XREAD_DURATION - RUNNER_RESPONSE_BUFFER,
        "Model execution too long [6]");
  check(TOTAL_BUFFER_EXECUTION_SECONDS <= REQUEST_STREAM_TOTAL_TIMEOUT - RUNNER_RESPONSE_BUFFER,
        "Buffer execution too long [7]");
  check(REQUEST_STREAM_TOTAL_TIMEOUT <= SERVER_TIMEOUT - RUNNER_RESPONSE_BUFFER,
        "Total timeout too long [7]");
  return t;
}

const StreamTimings& LoadedStreamTimings() {
  static std::exception_ptr error;
  static StreamTimings timings = [] {
    try {
      return DeriveStreamTimings(GetEnv("TESSARO_TIME_BETWEEN_STREAM_REQUESTS"));
    } catch (...) {
      error = std::current_exception();
      return StreamTimings{};
    }
  }();
  if (error) std::rethrow_exception(error);
  return timings;
}

}  // namespace tessaro_protocol

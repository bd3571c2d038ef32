/*
 * Turns one optional environment value into the set of stream waits and throws when a wait does
 * not fit inside the longer one around it. DeriveStreamTimings() depends only on its argument and
 * compile-time constants. LoadedStreamTimings() feeds it the environment and keeps the first
 * outcome, values or error, for the rest of the process.
 */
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
  t.time_between_stream_requests = 60;
  if (time_between_stream_requests) {
    const std::string& text = *time_between_stream_requests;
    int64_t value = ParseDecimalInt(kTimeBetweenStreamRequestsVar, text);
    // The waits below add to the interval in int; a value they cannot hold
    // would wrap (or narrow) into a short, plausible timing instead of failing.
    if (value < std::numeric_limits<int>::min() ||
        value > std::numeric_limits<int>::max() - kSingleBufferWaitMargin) {
      // The largest accepted value, 2147483644, gives a wait of exactly INT_MAX; it passes here
      // and then fails relation [3] below with an AssertionError.
      throw ValueError(std::string(kTimeBetweenStreamRequestsVar) + " is out of range, got '" +
                       text + "'");
    }
    t.time_between_stream_requests = static_cast<int>(value);
  }
  // The floor of 43 (40 + 3) keeps the wait above kXreadDuration for small intervals: 10 gives
  // max(43, 13) = 43, while the default 60 gives 63.
  t.single_buffer_wait_seconds = std::max(kXreadDuration + kSingleBufferWaitMargin,
                                          t.time_between_stream_requests + kSingleBufferWaitMargin);
  t.grpc_stream_read_message_timeout = kXreadDuration + 6;
  t.grpc_stream_future_timeout = kGrpcStreamFutureTimeout;

  auto check = [](bool holds, const char* message) {
    if (!holds) throw AssertionError(message);
  };
  check(t.time_between_stream_requests < t.single_buffer_wait_seconds,
        "Stream request too slow [1]");
  check(kXreadDuration < t.single_buffer_wait_seconds, "Buffer wait too short [2]");
  // Relations [3] and [4] cap the interval, and [3] is tested first: 1797 gives a wait of 1800 and
  // fails [4], while 1837 gives 1840 and already fails [3].
  check(t.single_buffer_wait_seconds < kTotalBufferExecutionSeconds, "Buffer waiting too long [3]");
  check(t.single_buffer_wait_seconds < kMaxModelExecutionSeconds, "Buffer waits too long [4]");
  check(kMaxModelExecutionSeconds < kTotalBufferExecutionSeconds, "Model execution too long [5]");
  // This and the next two relations compare constants alone and hold with equality (1800, 1840 and
  // 1845 on both sides), so there is no slack in them.
  check(kMaxModelExecutionSeconds <=
            kRequestStreamTotalTimeout - kXreadDuration - kRunnerResponseBuffer,
        "Model execution too long [6]");
  check(kTotalBufferExecutionSeconds <= kRequestStreamTotalTimeout - kRunnerResponseBuffer,
        "Buffer execution too long [7]");
  check(kRequestStreamTotalTimeout <= kServerTimeout - kRunnerResponseBuffer,
        "Total timeout too long [7]");
  return t;
}

const StreamTimings& LoadedStreamTimings() {
  static std::exception_ptr error;
  // The lambda keeps the exception in, because a local static whose initialiser throws is
  // initialised again on the next call. Concurrent first callers wait until this one run is over,
  // so they see `error` already set.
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

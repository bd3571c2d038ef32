#include "utils/thread_pool_executor_limited_deque.h"

namespace tessaro_protocol {

const char* QueueFullBehaviorValue(QueueFullBehavior behavior) {
  switch (behavior) {
    case QueueFullBehavior::kDrop:
      return "drop";
    case QueueFullBehavior::kBlock:
      return "block";
  }
  return "unknown";
}

namespace internal {

void LogDetachedFailure(const char* what, const std::exception_ptr& error, bool expected) {
  auto& log = tessaro_protocol::logging::GetLogger();
  const std::string text = ExceptionText(error);
  if (expected) {
    // The workers were stopped by a shutdown without waiting: discarding the
    // remaining tasks is the documented outcome, not a fault.
    log.debug("limited-deque executor: %s failed after shutdown: %s", what, text);
  } else {
    std::string trace = ExceptionTrace(error);
    if (!trace.empty() && trace.back() == '\n') trace.pop_back();
    log.error("limited-deque executor: %s failed: %s\n%s", what, text, trace);
  }
}

}  // namespace internal
}  // namespace tessaro_protocol

// Helpers shared by the two halves of the Hub's implementation (hub.cc:
// construction and the runner side; hub_clients.cc: the client side).
#ifndef TESSARO_TOOLS_LOCAL_API_HUB_INTERNAL_H_
#define TESSARO_TOOLS_LOCAL_API_HUB_INTERNAL_H_

#include <chrono>
#include <cstdint>
#include <string>

#include <grpcpp/support/status.h>

#include "tessaro_grpc/service.pb.h"
#include "tessaro_local/local_api.pb.h"
#include "tessaro_protocol/common/logging.h"

namespace tessaro_local::internal {

inline constexpr const char* kControlPrefix = "control-";

inline tessaro_protocol::logging::Logger& Log() { return tessaro_protocol::logging::GetLogger(); }

// Wall-clock time since the epoch. It can jump when the system clock is set, so it suits
// timestamps but not the measuring of durations.
inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Cancel(), SendChunk() and Follow() take every state not listed here as still going on. A new end
// state must be added, or its items could be cancelled again and their followers would wait on.
inline bool IsFinal(ItemState state) {
  return state == SUCCEEDED || state == FAILED || state == CANCELLED;
}

inline ItemEvent StateEvent(const ItemInfo& item) {
  ItemEvent event;
  *event.mutable_state() = item;
  return event;
}

// The response has no runner items yet; callers add them where the code calls for some.
inline tessaro_grpc::MultiRunnerItemResponse Respond(tessaro_grpc::StatusCode code) {
  tessaro_grpc::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(code);
  return response;
}

// The one-line text of a runner's error status.
inline std::string ErrorText(const tessaro_grpc::Status& status) {
  std::string text =
      status.description().empty() ? "runner reported an error" : status.description();
  // Only the first line of the details is kept; without a newline, find() gives npos and substr()
  // takes it all. The description "load failed" with the details "no such file\nat step 2" becomes
  // "load failed: no such file". Details equal to the description are not repeated.
  std::string details = status.details().substr(0, status.details().find('\n'));
  if (!details.empty() && details != text) text += ": " + details;
  return text;
}

inline grpc::Status NotFound(const std::string& item_id) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, "no item with id '" + item_id + "'");
}

inline grpc::Status Invalid(const std::string& message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, message);
}

}  // namespace tessaro_local::internal

#endif  // TESSARO_TOOLS_LOCAL_API_HUB_INTERNAL_H_

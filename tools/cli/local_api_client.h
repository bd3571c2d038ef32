// A client of the local API's own service, with its errors turned into the
// one-line messages the command-line tool prints.
#ifndef TESSARO_TOOLS_CLI_LOCAL_API_CLIENT_H_
#define TESSARO_TOOLS_CLI_LOCAL_API_CLIENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <grpcpp/grpcpp.h>

#include "tessaro_local/local_api.grpc.pb.h"

namespace tessaro_cli {

// Exit statuses beyond 0 (done) and 1 (the item or task failed).
inline constexpr int kExitNoLocalApi = 3;
inline constexpr int kExitUnknownItem = 4;
inline constexpr int kExitNotPickedUp = 5;
inline constexpr int kExitCancelled = 6;
inline constexpr int kExitNothingToCancel = 7;  // the item was over already
inline constexpr int kExitRefused = 8;          // the local API wants its token
inline constexpr int kExitSlowApi = 9;          // the local API did not answer in time

// A failure to report to the user: one line, and the exit status.
class CliError : public std::runtime_error {
 public:
  CliError(const std::string& message, int exit_status = 1)
      : std::runtime_error(message), exit_status_(exit_status) {}
  int exit_status() const { return exit_status_; }

 private:
  int exit_status_;
};

// Thread-safety: one object per thread; the calls themselves may run
// concurrently with FollowItem on another object.
class LocalApiClient {
 public:
  // `address` is "host:port" of a running local API (plaintext); `token`,
  // when not empty, goes with every call. A unary call that gets no answer
  // within `call_timeout` fails as a slow local API.
  explicit LocalApiClient(std::string address, std::string token = "",
                          std::chrono::milliseconds call_timeout = std::chrono::seconds(10));

  const std::string& address() const { return address_; }

  const std::string& token() const { return token_; }

  // Each call throws CliError naming what failed: "no local API at ADDR"
  // when nothing listens, that it did not answer in time when it is slow,
  // that it wants its token, "unknown item ..." for NOT_FOUND, the
  // server's message otherwise.
  tessaro_local::ItemInfo Submit(const tessaro_local::SubmitItemRequest& request);
  // Submits with `wait`: returns once the item is over, with its final
  // state and (the first of) its outputs. No call timeout: an item may run
  // for long.
  tessaro_local::SubmitItemResponse SubmitAndWait(tessaro_local::SubmitItemRequest request);
  void SendChunk(const tessaro_local::SendChunkRequest& request);
  tessaro_local::CancelItemResponse Cancel(const tessaro_local::CancelItemRequest& request);
  tessaro_local::ItemInfo Cancel(const std::string& item_id);
  tessaro_local::ItemInfo Get(const std::string& item_id);
  tessaro_local::ListRunnersResponse ListRunners();
  tessaro_local::ListItemsResponse ListItems(int limit);
  // One page (see the request's after and limit).
  tessaro_local::ListAnnotationsResponse ListAnnotations(
      const tessaro_local::ListAnnotationsRequest& request);
  tessaro_local::ListTaskMetricsResponse ListTaskMetrics(
      const tessaro_local::ListTaskMetricsRequest& request);

  // Streams the events of `item_id` to `on_event` until the item reached a
  // final state (returns the final state) or `on_event` returns false
  // (returns the last state seen).
  tessaro_local::ItemInfo Follow(
      const std::string& item_id,
      const std::function<bool(const tessaro_local::ItemEvent&)>& on_event);

 private:
  // Throws CliError for a failed `status` of `what`.
  void Check(const grpc::Status& status, const std::string& what) const;
  // A context with the token, and the call timeout unless `unbounded`.
  std::unique_ptr<grpc::ClientContext> Context(bool unbounded = false) const;

  const std::string address_;
  const std::string token_;
  const std::chrono::milliseconds call_timeout_;
  std::unique_ptr<tessaro_local::LocalApi::Stub> stub_;
};

}  // namespace tessaro_cli

#endif  // TESSARO_TOOLS_CLI_LOCAL_API_CLIENT_H_

/*
 * Makes the calls to the local API over one gRPC stub and turns failed statuses into CliError. A
 * unary call takes a new context from Context(), runs to its end, and hands its status to Check(),
 * which returns on success and throws otherwise, so a response is returned only for a call that
 * succeeded. Follow() is the streaming case: it reads events in a loop and checks the status once
 * the stream has ended. The address, token and timeout are fixed at construction and shared by the
 * calls.
 */
#include "local_api_client.h"

#include <utility>

#include <fmt/format.h>

namespace tessaro_cli {

// address_ is declared before stub_, so it is already set when the channel is built from it; the
// parameter itself has been moved from by then. Creating the channel does not wait for a
// connection, so an absent server shows up at the first call, as UNAVAILABLE.
LocalApiClient::LocalApiClient(std::string address, std::string token,
                               std::chrono::milliseconds call_timeout)
    : address_(std::move(address)),
      token_(std::move(token)),
      call_timeout_(call_timeout),
      stub_(tessaro_local::LocalApi::NewStub(
          grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()))) {}

// gRPC allows a ClientContext to serve one call only, hence a new one each time.
std::unique_ptr<grpc::ClientContext> LocalApiClient::Context(bool unbounded) const {
  auto context = std::make_unique<grpc::ClientContext>();
  // The deadline is a point in time, not a duration, so it has to be computed per call.
  if (!unbounded) context->set_deadline(std::chrono::system_clock::now() + call_timeout_);
  // As a runner presents its PAT.
  if (!token_.empty()) context->AddMetadata("authorization", "Key " + token_);
  return context;
}

// `what` opens the message only for a timeout and in the default case, so callers word it to read
// well before "failed".
void LocalApiClient::Check(const grpc::Status& status, const std::string& what) const {
  if (status.ok()) return;
  switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
      throw CliError("no local API at " + address_ + " (start one with `tessaro local-api`)", 3);
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      // It listens, but is busy: not the same as no local API at all.
      throw CliError(fmt::format("{} failed: the local API at {} did not answer within {:.1f} s "
                                 "(it is overloaded or stuck)",
                                 what, address_, call_timeout_.count() / 1000.0),
                     kExitSlowApi);
    case grpc::StatusCode::UNAUTHENTICATED:
      throw CliError("the local API at " + address_ +
                         " refused the call: it needs its token (set TESSARO_LOCAL_API_TOKEN or "
                         "--token)",
                     kExitRefused);
    case grpc::StatusCode::NOT_FOUND:
      throw CliError(status.error_message(), 4);
    default:
      // No status is passed, so CliError's default of 1 applies.
      throw CliError(what + " failed: " + status.error_message());
  }
}

tessaro_local::ItemInfo LocalApiClient::Submit(const tessaro_local::SubmitItemRequest& request) {
  tessaro_local::SubmitItemResponse response;
  // The temporary context lives until the whole statement ends, which covers the blocking call.
  Check(stub_->SubmitItem(Context().get(), request, &response), "submitting the item");
  return response.item();
}

tessaro_local::SubmitItemResponse LocalApiClient::SubmitAndWait(
    tessaro_local::SubmitItemRequest request) {
  // The request was taken by value, so setting this leaves the caller's copy alone.
  request.set_wait(true);
  tessaro_local::SubmitItemResponse response;
  Check(stub_->SubmitItem(Context(/*unbounded=*/true).get(), request, &response),
        "running the item");
  return response;
}

void LocalApiClient::SendChunk(const tessaro_local::SendChunkRequest& request) {
  tessaro_local::SendChunkResponse response;
  Check(stub_->SendChunk(Context().get(), request, &response), "sending a chunk");
}

tessaro_local::CancelItemResponse LocalApiClient::Cancel(
    const tessaro_local::CancelItemRequest& request) {
  tessaro_local::CancelItemResponse response;
  Check(stub_->CancelItem(Context().get(), request, &response),
        "cancelling " +
            (request.item_id().empty() ? "task " + request.task_id() : request.item_id()));
  return response;
}

tessaro_local::ItemInfo LocalApiClient::Cancel(const std::string& item_id) {
  tessaro_local::CancelItemRequest request;
  request.set_item_id(item_id);
  // item() refers into the temporary response; returning by value copies it out before that
  // response is destroyed.
  return Cancel(request).item();
}

tessaro_local::ItemInfo LocalApiClient::Get(const std::string& item_id) {
  tessaro_local::GetItemRequest request;
  request.set_item_id(item_id);
  tessaro_local::GetItemResponse response;
  Check(stub_->GetItem(Context().get(), request, &response), "reading " + item_id);
  return response.item();
}

tessaro_local::ListRunnersResponse LocalApiClient::ListRunners() {
  tessaro_local::ListRunnersResponse response;
  Check(stub_->ListRunners(Context().get(), {}, &response), "listing runners");
  return response;
}

tessaro_local::ListItemsResponse LocalApiClient::ListItems(int limit) {
  tessaro_local::ListItemsRequest request;
  request.set_limit(limit);
  tessaro_local::ListItemsResponse response;
  Check(stub_->ListItems(Context().get(), request, &response), "listing items");
  return response;
}

tessaro_local::ListAnnotationsResponse LocalApiClient::ListAnnotations(
    const tessaro_local::ListAnnotationsRequest& request) {
  tessaro_local::ListAnnotationsResponse response;
  Check(stub_->ListAnnotations(Context().get(), request, &response), "listing annotations");
  return response;
}

tessaro_local::ListTaskMetricsResponse LocalApiClient::ListTaskMetrics(
    const tessaro_local::ListTaskMetricsRequest& request) {
  tessaro_local::ListTaskMetricsResponse response;
  Check(stub_->ListTaskMetrics(Context().get(), request, &response), "listing task metrics");
  return response;
}

tessaro_local::ItemInfo LocalApiClient::Follow(
    const std::string& item_id,
    const std::function<bool(const tessaro_local::ItemEvent&)>& on_event) {
  tessaro_local::FollowItemRequest request;
  request.set_item_id(item_id);
  // No deadline: an item may run for long.
  std::unique_ptr<grpc::ClientContext> context = Context(/*unbounded=*/true);
  std::unique_ptr<grpc::ClientReader<tessaro_local::ItemEvent>> reader =
      stub_->FollowItem(context.get(), request);
  // Stays a default ItemInfo if no event carries a state.
  tessaro_local::ItemInfo last;
  tessaro_local::ItemEvent event;
  while (reader->Read(&event)) {
    // Recorded before the callback runs, so the state of the very event that stops the loop is
    // returned too.
    if (event.has_state()) last = event.state();
    if (!on_event(event)) {
      // Finish() must still be called to end the stream. Its status is not given to Check(), which
      // would throw for the cancellation requested here.
      context->TryCancel();
      reader->Finish();
      return last;
    }
  }
  // Read() returns false both at a normal end and on a broken stream; only the final status tells
  // them apart.
  Check(reader->Finish(), "following " + item_id);
  return last;
}

}  // namespace tessaro_cli

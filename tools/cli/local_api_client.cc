#include "local_api_client.h"

#include <utility>

namespace tessaro_cli {
namespace {

// Unary calls answer at once on a healthy local API; a server that does not
// answer within this is reported as missing.
constexpr std::chrono::seconds kCallTimeout(10);

}  // namespace

LocalApiClient::LocalApiClient(std::string address)
    : address_(std::move(address)),
      stub_(tessaro_local::LocalApi::NewStub(
          grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()))) {}

std::unique_ptr<grpc::ClientContext> LocalApiClient::Context() const {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  return context;
}

void LocalApiClient::Check(const grpc::Status& status, const std::string& what) const {
  if (status.ok()) return;
  switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      throw CliError("no local API at " + address_ + " (start one with `tessaro local-api`)", 3);
    case grpc::StatusCode::NOT_FOUND:
      throw CliError(status.error_message(), 4);
    default:
      throw CliError(what + " failed: " + status.error_message());
  }
}

tessaro_local::ItemInfo LocalApiClient::Submit(const tessaro_local::SubmitItemRequest& request) {
  tessaro_local::SubmitItemResponse response;
  Check(stub_->SubmitItem(Context().get(), request, &response), "submitting the item");
  return response.item();
}

void LocalApiClient::SendChunk(const tessaro_local::SendChunkRequest& request) {
  tessaro_local::SendChunkResponse response;
  Check(stub_->SendChunk(Context().get(), request, &response), "sending a chunk");
}

tessaro_local::ItemInfo LocalApiClient::Cancel(const std::string& item_id) {
  tessaro_local::CancelItemRequest request;
  request.set_item_id(item_id);
  tessaro_local::CancelItemResponse response;
  Check(stub_->CancelItem(Context().get(), request, &response), "cancelling " + item_id);
  return response.item();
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

tessaro_local::ListAnnotationsResponse LocalApiClient::ListAnnotations(const std::string& task_id) {
  tessaro_local::ListAnnotationsRequest request;
  request.set_task_id(task_id);
  tessaro_local::ListAnnotationsResponse response;
  Check(stub_->ListAnnotations(Context().get(), request, &response), "listing annotations");
  return response;
}

tessaro_local::ListTaskMetricsResponse LocalApiClient::ListTaskMetrics(const std::string& task_id) {
  tessaro_local::ListTaskMetricsRequest request;
  request.set_task_id(task_id);
  tessaro_local::ListTaskMetricsResponse response;
  Check(stub_->ListTaskMetrics(Context().get(), request, &response), "listing task metrics");
  return response;
}

tessaro_local::ItemInfo LocalApiClient::Follow(
    const std::string& item_id,
    const std::function<bool(const tessaro_local::ItemEvent&)>& on_event) {
  tessaro_local::FollowItemRequest request;
  request.set_item_id(item_id);
  grpc::ClientContext context;  // no deadline: an item may run for long
  std::unique_ptr<grpc::ClientReader<tessaro_local::ItemEvent>> reader =
      stub_->FollowItem(&context, request);
  tessaro_local::ItemInfo last;
  tessaro_local::ItemEvent event;
  while (reader->Read(&event)) {
    if (event.has_state()) last = event.state();
    if (!on_event(event)) {
      context.TryCancel();
      reader->Finish();
      return last;
    }
  }
  Check(reader->Finish(), "following " + item_id);
  return last;
}

}  // namespace tessaro_cli

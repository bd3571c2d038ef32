/*
 * Builds the messages a runner sends, each starting from Base(), which stamps the identity fields,
 * and then adding a status and, where there are any, outputs. Each call returns a fresh message
 * and changes nothing in the builder.
 */
#include "runner/requests.h"

namespace tessaro_protocol::internal {

using tessaro_grpc::PostRunnerItemOutputsRequest;

std::string TaskRunnerItemIdsText(const std::vector<std::string>& ids) {
  if (ids.empty()) return "";
  std::string out = "task runner item ids: ";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += ids[i];
  }
  return out;
}

// Leaves out the replica id; only the two start messages add it.
PostRunnerItemOutputsRequest RequestBuilder::Base() const {
  PostRunnerItemOutputsRequest request;
  *request.mutable_user_app_id() = identity_.user_app_id;
  request.set_runner_id(identity_.runner_id);
  request.set_nodepool_id(identity_.nodepool_id);
  request.set_compute_cluster_id(identity_.compute_cluster_id);
  return request;
}

PostRunnerItemOutputsRequest RequestBuilder::StreamStart(
    const std::vector<std::string>& task_item_ids) const {
  PostRunnerItemOutputsRequest request = Base();
  request.set_runner_replica_id(identity_.runner_replica_id);
  auto* status = request.mutable_status();
  status->set_code(tessaro_grpc::RUNNER_STREAM_START);
  status->set_description("Success");
  // With no running tasks this is an empty string, without the "task runner item ids: " prefix.
  status->set_internal_details(TaskRunnerItemIdsText(task_item_ids));
  return request;
}

PostRunnerItemOutputsRequest RequestBuilder::ControlStart() const {
  PostRunnerItemOutputsRequest request = Base();
  // Overwrites the plain runner id that Base() set: "r1" becomes "control-r1".
  request.set_runner_id("control-" + identity_.runner_id);
  request.set_runner_replica_id(identity_.runner_replica_id);
  request.mutable_status()->set_code(tessaro_grpc::RUNNER_STREAM_START);
  request.mutable_status()->set_description("Control connection");
  return request;
}

PostRunnerItemOutputsRequest RequestBuilder::Output(const std::string& item_id,
                                                    tessaro_grpc::RunnerItemOutput output) const {
  PostRunnerItemOutputsRequest request = Base();
  request.set_runner_item_id(item_id);
  request.mutable_status()->set_code(tessaro_grpc::SUCCESS);
  request.mutable_status()->set_description("Success");
  // Swaps the contents with the new, empty element instead of copying a possibly large output.
  // `output` is a by-value parameter, so a caller that passed a copy keeps its own.
  request.add_runner_item_outputs()->Swap(&output);
  return request;
}

PostRunnerItemOutputsRequest RequestBuilder::Error(
    const std::string& item_id, const tessaro_grpc::Status& status,
    std::optional<tessaro_grpc::RunnerItemOutput> output) const {
  PostRunnerItemOutputsRequest request = Base();
  request.set_runner_item_id(item_id);
  *request.mutable_status() = status;
  // Without an output the list stays empty and the status alone reports the failure.
  if (output) request.add_runner_item_outputs()->Swap(&*output);
  return request;
}

}  // namespace tessaro_protocol::internal

// The requests a runner sends on its work calls and control connection,
// stamped with the runner's identity.
//
// Thread-safety: immutable after construction; any thread may build
// requests at any time.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_REQUESTS_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_REQUESTS_H_

#include <optional>
#include <string>
#include <vector>

#include "tessaro_grpc/resources.pb.h"
#include "tessaro_grpc/service.pb.h"

namespace tessaro_protocol::internal {

struct RunnerIdentity {
  tessaro_grpc::UserAppIDSet user_app_id;
  std::string runner_id;
  std::string runner_replica_id;
  std::string nodepool_id;
  std::string compute_cluster_id;
};

class RequestBuilder {
 public:
  explicit RequestBuilder(RunnerIdentity identity) : identity_(std::move(identity)) {}

  // Announces a work call (status RUNNER_STREAM_START). The primary worker
  // reports the item ids of the running tasks in the status's internal
  // details ("task runner item ids: a, b"), so that the API keeps routing
  // their cancellations here.
  tessaro_grpc::PostRunnerItemOutputsRequest StreamStart(
      const std::vector<std::string>& task_item_ids) const;
  // Announces the control connection, under the runner id
  // "control-<runner id>".
  tessaro_grpc::PostRunnerItemOutputsRequest ControlStart() const;
  // Posts one output of `item_id` with status SUCCESS.
  tessaro_grpc::PostRunnerItemOutputsRequest Output(const std::string& item_id,
                                                    tessaro_grpc::RunnerItemOutput output) const;
  // Posts the failure of `item_id`: `status`, and the model's output for it
  // when there is one.
  tessaro_grpc::PostRunnerItemOutputsRequest Error(
      const std::string& item_id, const tessaro_grpc::Status& status,
      std::optional<tessaro_grpc::RunnerItemOutput> output) const;

 private:
  tessaro_grpc::PostRunnerItemOutputsRequest Base() const;

  const RunnerIdentity identity_;
};

// "task runner item ids: a, b", or "" when there are none.
std::string TaskRunnerItemIdsText(const std::vector<std::string>& ids);

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_REQUESTS_H_

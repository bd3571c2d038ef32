// tessaro_grpc.TessaroApi as a runner sees it, served from the Hub: work
// and control calls (ProcessRunnerItems), annotations and task metrics.
//
// Thread-safety: gRPC calls the service from its own threads; the service
// keeps no state besides the Hub and the CallAuth, which must outlive the
// server.
#ifndef TESSARO_TOOLS_LOCAL_API_RUNNER_SERVICE_H_
#define TESSARO_TOOLS_LOCAL_API_RUNNER_SERVICE_H_

#include "call_auth.h"
#include "hub.h"
#include "tessaro_grpc/service.grpc.pb.h"

namespace tessaro_local {

class RunnerService : public tessaro_grpc::TessaroApi::CallbackService {
 public:
  RunnerService(Hub& hub, const CallAuth& auth) : hub_(hub), auth_(auth) {}

  grpc::ServerBidiReactor<tessaro_grpc::PostRunnerItemOutputsRequest,
                          tessaro_grpc::MultiRunnerItemResponse>*
  ProcessRunnerItems(grpc::CallbackServerContext* context) override;

  grpc::ServerUnaryReactor* PostRunnerReplicaTaskMetrics(
      grpc::CallbackServerContext* context,
      const tessaro_grpc::PostRunnerReplicaTaskMetricsRequest* request,
      tessaro_grpc::BaseResponse* response) override;

  grpc::ServerUnaryReactor* PostAnnotations(
      grpc::CallbackServerContext* context, const tessaro_grpc::PostAnnotationsRequest* request,
      tessaro_grpc::MultiAnnotationResponse* response) override;

 private:
  // Uploads of a task may also carry its run's credential.
  grpc::Status CheckUpload(const grpc::CallbackServerContext& context);

  Hub& hub_;
  const CallAuth& auth_;
};

}  // namespace tessaro_local

#endif  // TESSARO_TOOLS_LOCAL_API_RUNNER_SERVICE_H_

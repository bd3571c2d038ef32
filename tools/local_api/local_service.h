// tessaro_local.LocalApi, the service of the command-line client, served
// from the Hub.
//
// Thread-safety: gRPC calls the service from its own threads; the service
// keeps no state besides the Hub and the CallAuth, which must outlive the
// server.
#ifndef TESSARO_TOOLS_LOCAL_API_LOCAL_SERVICE_H_
#define TESSARO_TOOLS_LOCAL_API_LOCAL_SERVICE_H_

#include "call_auth.h"
#include "hub.h"
#include "tessaro_local/local_api.grpc.pb.h"

namespace tessaro_local {

// Uses gRPC's callback interface: a method returns a reactor instead of a status, and the call
// lasts until that reactor is finished. The methods wait for the Hub's mutex on gRPC's own
// threads, so long work under that mutex holds these threads up.
class LocalService : public LocalApi::CallbackService {
 public:
  LocalService(Hub& hub, const CallAuth& auth) : hub_(hub), auth_(auth) {}

  // The returned item is read again after the dispatch, so its state can be past QUEUED already.
  grpc::ServerUnaryReactor* SubmitItem(grpc::CallbackServerContext* context,
                                       const SubmitItemRequest* request,
                                       SubmitItemResponse* response) override;
  // OK means that the chunk was passed on or kept for the runner, not that the runner has
  // processed it.
  grpc::ServerUnaryReactor* SendChunk(grpc::CallbackServerContext* context,
                                      const SendChunkRequest* request,
                                      SendChunkResponse* response) override;
  // Sends the current state, then the stored outputs, then new events as they come, until the item
  // is over, the client cancels or the Hub stops.
  grpc::ServerWriteReactor<ItemEvent>* FollowItem(grpc::CallbackServerContext* context,
                                                  const FollowItemRequest* request) override;
  // OK alone does not mean that a runner has stopped: the outcome in the response tells whether it
  // was told, could not be reached, or had nothing left to cancel.
  grpc::ServerUnaryReactor* CancelItem(grpc::CallbackServerContext* context,
                                       const CancelItemRequest* request,
                                       CancelItemResponse* response) override;
  grpc::ServerUnaryReactor* GetItem(grpc::CallbackServerContext* context,
                                    const GetItemRequest* request,
                                    GetItemResponse* response) override;
  grpc::ServerUnaryReactor* ListRunners(grpc::CallbackServerContext* context,
                                        const ListRunnersRequest* request,
                                        ListRunnersResponse* response) override;
  // A negative limit is refused with INVALID_ARGUMENT, here and in the two lists below.
  grpc::ServerUnaryReactor* ListItems(grpc::CallbackServerContext* context,
                                      const ListItemsRequest* request,
                                      ListItemsResponse* response) override;
  grpc::ServerUnaryReactor* ListAnnotations(grpc::CallbackServerContext* context,
                                            const ListAnnotationsRequest* request,
                                            ListAnnotationsResponse* response) override;
  grpc::ServerUnaryReactor* ListTaskMetrics(grpc::CallbackServerContext* context,
                                            const ListTaskMetricsRequest* request,
                                            ListTaskMetricsResponse* response) override;

 private:
  Hub& hub_;
  const CallAuth& auth_;
};

}  // namespace tessaro_local

#endif  // TESSARO_TOOLS_LOCAL_API_LOCAL_SERVICE_H_

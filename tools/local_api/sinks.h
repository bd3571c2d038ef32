// How the Hub talks back to the calls it serves, without knowing gRPC
// reactors: a runner's ProcessRunnerItems call and a client's FollowItem
// stream each implement one of these.
//
// Thread-safety: the Hub calls these methods with its mutex held, from any
// thread; implementations must not call back into the Hub from them and
// must not block.
#ifndef TESSARO_TOOLS_LOCAL_API_SINKS_H_
#define TESSARO_TOOLS_LOCAL_API_SINKS_H_

#include <grpcpp/support/status.h>

#include "tessaro_grpc/service.pb.h"
#include "tessaro_local/local_api.pb.h"

namespace tessaro_local {

class RunnerCallSink {
 public:
  virtual ~RunnerCallSink() = default;
  // Queues `response` behind those queued before.
  virtual void Send(const tessaro_grpc::MultiRunnerItemResponse& response) = 0;
  // Ends the call with `status` once the queued responses are written.
  virtual void End(const grpc::Status& status) = 0;
};

class FollowSink {
 public:
  virtual ~FollowSink() = default;
  virtual void Push(const ItemEvent& event) = 0;
  // Whether this sink keeps what is pushed until End() instead of sending
  // it on: the Hub commits before pushing to a sink that sends at once.
  virtual bool holds_events() const { return false; }
  // Ends the stream with `status` once the pushed events are written.
  virtual void End(const grpc::Status& status) = 0;
};

}  // namespace tessaro_local

#endif  // TESSARO_TOOLS_LOCAL_API_SINKS_H_

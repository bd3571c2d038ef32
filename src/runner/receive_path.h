// Both ends of one work call on the runner's side, apart from the sending
// itself (WorkCall drains the send queue): the receive path that turns the
// call's responses into the work item stream, reading each one with a
// bounded wait, checking the pace of a client's request stream, binding the
// server's request id to the log context, honouring cancellations and
// interpreting status codes.
//
// Thread-safety: everything here runs on the worker thread that pulls it.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_RECEIVE_PATH_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_RECEIVE_PATH_H_

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "runner/send_queue.h"
#include "runner/task_registry.h"
#include "runner/work_call.h"
#include "tessaro_protocol/common/generator.h"
#include "tessaro_protocol/runner/base_runner.h"
#include "tessaro_protocol/runner/task_handle.h"

namespace tessaro_protocol::internal {

// An element of the work item stream: a response carrying work, or
// kEndOfQueue for the end of a client's request stream.
using WorkElement = OrEndOfQueue<tessaro_grpc::MultiRunnerItemResponse>;

// What the receive path needs of its worker and iteration.
struct CallContext {
  std::shared_ptr<TaskRegistry> tasks;  // stopped by aborts of "task-" items
  Clock* clock;
  double loop_st;  // wall-clock start of the iteration
  int per_message_timeout = kGrpcStreamFutureTimeout;
  std::string orig_req_id;
  std::shared_ptr<SendQueue> send_queue;
  // The runner's stop flag: a call the runner cancels as it stops is no
  // error. May be null.
  const std::atomic<bool>* stopping = nullptr;
  // The item the call serves, once its first response arrived: an abort of
  // it ends the wait for the client's next request within a wait slice.
  std::string item_id;
};

// The next response of `call`, waiting in 3-second slices for as long as the
// call is active and kRequestStreamTotalTimeout has not passed since
// loop_st, then 2.0 seconds more. Throws RequestStreamTimeout when nothing came, or the call's
// deadline passed; GrpcError for other failures of the call.
WorkCall::ReadResult GetNextWithTimeout(WorkCall& call, const CallContext& context);

// The server's request id (an "unset-rpc-" id when it sent none) and tracing
// span from the call's initial metadata, waited for like a response.
std::pair<std::string, std::optional<std::string>> CheckForMetadata(WorkCall& call,
                                                                    const CallContext& context);

// The work item stream of `call`.
Generator<WorkElement> ReceiveWork(WorkCall& call, CallContext context);

// Reads and discards what remains of `call` until it ends.
void DrainCall(WorkCall& call);

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_RECEIVE_PATH_H_

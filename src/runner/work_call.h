// One ProcessRunnerItems call: requests fed from a SendQueue, responses
// read one at a time with bounded waits.
//
// The call has a completion queue of its own, or one it takes over from the
// worker's previous call (WorkCallQueue), and the threads that wait on the
// call (for a response, for a write to be taken, for the call to end) poll
// it themselves, as gRPC's synchronous API does: no other thread is woken on
// the way, which keeps a short item cheap. A read that is waited for and
// given up stays outstanding and is picked up by the next wait; cancel()
// ends everything promptly.
//
// Thread-safety: one thread at a time reads (WaitNext, WaitInitialMetadata);
// any thread may put requests, call cancel() and the state queries. Putting
// a request returns once gRPC has taken it (waiting, like a synchronous
// write, while the previous one is still being sent). The destructor cancels
// an unfinished call and waits until gRPC is done with it.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_WORK_CALL_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_WORK_CALL_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>

#include "common/clock.h"
#include "runner/send_queue.h"
#include "sdk/auth_helper.h"
#include "tessaro_grpc/service.pb.h"

namespace tessaro_protocol::internal {

// A completion queue that the calls of one worker use one after another,
// so that a call need not make and tear down a queue of its own. A call
// hands it on only once every operation it started has completed, so the
// next call finds no event of the one before.
//
// Thread-safety: used by one call at a time; a call that shares it is
// destroyed before the next one is made. Shut down and drained when the
// last owner lets it go.
class WorkCallQueue {
 public:
  WorkCallQueue() = default;
  ~WorkCallQueue();
  WorkCallQueue(const WorkCallQueue&) = delete;
  WorkCallQueue& operator=(const WorkCallQueue&) = delete;

  grpc::CompletionQueue& get() { return cq_; }

 private:
  grpc::CompletionQueue cq_;
};

class WorkCall {
 public:
  using Response = tessaro_grpc::MultiRunnerItemResponse;

  // What a read produced.
  struct ReadResult {
    enum class Kind { kMessage, kEnd } kind;
    Response response;  // set for kMessage
  };

  // Opens the call at once. `deadline` is real time from now; none for no
  // deadline. The call drains `send_queue` (which must outlive the call)
  // and closes its request side when it takes kEndOfQueue. With `queue`,
  // the call uses that completion queue (see WorkCallQueue); without, one
  // of its own.
  WorkCall(tessaro_protocol::ApiStub& stub, const tessaro_protocol::Metadata& metadata,
           std::optional<std::chrono::seconds> deadline, std::shared_ptr<SendQueue> send_queue,
           std::shared_ptr<Clock> clock, std::shared_ptr<WorkCallQueue> queue = nullptr);
  ~WorkCall();

  WorkCall(const WorkCall&) = delete;
  WorkCall& operator=(const WorkCall&) = delete;

  // Waits at most `timeout` (on the clock) for the next response, starting
  // a read if none is outstanding. Returns nullopt when the wait timed out
  // (the read stays outstanding), kEnd when the server ended the call with
  // OK. Throws GrpcError when the call ended with another status.
  std::optional<ReadResult> WaitNext(Duration timeout);
  // WaitNext without a time limit.
  ReadResult Next();

  // Waits at most `timeout` for the server's initial metadata. Returns
  // nullopt on timeout; an empty list when the call ended without any.
  std::optional<tessaro_protocol::Metadata> WaitInitialMetadata(Duration timeout);

  // True until the call has terminated.
  bool is_active() const;
  // True once the call has terminated.
  bool done() const;
  // True once cancel() was called or the call ended with CANCELLED.
  bool cancelled() const;
  // True once the server answered: a response arrived or the call ended
  // with OK. A call that failed before either never reached a working API.
  bool answered() const;
  void cancel();

 private:
  class State;
  std::shared_ptr<State> state_;
};

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_WORK_CALL_H_

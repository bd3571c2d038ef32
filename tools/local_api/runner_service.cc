#include "runner_service.h"

#include <deque>
#include <exception>
#include <optional>
#include <string_view>

#include <grpcpp/support/server_callback.h>

#include "hub_lock.h"
#include "tessaro_protocol/common/logging.h"
#include "tessaro_protocol/runner/limits.h"

namespace tessaro_local {
namespace {

using Request = tessaro_grpc::PostRunnerItemOutputsRequest;
using Response = tessaro_grpc::MultiRunnerItemResponse;

// Runs `step`; a failure (of the database, say) is logged and reported as
// INTERNAL instead of ending the server.
template <typename Step>
grpc::Status Guarded(Step step) {
  try {
    step();
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    tessaro_protocol::logging::GetLogger().error("Runner request failed: %s", e.what());
    return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  }
}

// One ProcessRunnerItems call. It reads every request as it comes and
// hands it to the Hub, and writes the responses the Hub queues, one at a
// time. gRPC owns it: it goes once OnDone() has run and so have the calls
// it queued in an outbox (DeferringReactor).
//
// Thread-safety: reactions run on gRPC threads, Send() and End() on any
// thread with the Hub's mutex held; the writes and the finish they start
// wait in the Hub's outbox until it is let go (hub_lock.h). mu_ guards the
// write side and the finish; it is never held while calling the Hub. gRPC
// never runs a reaction inline in the thread that starts an operation, so
// operations are started with mu_ held.
class RunnerCallReactor : public grpc::ServerBidiReactor<Request, Response>,
                          public RunnerCallSink,
                          public DeferringReactor {
 public:
  RunnerCallReactor(Hub& hub, bool primary) : hub_(hub) {
    id_ = hub_.OpenRunnerCall(this, primary);
    MutexLock lock(&mu_);
    if (!finish_issued_) StartRead(&read_buffer_);
  }

  void Send(const Response& response) override {
    {
      MutexLock lock(&mu_);
      if (finish_status_) return;
      writes_.push_back(response);
    }
    PumpSoon();
  }

  void End(const grpc::Status& status) override {
    {
      MutexLock lock(&mu_);
      if (finish_status_) return;
      finish_status_ = status;
    }
    PumpSoon();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      if (grpc::Status s = Guarded([&] { hub_.OnRunnerReadsEnded(id_); }); !s.ok()) End(s);
      return;
    }
    // The only read in flight has completed: the buffer is ours until the
    // next one starts.
    if (grpc::Status s = Guarded([&] { hub_.OnRunnerRequest(id_, read_buffer_); }); !s.ok()) {
      End(s);
    }
    MutexLock lock(&mu_);
    read_buffer_.Clear();
    if (!finish_issued_) StartRead(&read_buffer_);
  }

  void OnWriteDone(bool ok) override {
    MutexLock lock(&mu_);
    writing_ = false;
    // A failed write means a broken call; OnCancel tells the Hub.
    if (!ok) writes_.clear();
    PumpLocked();
  }

  void OnCancel() override {
    {
      MutexLock lock(&mu_);
      cancelled_ = true;
    }
    if (grpc::Status s = Guarded([&] { hub_.OnRunnerCallBroken(id_); }); !s.ok()) End(s);
  }

  void OnDone() override {
    bool cancelled;
    {
      MutexLock lock(&mu_);
      cancelled = cancelled_;
    }
    Guarded([&] { hub_.CloseRunnerCall(id_, cancelled); });
    Release();
  }

 private:
  void PumpSoon() {
    CallSoon([this] {
      MutexLock lock(&mu_);
      PumpLocked();
    });
  }

  // Starts the next write, or the finish once every write is out.
  void PumpLocked() TESSARO_REQUIRES(mu_) {
    if (writing_ || finish_issued_) return;
    if (!writes_.empty()) {
      current_ = std::move(writes_.front());
      writes_.pop_front();
      writing_ = true;
      StartWrite(&current_);
      return;
    }
    if (finish_status_) {
      finish_issued_ = true;
      Finish(*finish_status_);
    }
  }

  Hub& hub_;
  uint64_t id_ = 0;
  Request read_buffer_;  // owned by the read in flight

  Mutex mu_;
  std::deque<Response> writes_ TESSARO_GUARDED_BY(mu_);
  Response current_ TESSARO_GUARDED_BY(mu_);  // owned by the write in flight
  bool writing_ TESSARO_GUARDED_BY(mu_) = false;
  std::optional<grpc::Status> finish_status_ TESSARO_GUARDED_BY(mu_);
  bool finish_issued_ TESSARO_GUARDED_BY(mu_) = false;
  bool cancelled_ TESSARO_GUARDED_BY(mu_) = false;
};

// A ProcessRunnerItems call refused before it began.
class RefusedRunnerCall : public grpc::ServerBidiReactor<Request, Response> {
 public:
  explicit RefusedRunnerCall(const grpc::Status& status) { Finish(status); }
  void OnDone() override { delete this; }
};

// Whether the call comes from a runner's primary worker: its request id
// ends in "-p".
bool IsPrimary(const grpc::CallbackServerContext& context) {
  const auto& metadata = context.client_metadata();
  auto it = metadata.find(tessaro_protocol::kRunnerRequestIdMetadataKey);
  if (it == metadata.end()) return false;
  const std::string_view id(it->second.data(), it->second.size());
  return id.size() >= 2 && id.substr(id.size() - 2) == "-p";
}

}  // namespace

grpc::ServerBidiReactor<Request, Response>* RunnerService::ProcessRunnerItems(
    grpc::CallbackServerContext* context) {
  if (grpc::Status status = auth_.Check(*context); !status.ok()) {
    return new RefusedRunnerCall(status);
  }
  return new RunnerCallReactor(hub_, IsPrimary(*context));
}

grpc::Status RunnerService::CheckUpload(const grpc::CallbackServerContext& context) {
  return auth_.Check(
      context, [this](const std::string& credential) { return hub_.IsRunCredential(credential); });
}

grpc::ServerUnaryReactor* RunnerService::PostRunnerReplicaTaskMetrics(
    grpc::CallbackServerContext* context,
    const tessaro_grpc::PostRunnerReplicaTaskMetricsRequest* request,
    tessaro_grpc::BaseResponse* response) {
  grpc::Status status = CheckUpload(*context);
  if (status.ok()) {
    status = Guarded([&] { *response = hub_.PostMetrics(*request, CallCredential(*context)); });
  }
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(status);
  return reactor;
}

grpc::ServerUnaryReactor* RunnerService::PostAnnotations(
    grpc::CallbackServerContext* context, const tessaro_grpc::PostAnnotationsRequest* request,
    tessaro_grpc::MultiAnnotationResponse* response) {
  grpc::Status status = CheckUpload(*context);
  if (status.ok()) {
    status = Guarded([&] { *response = hub_.PostAnnotations(*request, CallCredential(*context)); });
  }
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(status);
  return reactor;
}

}  // namespace tessaro_local

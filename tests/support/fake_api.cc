/*
 * Runs an in-process gRPC server on loopback and lets a test play the API's side of runner streams
 * with plain calls. Each stream gets a Reactor, which passes gRPC's callbacks to a FakeCall; that
 * updates its state under its mutex and wakes the threads waiting on it. Writes and the final
 * status go through StartNextOpLocked, which keeps one operation in flight at a time. Unary
 * requests are recorded and answered at once, or on a separate thread when a hook is set. FakeApi
 * may lock a FakeCall while holding its own mutex, but a FakeCall never calls back into FakeApi,
 * so the lock order holds.
 */
#include "support/fake_api.h"

#include <exception>
#include <stdexcept>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>
#include <gtest/gtest.h>

namespace tessaro_protocol::testing {
namespace {

// Builds strings from pointer and size because gRPC's views need not end in a zero byte. Repeated
// keys stay as separate entries.
Metadata ClientMetadata(const grpc::CallbackServerContext* context) {
  Metadata metadata;
  for (const auto& [key, value] : context->client_metadata()) {
    metadata.emplace_back(std::string(key.data(), key.size()),
                          std::string(value.data(), value.size()));
  }
  return metadata;
}

tessaro_grpc::MultiAnnotationResponse EchoAllStored(
    const tessaro_grpc::PostAnnotationsRequest& request) {
  tessaro_grpc::MultiAnnotationResponse response;
  response.mutable_status()->set_code(tessaro_grpc::SUCCESS);
  for (const auto& annotation : request.annotations()) {
    auto* echoed = response.add_annotations();
    *echoed = annotation;
    // Set after the copy above, which would overwrite it with the status the client sent.
    echoed->mutable_status()->set_code(tessaro_grpc::ANNOTATION_SUCCESS);
  }
  return response;
}

}  // namespace

// Returns the first match when a key is repeated. The comparison is exact, and gRPC delivers keys
// in lower case.
std::optional<std::string> FindMetadata(const Metadata& metadata, std::string_view key) {
  for (const auto& [k, v] : metadata) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// FakeCall

struct FakeCall::Write {
  // gRPC keeps a pointer to this message until OnWriteDone, so it must not move. The Write is
  // shared between the queue or current_write_ and the Send that waits for it.
  Response response;
  bool done = false;
  bool ok = false;
};

// Forwards gRPC's reactions to the FakeCall. gRPC owns it: it deletes
// itself in OnDone(). Reactions never run inline in the thread that starts
// an operation, so FakeCall may start operations while holding its mutex.
class FakeCall::Reactor : public grpc::ServerBidiReactor<Request, Response> {
 public:
  explicit Reactor(std::shared_ptr<FakeCall> call) : call_(std::move(call)) {}

  void OnReadDone(bool ok) override { call_->OnReadDone(ok); }
  void OnWriteDone(bool ok) override { call_->OnWriteDone(ok); }
  void OnSendInitialMetadataDone(bool ok) override { call_->OnSendInitialMetadataDone(ok); }
  void OnCancel() override { call_->OnCancel(); }
  void OnDone() override {
    // Clears the call's pointer to this reactor under the lock before the delete, so a later Send
    // or Finish cannot reach freed memory.
    call_->OnDone();
    delete this;
  }

 private:
  const std::shared_ptr<FakeCall> call_;
};

FakeCall::FakeCall(Metadata metadata) : metadata_(std::move(metadata)) {}

FakeCall::~FakeCall() = default;

std::optional<FakeCall::Request> FakeCall::NextRequest(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return !unread_.empty() || reads_ended_; });
  // Requests that arrived before the stream ended are still handed out. Nullopt can mean a timeout
  // or the end of the stream; WaitForHalfClose tells them apart.
  if (unread_.empty()) return std::nullopt;
  Request request = std::move(unread_.front());
  unread_.pop_front();
  return request;
}

std::vector<FakeCall::Request> FakeCall::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The full history, including requests NextRequest has already taken.
  return requests_;
}

bool FakeCall::WaitForHalfClose(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Also true once the call is over, since OnDone ends the reads as well; it does not prove that
  // the client half-closed.
  return cv_.wait_for(lock, timeout, [this] { return reads_ended_; });
}

void FakeCall::SendInitialMetadata(const Metadata& metadata) {
  std::lock_guard<std::mutex> lock(mu_);
  if (finish_status_ || done_) return;
  // The first write sends the headers implicitly, so this has to come before any Send.
  if (headers_sent_) {
    ADD_FAILURE() << "FakeCall::SendInitialMetadata after the headers were sent";
    return;
  }
  for (const auto& [key, value] : metadata) context_->AddInitialMetadata(key, value);
  headers_sent_ = true;
  // Holds back a following Send or Finish until OnSendInitialMetadataDone.
  op_in_flight_ = true;
  reactor_->StartSendInitialMetadata();
}

bool FakeCall::Send(const Response& response) {
  std::unique_lock<std::mutex> lock(mu_);
  if (finish_status_ || done_) return false;
  auto write = std::make_shared<Write>();
  write->response = response;
  write_queue_.push_back(write);
  StartNextOpLocked();
  // There is no timeout. The wait ends when OnWriteDone reports this write, or when it is dropped
  // from the queue by an earlier failed write, a finish or the end of the call; a dropped write
  // returns false.
  cv_.wait(lock, [&] { return write->done; });
  return write->ok;
}

void FakeCall::Finish(const grpc::Status& status) {
  std::lock_guard<std::mutex> lock(mu_);
  // The first status wins, and later calls do nothing.
  if (finish_status_ || done_) return;
  finish_status_ = status;
  StartNextOpLocked();
}

bool FakeCall::WaitForDone(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

bool FakeCall::done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

bool FakeCall::cancelled_by_client() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

// The caller holds mu_. A finish goes ahead of queued writes: with A in flight and B and C queued,
// Finish waits for A, then fails B and C and sends the status. As OnDone follows only after a
// finish, finish_issued_ also keeps the cleared reactor_ from being used.
void FakeCall::StartNextOpLocked() {
  if (finish_issued_ || op_in_flight_) return;
  if (finish_status_) {
    FailQueuedWritesLocked();
    finish_issued_ = true;
    reactor_->Finish(*finish_status_);
    return;
  }
  if (write_queue_.empty()) return;
  current_write_ = std::move(write_queue_.front());
  write_queue_.pop_front();
  op_in_flight_ = true;
  headers_sent_ = true;
  reactor_->StartWrite(&current_write_->response);
}

// The caller holds mu_. Writes already handed to gRPC are not in the queue and get their result
// from OnWriteDone.
void FakeCall::FailQueuedWritesLocked() {
  for (auto& write : write_queue_) write->done = true;  // ok stays false
  write_queue_.clear();
  cv_.notify_all();
}

void FakeCall::OnReadDone(bool ok) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ok) {
    // Copied for the history before the next line moves it into the queue. Clearing the buffer
    // afterwards readies the moved-from message for the next read.
    requests_.push_back(read_buffer_);
    unread_.push_back(std::move(read_buffer_));
    read_buffer_.Clear();
    // No new operation may start once the finish was issued.
    if (!finish_issued_) {
      reactor_->StartRead(&read_buffer_);
    } else {
      reads_ended_ = true;
    }
  } else {
    reads_ended_ = true;
  }
  cv_.notify_all();
}

void FakeCall::OnWriteDone(bool ok) {
  std::lock_guard<std::mutex> lock(mu_);
  current_write_->ok = ok;
  current_write_->done = true;
  current_write_.reset();
  // Must be cleared before StartNextOpLocked, which otherwise returns without starting anything.
  op_in_flight_ = false;
  // A failed write means the stream is broken; later ones would fail too.
  if (!ok) FailQueuedWritesLocked();
  StartNextOpLocked();
  cv_.notify_all();
}

// The result is ignored because a broken stream makes the next write fail.
void FakeCall::OnSendInitialMetadataDone(bool /*ok*/) {
  std::lock_guard<std::mutex> lock(mu_);
  op_in_flight_ = false;
  StartNextOpLocked();
  cv_.notify_all();
}

void FakeCall::OnCancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  // gRPC still wants a Finish before it releases the call.
  if (!finish_status_) finish_status_ = grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
  // If an operation is still in flight, this does nothing yet; its completion callback sends the
  // finish.
  StartNextOpLocked();
  cv_.notify_all();
}

void FakeCall::OnDone() {
  std::lock_guard<std::mutex> lock(mu_);
  done_ = true;
  // Releases threads in NextRequest and WaitForHalfClose, as no further request can arrive.
  reads_ended_ = true;
  reactor_ = nullptr;
  context_ = nullptr;
  FailQueuedWritesLocked();
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// FakeApi::Service

class FakeApi::Service : public tessaro_grpc::TessaroApi::CallbackService {
 public:
  explicit Service(FakeApi* api) : api_(api) {}

  grpc::ServerBidiReactor<FakeCall::Request, FakeCall::Response>* ProcessRunnerItems(
      grpc::CallbackServerContext* context) override {
    std::shared_ptr<FakeCall> call(new FakeCall(ClientMetadata(context)));
    auto* reactor = new FakeCall::Reactor(call);
    {
      std::lock_guard<std::mutex> lock(call->mu_);
      call->reactor_ = reactor;
      call->context_ = context;
      reactor->StartRead(&call->read_buffer_);
    }
    // Comes after the reactor and context are set, because AddCall may finish the call at once or
    // hand it to a thread that uses them. The reactor is returned even for a refused call, since
    // gRPC still has to complete it.
    api_->AddCall(call);
    return reactor;
  }

  grpc::ServerUnaryReactor* PostRunnerReplicaTaskMetrics(
      grpc::CallbackServerContext* context,
      const tessaro_grpc::PostRunnerReplicaTaskMetricsRequest* request,
      tessaro_grpc::BaseResponse* response) override {
    std::function<void()> hook = api_->metrics_hook();
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    if (!hook) {
      // ReplyToMetrics also does the recording. With a hook, a metrics request therefore becomes
      // visible to WaitForMetrics only after the hook has returned.
      reactor->Finish(api_->ReplyToMetrics({*request, ClientMetadata(context)}, response));
      return reactor;
    }
    // A test's hook may block; gRPC's own threads must not.
    MetricsRequest recorded{*request, ClientMetadata(context)};
    api_->AddHookThread(
        std::thread([api = api_, hook = std::move(hook), recorded, response, reactor] {
          hook();
          reactor->Finish(api->ReplyToMetrics(recorded, response));
        }));
    return reactor;
  }

  grpc::ServerUnaryReactor* PostAnnotations(
      grpc::CallbackServerContext* context, const tessaro_grpc::PostAnnotationsRequest* request,
      tessaro_grpc::MultiAnnotationResponse* response) override {
    // Recorded before the hook runs, unlike metrics, so a test can wait for the request while its
    // hook is still blocking.
    AnnotationsHook hook = api_->RecordAnnotations({*request, ClientMetadata(context)});
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    if (!hook) {
      *response = EchoAllStored(*request);
      reactor->Finish(grpc::Status::OK);
      return reactor;
    }
    // A test's hook may block; gRPC's own threads must not.
    api_->AddHookThread(std::thread([hook = std::move(hook), request, response, reactor] {
      grpc::Status status;
      try {
        status = hook(*request, response);
      } catch (const std::exception& e) {
        // An exception leaving the thread would terminate the process, so it becomes a test
        // failure and an INTERNAL status.
        ADD_FAILURE() << "annotations hook threw: " << e.what();
        status = grpc::Status(grpc::StatusCode::INTERNAL, e.what());
      }
      reactor->Finish(status);
    }));
    return reactor;
  }

 private:
  FakeApi* const api_;
};

// ---------------------------------------------------------------------------
// FakeApi

FakeApi::FakeApi() { Start(nullptr); }

FakeApi::FakeApi(const TlsFiles& tls) { Start(&tls); }

FakeApi::~FakeApi() { Shutdown(); }

void FakeApi::Start(const TlsFiles* tls) {
  service_ = std::make_unique<Service>(this);
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (tls) {
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({tls->key_pem, tls->cert_pem});
    credentials = grpc::SslServerCredentials(options);
  } else {
    credentials = grpc::InsecureServerCredentials();
  }
  grpc::ServerBuilder builder;
  // Port 0 asks the system for a free one. BuildAndStart writes it to port_, and 0 left there
  // means the bind failed.
  builder.AddListeningPort("127.0.0.1:0", credentials, &port_);
  builder.RegisterService(service_.get());
  // Runners send outputs far larger than gRPC's 4 MiB default.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  // Tests make runners ping far more often than a real API would allow.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10);
  // Zero strikes means no limit, so frequent pings do not get the connection closed.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("FakeApi: cannot start the server");
}

std::string FakeApi::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeApi::Shutdown() {
  std::vector<std::shared_ptr<FakeCall>> calls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Lets the destructor run after a test has already called Shutdown.
    if (shutting_down_) return;
    shutting_down_ = true;
    // Taken out so that the calls are finished without holding mu_.
    calls.swap(open_calls_);
    new_calls_.clear();
  }
  cv_.notify_all();
  for (auto& call : calls) call->Finish(grpc::Status::OK);
  // Finished streams end at once; the grace period only matters for a
  // write the client never reads or a hook still running.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(threads_);
  }
  // Joined last and without mu_: a handler blocked in Send wakes only when its stream ends, and a
  // metrics hook thread takes mu_ to record its request.
  for (auto& thread : threads) thread.join();
}

void FakeApi::AddCall(const std::shared_ptr<FakeCall>& call) {
  CallHandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutting_down_) {
      call->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server shutting down"));
      return;
    }
    ++call_count_;
    // Forget streams that are over, so a long test does not pile them up.
    std::erase_if(open_calls_, [](const auto& open) { return open->done(); });
    open_calls_.push_back(call);
    if (call_handler_) {
      // Started under mu_, so Shutdown cannot miss the thread. A call given to the handler does
      // not show up in NextCall.
      threads_.emplace_back([handler = call_handler_, call] {
        try {
          handler(call);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "call handler threw: " << e.what();
        }
      });
      return;
    }
    new_calls_.push_back(call);
  }
  cv_.notify_all();
}

void FakeApi::set_call_handler(CallHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // Applies to streams that arrive later; those already waiting for NextCall stay there.
  call_handler_ = std::move(handler);
}

std::shared_ptr<FakeCall> FakeApi::NextCall(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return !new_calls_.empty() || shutting_down_; });
  // Null after a timeout, or once Shutdown has emptied the queue.
  if (new_calls_.empty()) return nullptr;
  auto call = std::move(new_calls_.front());
  new_calls_.pop_front();
  return call;
}

int FakeApi::call_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Includes streams given to the handler, but not those refused during shutdown.
  return call_count_;
}

grpc::Status FakeApi::ReplyToMetrics(const MetricsRequest& request,
                                     tessaro_grpc::BaseResponse* response) {
  grpc::Status status;
  {
    std::lock_guard<std::mutex> lock(mu_);
    metrics_requests_.push_back(request);
    // Two separate results: a failed RPC status means the client gets no response message, while
    // the code below travels inside a successful one.
    status = metrics_rpc_status_;
    response->mutable_status()->set_code(metrics_code_);
  }
  cv_.notify_all();
  return status;
}

std::vector<FakeApi::MetricsRequest> FakeApi::metrics_requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return metrics_requests_;
}

bool FakeApi::WaitForMetrics(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Counts from the server's start, so n is a running total and not a number of new requests.
  return cv_.wait_for(lock, timeout,
                      [&] { return static_cast<int>(metrics_requests_.size()) >= n; });
}

void FakeApi::set_metrics_reply(grpc::Status rpc_status, tessaro_grpc::StatusCode code) {
  std::lock_guard<std::mutex> lock(mu_);
  metrics_rpc_status_ = std::move(rpc_status);
  metrics_code_ = code;
}

FakeApi::AnnotationsHook FakeApi::RecordAnnotations(const AnnotationsRequest& request) {
  AnnotationsHook hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    annotation_requests_.push_back(request);
    // Counts annotations, not requests: one request with 3 and another with 2 satisfy
    // WaitForAnnotations(5).
    annotation_count_ += request.request.annotations_size();
    hook = annotations_hook_;
  }
  cv_.notify_all();
  return hook;
}

void FakeApi::AddHookThread(std::thread thread) {
  std::lock_guard<std::mutex> lock(mu_);
  threads_.push_back(std::move(thread));
}

std::vector<FakeApi::AnnotationsRequest> FakeApi::annotation_requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return annotation_requests_;
}

std::vector<tessaro_grpc::Annotation> FakeApi::annotations() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<tessaro_grpc::Annotation> all;
  for (const auto& call : annotation_requests_) {
    all.insert(all.end(), call.request.annotations().begin(), call.request.annotations().end());
  }
  return all;
}

bool FakeApi::WaitForAnnotations(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return annotation_count_ >= n; });
}

void FakeApi::set_metrics_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  metrics_hook_ = std::move(hook);
}

std::function<void()> FakeApi::metrics_hook() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, so the hook runs without mu_ held and may block or be replaced meanwhile.
  return metrics_hook_;
}

void FakeApi::set_annotations_hook(AnnotationsHook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  annotations_hook_ = std::move(hook);
}

}  // namespace tessaro_protocol::testing

// A scriptable, in-process stand-in for the Tessaro API: a real gRPC server
// on 127.0.0.1 (plain or TLS) implementing tessaro_grpc::TessaroApi, which
// tests drive step by step from their own threads.
//
// Each ProcessRunnerItems stream becomes a FakeCall. The server reads every
// request as soon as it arrives and buffers it, so a client's writes never
// wait for the test; responses are written one at a time in the order Send()
// is called. A test may finish a stream with any status at any time, also
// while the client is still sending.
//
// Threading:
//  * FakeApi methods may be called from any thread, except that
//    set_call_handler() must be called before a client opens a stream, and
//    Shutdown() (or the destructor) must not be called from a call handler.
//  * FakeCall methods may be called from any thread; a call is normally
//    scripted by one test thread or by its handler thread.
//  * Hooks set with set_annotations_hook() run on a thread owned by FakeApi
//    (one per call); they may block, but must return for Shutdown() to end.
#ifndef TESSARO_TESTS_SUPPORT_FAKE_API_H_
#define TESSARO_TESTS_SUPPORT_FAKE_API_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include "sdk/auth_helper.h"
#include "support/tls_certs.h"
#include "tessaro_grpc/service.grpc.pb.h"

namespace grpc {
class CallbackServerContext;
}

namespace tessaro_protocol::testing {

// How long the waiting methods below wait by default. Only a failing test
// waits this long.
inline constexpr std::chrono::milliseconds kFakeApiTimeout{10000};

// The first value of `key` in `metadata`, or nullopt.
std::optional<std::string> FindMetadata(const Metadata& metadata, std::string_view key);

// One ProcessRunnerItems stream, as seen by the server.
//
// A FakeCall stays valid after its stream ended (methods then report that);
// it may be kept beyond the FakeApi that made it. A stream the test never
// finishes stays open until FakeApi::Shutdown(), which finishes it with OK.
class FakeCall {
 public:
  using Request = tessaro_grpc::PostRunnerItemOutputsRequest;
  using Response = tessaro_grpc::MultiRunnerItemResponse;

  ~FakeCall();
  FakeCall(const FakeCall&) = delete;
  FakeCall& operator=(const FakeCall&) = delete;

  // The client's metadata (lowercase keys), in the order received.
  const Metadata& metadata() const { return metadata_; }

  // The next request not yet returned by NextRequest(), waiting for one to
  // arrive. nullopt when `timeout` passes, or when no more will come (the
  // client half-closed or cancelled, or the stream ended).
  std::optional<Request> NextRequest(std::chrono::milliseconds timeout = kFakeApiTimeout);

  // Every request received so far, oldest first (including those already
  // returned by NextRequest()).
  std::vector<Request> requests() const;

  // Waits until the client will send nothing more: it half-closed, it
  // cancelled, or the stream ended. False when `timeout` passes first.
  bool WaitForHalfClose(std::chrono::milliseconds timeout = kFakeApiTimeout);

  // Sends response headers now. Must come before the first Send(); without
  // it, headers go out (empty) with the first Send() or with Finish().
  // Ignored once the stream is finishing.
  void SendInitialMetadata(const Metadata& metadata);

  // Writes `response`, blocking until the write completed. False when the
  // stream is finishing or gone, or the write failed.
  bool Send(const Response& response);

  // Ends the stream with `status` once the write in progress (if any) is
  // done; responses still queued are dropped. Returns at once. Only the
  // first Finish() counts; after a client cancellation it does nothing.
  void Finish(const grpc::Status& status);

  // Waits until the stream is completely over (finished or cancelled, and
  // released by gRPC).
  bool WaitForDone(std::chrono::milliseconds timeout = kFakeApiTimeout);
  bool done() const;

  // Whether gRPC reported the stream cancelled before the server finished
  // it: the client cancelled, its deadline passed, or it went away.
  bool cancelled_by_client() const;

 private:
  friend class FakeApi;
  class Reactor;
  struct Write;

  explicit FakeCall(Metadata metadata);

  // Called by Reactor on gRPC threads.
  void OnReadDone(bool ok);
  void OnWriteDone(bool ok);
  void OnSendInitialMetadataDone(bool ok);
  void OnCancel();
  void OnDone();

  // Starts the next queued write, or the finish once no write is pending.
  void StartNextOpLocked();
  void FailQueuedWritesLocked();

  const Metadata metadata_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Valid until OnDone(); gRPC calls OnDone() only after Finish was issued.
  Reactor* reactor_ = nullptr;                      // guarded by mu_
  grpc::CallbackServerContext* context_ = nullptr;  // guarded by mu_
  Request read_buffer_;                             // target of the one outstanding read
  std::deque<Request> unread_;                      // guarded by mu_
  std::vector<Request> requests_;                   // guarded by mu_
  bool reads_ended_ = false;                        // guarded by mu_
  std::deque<std::shared_ptr<Write>> write_queue_;  // guarded by mu_
  std::shared_ptr<Write> current_write_;            // guarded by mu_
  bool op_in_flight_ = false;                       // a write or the headers; guarded by mu_
  bool headers_sent_ = false;                       // guarded by mu_
  std::optional<grpc::Status> finish_status_;       // guarded by mu_
  bool finish_issued_ = false;                      // guarded by mu_
  bool cancelled_ = false;                          // guarded by mu_
  bool done_ = false;                               // guarded by mu_
};

class FakeApi {
 public:
  using CallHandler = std::function<void(std::shared_ptr<FakeCall> call)>;
  using AnnotationsHook =
      std::function<grpc::Status(const tessaro_grpc::PostAnnotationsRequest& request,
                                 tessaro_grpc::MultiAnnotationResponse* response)>;

  struct MetricsRequest {
    tessaro_grpc::PostRunnerReplicaTaskMetricsRequest request;
    Metadata metadata;
  };
  struct AnnotationsRequest {
    tessaro_grpc::PostAnnotationsRequest request;
    Metadata metadata;
  };

  // Starts a plain server on 127.0.0.1 at a free port.
  FakeApi();
  // Starts a TLS server on 127.0.0.1 at a free port, presenting `tls`.
  explicit FakeApi(const TlsFiles& tls);
  // Shuts down.
  ~FakeApi();

  FakeApi(const FakeApi&) = delete;
  FakeApi& operator=(const FakeApi&) = delete;

  // "127.0.0.1:PORT".
  std::string address() const;
  int port() const { return port_; }

  // Finishes every open stream with OK, stops the server (cancelling what
  // is still running after a grace period) and joins the call handler and
  // hook threads. Streams opened meanwhile fail with UNAVAILABLE. Blocks
  // only on handlers and hooks that do not return. Idempotent.
  void Shutdown();

  // --- ProcessRunnerItems ---

  // Runs `handler` for each new stream on a new thread (joined by
  // Shutdown()). Without a handler, new streams wait for NextCall().
  void set_call_handler(CallHandler handler);
  // The oldest stream not yet taken, waiting for one to open; nullptr when
  // `timeout` passes or the server shuts down.
  std::shared_ptr<FakeCall> NextCall(std::chrono::milliseconds timeout = kFakeApiTimeout);
  // Number of streams opened so far.
  int call_count() const;

  // --- PostRunnerReplicaTaskMetrics ---

  std::vector<MetricsRequest> metrics_requests() const;
  // Waits until at least `n` metrics calls arrived.
  bool WaitForMetrics(int n, std::chrono::milliseconds timeout = kFakeApiTimeout);
  // The reply to later metrics calls: `rpc_status` when not OK, else a
  // BaseResponse with `code`. Default: OK and SUCCESS.
  void set_metrics_reply(grpc::Status rpc_status, tessaro_grpc::StatusCode code);
  // Runs `hook` (on a thread of its own, so it may block) before each later
  // metrics call is recorded and answered.
  void set_metrics_hook(std::function<void()> hook);

  // --- PostAnnotations ---

  std::vector<AnnotationsRequest> annotation_requests() const;
  // Every annotation received, in arrival order.
  std::vector<tessaro_grpc::Annotation> annotations() const;
  // Waits until at least `n` annotations (over all calls) arrived.
  bool WaitForAnnotations(int n, std::chrono::milliseconds timeout = kFakeApiTimeout);
  // Replaces the reply to later calls. The default replies SUCCESS and
  // echoes each annotation with status ANNOTATION_SUCCESS.
  void set_annotations_hook(AnnotationsHook hook);

 private:
  class Service;

  void Start(const TlsFiles* tls);
  // Called by Service on gRPC threads.
  void AddCall(const std::shared_ptr<FakeCall>& call);
  grpc::Status ReplyToMetrics(const MetricsRequest& request, tessaro_grpc::BaseResponse* response);
  std::function<void()> metrics_hook() const;
  AnnotationsHook RecordAnnotations(const AnnotationsRequest& request);
  void AddHookThread(std::thread thread);

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool shutting_down_ = false;                                     // guarded by mu_
  CallHandler call_handler_;                                       // guarded by mu_
  std::vector<std::shared_ptr<FakeCall>> open_calls_;              // guarded by mu_
  std::deque<std::shared_ptr<FakeCall>> new_calls_;                // guarded by mu_
  int call_count_ = 0;                                             // guarded by mu_
  std::vector<std::thread> threads_;                               // guarded by mu_
  std::vector<MetricsRequest> metrics_requests_;                   // guarded by mu_
  grpc::Status metrics_rpc_status_;                                // guarded by mu_
  tessaro_grpc::StatusCode metrics_code_ = tessaro_grpc::SUCCESS;  // guarded by mu_
  std::function<void()> metrics_hook_;                             // guarded by mu_
  std::vector<AnnotationsRequest> annotation_requests_;            // guarded by mu_
  int annotation_count_ = 0;                                       // guarded by mu_
  AnnotationsHook annotations_hook_;                               // guarded by mu_
};

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_SUPPORT_FAKE_API_H_

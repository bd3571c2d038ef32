// Admission of synchronous gRPC handlers to a fixed number of workers.
#ifndef TESSARO_PROTOCOL_INTERNAL_SERVICE_HANDLER_ADMISSION_H_
#define TESSARO_PROTOCOL_INTERNAL_SERVICE_HANDLER_ADMISSION_H_

#include <condition_variable>
#include <memory>
#include <optional>

#include <grpcpp/support/server_interceptor.h>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace tessaro_protocol::internal {

// Lets at most `max_running` callers past Enter() at once; the others wait,
// first come first served, on their own threads.
//
// gRPC refuses a call that finds every handler thread taken (its thread
// quota of `max_admitted` plus the poller) on the polling thread, and runs
// the server's interceptors for it all the same. Such a call must not wait
// here: while the poller waited no call would be taken. It is recognised by
// finding `max_admitted` calls already running or waiting. (A handler thread
// that has left but not yet given its quota back can hide one for a moment;
// that call then waits like the others before it is refused.)
//
// Thread-safety: every method may be called from any thread; mu_ guards the
// counts.
class HandlerAdmission {
 public:
  // `max_admitted`: none when gRPC has no thread quota.
  HandlerAdmission(int max_running, std::optional<int> max_admitted)
      : max_running_(max_running), max_admitted_(max_admitted) {}

  // Waits for a turn and returns true; returns false at once, without
  // counting the caller, for a call that gRPC is refusing.
  bool Enter() TESSARO_EXCLUDES(mu_);
  // Lets the next waiting caller in. Once for each Enter() that returned
  // true.
  void Leave() TESSARO_EXCLUDES(mu_);

  int waiting() const TESSARO_EXCLUDES(mu_);
  int running() const TESSARO_EXCLUDES(mu_);

 private:
  const int max_running_;
  const std::optional<int> max_admitted_;
  mutable Mutex mu_;
  std::condition_variable turn_;
  int running_ TESSARO_GUARDED_BY(mu_) = 0;
  int waiting_ TESSARO_GUARDED_BY(mu_) = 0;
  // Tickets make the order first come first served.
  unsigned long next_ticket_ TESSARO_GUARDED_BY(mu_) = 0;
  unsigned long now_serving_ TESSARO_GUARDED_BY(mu_) = 0;
};

// Makes every call of a synchronous service pass `admission` before its
// handler runs, on the handler's own thread, and leave it when the call is
// over. Calls of callback services are not counted: their handlers run on
// gRPC's own threads, which must never block.
class AdmissionInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit AdmissionInterceptorFactory(std::shared_ptr<HandlerAdmission> admission)
      : admission_(std::move(admission)) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override;

 private:
  const std::shared_ptr<HandlerAdmission> admission_;
};

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_SERVICE_HANDLER_ADMISSION_H_

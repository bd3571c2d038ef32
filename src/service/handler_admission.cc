#include "service/handler_admission.h"

#include <grpcpp/server_context.h>

namespace tessaro_protocol::internal {
namespace {

using grpc::experimental::InterceptionHookPoints;

// One per call. Enters at the call's first hook, which a synchronous server
// runs on the handler's thread just before the handler; leaves when the
// call is destroyed, after the handler has returned.
class AdmissionInterceptor : public grpc::experimental::Interceptor {
 public:
  explicit AdmissionInterceptor(std::shared_ptr<HandlerAdmission> admission)
      : admission_(std::move(admission)) {}
  ~AdmissionInterceptor() override {
    if (entered_) admission_->Leave();
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (!entered_ &&
        methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      entered_ = admission_->Enter();
    }
    methods->Proceed();
  }

 private:
  const std::shared_ptr<HandlerAdmission> admission_;
  bool entered_ = false;  // only touched on the call's handler thread
};

}  // namespace

bool HandlerAdmission::Enter() {
  MutexLock lock(&mu_);
  if (max_admitted_ && running_ + waiting_ >= *max_admitted_) return false;
  const unsigned long ticket = next_ticket_++;
  ++waiting_;
  turn_.wait(lock.native(), [&]() TESSARO_REQUIRES(mu_) {
    return ticket == now_serving_ && running_ < max_running_;
  });
  --waiting_;
  ++running_;
  ++now_serving_;
  // The next ticket may be runnable too.
  turn_.notify_all();
  return true;
}

void HandlerAdmission::Leave() {
  MutexLock lock(&mu_);
  --running_;
  turn_.notify_all();
}

int HandlerAdmission::waiting() const {
  MutexLock lock(&mu_);
  return waiting_;
}

int HandlerAdmission::running() const {
  MutexLock lock(&mu_);
  return running_;
}

grpc::experimental::Interceptor* AdmissionInterceptorFactory::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  if (dynamic_cast<grpc::CallbackServerContext*>(info->server_context()) != nullptr) {
    return nullptr;  // no interceptor for this call
  }
  return new AdmissionInterceptor(admission_);
}

}  // namespace tessaro_protocol::internal

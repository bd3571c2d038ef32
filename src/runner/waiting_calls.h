// The work calls whose workers wait for their first item. stop() cancels
// them: nothing is in progress on them, and the server may hold a long poll
// open for a long time.
//
// Thread-safety: every method may be called from any thread; mu_ guards the
// list, and is held while a call is cancelled (cancelling never blocks).
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_WAITING_CALLS_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_WAITING_CALLS_H_

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "runner/work_call.h"

namespace tessaro_protocol::internal {

class WaitingCalls {
 public:
  // Registers `call` for its lifetime; a stop that came first (`stopping`
  // already set) cancels it at once.
  class Registration {
   public:
    Registration(WaitingCalls& calls, WorkCall& call, const std::atomic<bool>& stopping)
        : calls_(calls), call_(call) {
      MutexLock lock(&calls_.mu_);
      calls_.calls_.push_back(&call_);
      if (stopping) call_.cancel();
    }
    ~Registration() {
      MutexLock lock(&calls_.mu_);
      std::erase(calls_.calls_, &call_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    WaitingCalls& calls_;
    WorkCall& call_;
  };

  // Cancels every registered call. Call after setting the stop flag, so that
  // a call registered afterwards is cancelled by its registration.
  void CancelAll() TESSARO_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    for (WorkCall* call : calls_) call->cancel();
  }

 private:
  Mutex mu_;
  std::vector<WorkCall*> calls_ TESSARO_GUARDED_BY(mu_);
};

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_WAITING_CALLS_H_

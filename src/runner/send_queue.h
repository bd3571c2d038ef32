// The queue of requests a worker sends on one work call, ended by
// kEndOfQueue.
//
// Thread-safety: any thread may Put or Seal; the call that drains it takes
// elements with TryTake (never blocking) when it is told that one arrived.
// The listener may block Put until the call has taken what was put.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_SEND_QUEUE_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_SEND_QUEUE_H_

#include <deque>
#include <functional>
#include <optional>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "runner/constants.h"
#include "tessaro_grpc/service.pb.h"

namespace tessaro_protocol::internal {

using SendElement = OrEndOfQueue<tessaro_grpc::PostRunnerItemOutputsRequest>;

class SendQueue {
 public:
  // Appends an element and tells the listener, if any. Once the queue is
  // sealed, elements are dropped, and so is a second kEndOfQueue.
  void Put(SendElement element) TESSARO_EXCLUDES(mu_) {
    std::function<void()> listener;
    {
      MutexLock lock(&mu_);
      if (sealed_) return;
      if (IsEndOfQueue(element)) {
        if (end_put_) return;  // PutLast already ended the requests
        end_put_ = true;
      }
      queue_.push_back(std::move(element));
      listener = listener_;
    }
    if (listener) listener();
  }
  // Appends `last` and kEndOfQueue at once: no Seal() comes between them.
  void PutLast(tessaro_grpc::PostRunnerItemOutputsRequest last) TESSARO_EXCLUDES(mu_) {
    std::function<void()> listener;
    {
      MutexLock lock(&mu_);
      if (sealed_) return;
      end_put_ = true;
      queue_.push_back(std::move(last));
      queue_.push_back(kEndOfQueue);
      listener = listener_;
    }
    if (listener) listener();
  }
  // Appends `last` and kEndOfQueue, and drops whatever is put afterwards;
  // false, with nothing appended, once kEndOfQueue was put: the call's
  // requests are complete then, and nothing may follow them.
  bool Seal(tessaro_grpc::PostRunnerItemOutputsRequest last) TESSARO_EXCLUDES(mu_) {
    std::function<void()> listener;
    {
      MutexLock lock(&mu_);
      if (end_put_ || sealed_) return false;
      sealed_ = true;
      end_put_ = true;
      queue_.push_back(std::move(last));
      queue_.push_back(kEndOfQueue);
      listener = listener_;
    }
    if (listener) listener();
    return true;
  }
  bool sealed() const TESSARO_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return sealed_;
  }
  std::optional<SendElement> TryTake() TESSARO_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (queue_.empty()) return std::nullopt;
    SendElement element = std::move(queue_.front());
    queue_.pop_front();
    return element;
  }
  // Takes kEndOfQueue if it is next, so that the call can send the request
  // taken before it and the end of its requests in one write.
  bool TryTakeEndOfQueue() TESSARO_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (queue_.empty() || !IsEndOfQueue(queue_.front())) return false;
    queue_.pop_front();
    return true;
  }
  bool empty() const TESSARO_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return queue_.empty();
  }
  // Called after every Put, on the putting thread, without the lock held.
  void SetListener(std::function<void()> listener) TESSARO_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    listener_ = std::move(listener);
  }
  // Whether kEndOfQueue was ever put.
  bool end_put() const TESSARO_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return end_put_;
  }

 private:
  mutable Mutex mu_;
  std::deque<SendElement> queue_ TESSARO_GUARDED_BY(mu_);
  std::function<void()> listener_ TESSARO_GUARDED_BY(mu_);
  bool end_put_ TESSARO_GUARDED_BY(mu_) = false;
  bool sealed_ TESSARO_GUARDED_BY(mu_) = false;
};

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_SEND_QUEUE_H_

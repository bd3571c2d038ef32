/*
 * Counts free permits under one mutex and serves callers in arrival order. A caller that has to
 * wait queues a record from its own stack; release() subtracts the permits on its behalf before
 * waking it, so the woken thread takes nothing itself and no newcomer can get in between.
 */
#include "runner/multi_acquire_semaphore.h"

#include <string>

#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {

MultiAcquireSemaphore::MultiAcquireSemaphore(int value) : capacity_(value), value_(value) {}

void MultiAcquireSemaphore::acquire(int n) {
  if (n < 0 || n > capacity_) {
    throw ValueError("Cannot acquire " + std::to_string(n) +
                     " permits from a semaphore of capacity " + std::to_string(capacity_));
  }
  MutexLock lock(&mu_);
  if (waiters_.empty() && value_ >= n) {
    value_ -= n;
    return;
  }
  // The record lives on this stack frame; release() unlinks it before
  // setting `granted`, so it is never touched after this call returns.
  Waiter waiter(n);
  waiters_.push_back(&waiter);
  waiter.cv.wait(lock.native(), [&] { return waiter.granted; });
}

bool MultiAcquireSemaphore::try_acquire(int n) {
  MutexLock lock(&mu_);
  if (n < 0 || !waiters_.empty() || value_ < n) return false;
  value_ -= n;
  return true;
}

void MultiAcquireSemaphore::release(int n) {
  MutexLock lock(&mu_);
  value_ += n;
  while (!waiters_.empty()) {
    Waiter* head = waiters_.front();
    // Stops at the first waiter that does not fit. With 3 free and waiters for 4 and 1, nobody is
    // served; releasing 2 more serves both and leaves 0.
    if (head->n > value_) break;
    waiters_.pop_front();
    value_ -= head->n;
    head->granted = true;
    head->cv.notify_one();
  }
}

int MultiAcquireSemaphore::available() const {
  MutexLock lock(&mu_);
  return value_;
}

int MultiAcquireSemaphore::waiting() const {
  MutexLock lock(&mu_);
  return static_cast<int>(waiters_.size());
}

}  // namespace tessaro_protocol

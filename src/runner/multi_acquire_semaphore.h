// Semaphore that allows acquiring multiple permits at once and releasing
// multiple permits at once.
//
// Admission is strictly first come, first served: a request for many permits
// is never overtaken by later, smaller ones. A caller that cannot be served
// at once joins a queue; release() hands freed permits directly to the
// waiters at the head of the queue, in order, for as long as each fits, and
// wakes exactly those waiters.
//
// Thread-safety: every method may be called from any thread. The internal
// mutex is held only for bookkeeping, never while a caller waits.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_MULTI_ACQUIRE_SEMAPHORE_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_MULTI_ACQUIRE_SEMAPHORE_H_

#include <condition_variable>
#include <deque>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace tessaro_protocol {

class MultiAcquireSemaphore {
 public:
  // `value` is the initial number of free permits, which is also the
  // capacity that acquire() checks requests against.
  explicit MultiAcquireSemaphore(int value);

  MultiAcquireSemaphore(const MultiAcquireSemaphore&) = delete;
  MultiAcquireSemaphore& operator=(const MultiAcquireSemaphore&) = delete;

  // Blocks until `n` permits are held by the caller. There is no time-out.
  // Throws ValueError for a negative `n` or one larger than the capacity:
  // such a request could never be served and, admission being in order,
  // would block every later caller forever.
  void acquire(int n) TESSARO_EXCLUDES(mu_);

  // Takes `n` permits only if that needs no waiting (nobody queued and
  // enough free). Returns whether it took them.
  bool try_acquire(int n) TESSARO_EXCLUDES(mu_);

  // Returns `n` permits. Nothing bounds the free count above: returning more
  // than was taken raises it beyond the capacity.
  void release(int n) TESSARO_EXCLUDES(mu_);

  int capacity() const { return capacity_; }
  // Permits that nobody holds or has been promised (for tests and metrics).
  int available() const TESSARO_EXCLUDES(mu_);
  // Callers waiting in the queue (for tests and metrics).
  int waiting() const TESSARO_EXCLUDES(mu_);

 private:
  struct Waiter {
    explicit Waiter(int n) : n(n) {}
    const int n;
    std::condition_variable cv;
    // Guarded by the semaphore's mu_, which the analysis cannot name from here.
    bool granted = false;
  };

  const int capacity_;
  mutable Mutex mu_;
  int value_ TESSARO_GUARDED_BY(mu_);
  std::deque<Waiter*> waiters_ TESSARO_GUARDED_BY(mu_);  // oldest first
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_MULTI_ACQUIRE_SEMAPHORE_H_

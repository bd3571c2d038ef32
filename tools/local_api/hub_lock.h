// The Hub's mutex, held so that the calls into gRPC its sinks owe are made
// only once it is let go.
//
// A sink that starts a write or a finish of its call may send on the socket
// inside gRPC at once, and on loopback the kernel hands the bytes to the
// peer, waking it, in the same system call: tens of microseconds. Made
// under the Hub's mutex, they would keep every other call of the server
// waiting, and with a few items in flight most of an item's time went in
// that wait. So while a thread holds the mutex through a HubLock, sinks
// queue those calls in the thread's outbox (Outbox::Current()), and the
// HubLock makes them, in order, once it has let go of the mutex.
//
// What a sink queues must stay valid until it runs, also when gRPC is done
// with the call meanwhile: a reactor that queues calls derives from
// DeferringReactor, which keeps it alive for them.
//
// Thread-safety: an outbox belongs to the thread that holds the HubLock.
#ifndef TESSARO_TOOLS_LOCAL_API_HUB_LOCK_H_
#define TESSARO_TOOLS_LOCAL_API_HUB_LOCK_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace tessaro_local {

class Outbox {
 public:
  // The outbox of the HubLock this thread holds; null while it holds none
  // (a sink then makes its call at once).
  static Outbox* Current();

  void Add(std::function<void()> call) { calls_.push_back(std::move(call)); }

 private:
  friend class HubLock;
  // Makes the queued calls, and those they queue in turn.
  void RunAll();

  std::vector<std::function<void()>> calls_;
};

class TESSARO_SCOPED_CAPABILITY HubLock {
 public:
  explicit HubLock(tessaro_protocol::Mutex* mu) TESSARO_ACQUIRE(mu);
  // Lets go of the mutex, then makes the calls queued under it.
  ~HubLock() TESSARO_RELEASE();

  HubLock(const HubLock&) = delete;
  HubLock& operator=(const HubLock&) = delete;

  // For a thread that keeps the lock across waits (the Hub's timer): lets
  // go of the mutex, makes the calls queued so far and takes it again.
  void Flush();

  // The lock to hand to a condition-variable wait; see MutexLock::native().
  std::unique_lock<std::mutex>& native() { return lock_.native(); }

 private:
  tessaro_protocol::MutexLock lock_;
  Outbox outbox_;
  Outbox* const outer_;  // the outbox this one stands in for while held
};

// The base of a reactor whose calls into gRPC may wait in an outbox. It is
// deleted once gRPC is done with it (Release(), from its OnDone()) and every
// call queued for it has run; it must be made with new.
//
// Thread-safety: CallSoon() and Release() may be called from any thread.
class DeferringReactor {
 public:
  DeferringReactor(const DeferringReactor&) = delete;
  DeferringReactor& operator=(const DeferringReactor&) = delete;

 protected:
  DeferringReactor() = default;
  virtual ~DeferringReactor() = default;

  // Makes `call` now, or, on a thread that holds a HubLock, once the lock
  // is let go.
  void CallSoon(std::function<void()> call);
  // gRPC is done with the reactor: nothing but the queued calls may use it.
  void Release() { Unref(); }

 private:
  void Unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // gRPC's reference, and one for each queued call.
  std::atomic<int> refs_{1};
};

}  // namespace tessaro_local

#endif  // TESSARO_TOOLS_LOCAL_API_HUB_LOCK_H_

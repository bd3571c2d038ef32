// A boolean flag that threads set, clear and wait for.
//
// Waits go through an injectable Clock, so tests move time instead of
// sleeping. is_set() is a single atomic load and may be polled freely.
//
// Thread-safety: every method may be called from any thread. `mu_` guards
// the waiters' view of the flag; the flag itself is atomic so that readers
// never take the mutex.
#ifndef TESSARO_PROTOCOL_INTERNAL_UTILS_EVENT_H_
#define TESSARO_PROTOCOL_INTERNAL_UTILS_EVENT_H_

#include <atomic>
#include <condition_variable>
#include <memory>

#include "common/clock.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace tessaro_protocol {

class Event {
 public:
  explicit Event(std::shared_ptr<Clock> clock = DefaultClock());

  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the flag and wakes every waiter.
  void set() TESSARO_EXCLUDES(mu_);
  // Clears the flag; later waits block again.
  void clear() TESSARO_EXCLUDES(mu_);
  bool is_set() const { return flag_.load(std::memory_order_acquire); }

  // Blocks until the flag is set or `timeout` has passed on the clock.
  // Returns whether the flag is set.
  bool wait(Duration timeout) TESSARO_EXCLUDES(mu_);

 private:
  const std::shared_ptr<Clock> clock_;
  Mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> flag_{false};  // written under mu_
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_UTILS_EVENT_H_

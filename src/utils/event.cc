/*
 * Stores the flag under the mutex that wait() holds while testing it, so a set() cannot fall
 * unnoticed between that test and the sleep.
 */
#include "utils/event.h"

namespace tessaro_protocol {

Event::Event(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

void Event::set() {
  MutexLock lock(&mu_);
  flag_.store(true, std::memory_order_release);
  cv_.notify_all();
}

void Event::clear() {
  MutexLock lock(&mu_);
  flag_.store(false, std::memory_order_release);
}

bool Event::wait(Duration timeout) {
  MutexLock lock(&mu_);
  return clock_->WaitFor(lock.native(), cv_, timeout, [this] { return is_set(); });
}

}  // namespace tessaro_protocol

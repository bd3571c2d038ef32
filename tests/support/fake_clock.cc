/*
 * Keeps a manual time offset that starts at zero, from which both wall and monotonic time are
 * read. Sleeps block on the clock's own condition variable, while timed waits and polls share one
 * loop that alternates short real waits with a check of the fake deadline. Both paths count
 * themselves as waiters, so a test can wait for a thread to block before it advances the clock.
 */
#include "support/fake_clock.h"

namespace tessaro_protocol::testing {

FakeClock::FakeClock(double wall_start_seconds, bool auto_advance)
    : wall_start_(wall_start_seconds), auto_advance_(auto_advance) {}

double FakeClock::WallSeconds() {
  tessaro_protocol::MutexLock lock(&mu_);
  return wall_start_ + tessaro_protocol::ToSeconds(now_);
}

Duration FakeClock::MonotonicNow() {
  tessaro_protocol::MutexLock lock(&mu_);
  return now_;
}

void FakeClock::SleepFor(Duration d) {
  tessaro_protocol::MutexLock lock(&mu_);
  // Recorded before any blocking, so a test can read the length while the sleeper is still
  // waiting.
  sleeps_.push_back(d);
  const Duration deadline = now_ + d;
  if (auto_advance_) {
    // A negative length leaves the clock where it is rather than moving it back.
    if (now_ < deadline) now_ = deadline;
    changed_.notify_all();
    return;
  }
  ++waiters_;
  changed_.notify_all();
  // At 5 s, a 2 s sleep has deadline 7 s: advancing by 1 s wakes it only to wait again, and
  // another 1 s releases it.
  changed_.wait(lock.native(), [&]() TESSARO_REQUIRES(mu_) { return now_ >= deadline; });
  --waiters_;
  changed_.notify_all();
}

bool FakeClock::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        Duration timeout, const std::function<bool()>& pred) {
  return WaitUntil(lock, cv, MonotonicNow() + timeout, pred);
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          Duration deadline, const std::function<bool()>& pred) {
  // The caller's condition variable is not told when this clock moves, so
  // look again after short real waits.
  return PollUntil(deadline, [&](std::chrono::system_clock::time_point) {
    if (pred()) return true;
    // Releases the caller's lock while waiting, so other threads can change what `pred` reads.
    cv.wait_for(lock, std::chrono::milliseconds(1));
    return pred();
  });
}

bool FakeClock::PollFor(Duration timeout, const PollFunction& poll) {
  return PollUntil(MonotonicNow() + timeout, poll);
}

bool FakeClock::PollUntil(Duration deadline, const PollFunction& poll) {
  {
    tessaro_protocol::MutexLock own(&mu_);
    ++waiters_;
    changed_.notify_all();
  }
  bool result;
  while (true) {
    // Short real slices, so that Advance() is seen promptly.
    if (poll(std::chrono::system_clock::now() + std::chrono::milliseconds(1))) {
      result = true;
      break;
    }
    if (MonotonicNow() >= deadline) {
      result = false;
      break;
    }
  }
  tessaro_protocol::MutexLock own(&mu_);
  --waiters_;
  changed_.notify_all();
  return result;
}

void FakeClock::Advance(Duration d) {
  tessaro_protocol::MutexLock lock(&mu_);
  now_ += d;
  // Sleepers and waiter-count watchers share `changed_` with different conditions, so all must be
  // woken.
  changed_.notify_all();
}

void FakeClock::set_auto_advance(bool on) {
  tessaro_protocol::MutexLock lock(&mu_);
  // Affects later sleeps only; one already blocked still needs Advance().
  auto_advance_ = on;
}

bool FakeClock::WaitForWaiters(int n, std::chrono::milliseconds real_timeout) {
  tessaro_protocol::MutexLock lock(&mu_);
  return changed_.wait_for(lock.native(), real_timeout,
                           [&]() TESSARO_REQUIRES(mu_) { return waiters_ >= n; });
}

// Also true before a thread has begun waiting, so call WaitForWaiters() first to observe a wait
// ending.
bool FakeClock::WaitForWaitersAtMost(int n, std::chrono::milliseconds real_timeout) {
  tessaro_protocol::MutexLock lock(&mu_);
  return changed_.wait_for(lock.native(), real_timeout,
                           [&]() TESSARO_REQUIRES(mu_) { return waiters_ <= n; });
}

int FakeClock::waiters() const {
  tessaro_protocol::MutexLock lock(&mu_);
  return waiters_;
}

std::vector<Duration> FakeClock::sleeps() const {
  tessaro_protocol::MutexLock lock(&mu_);
  return sleeps_;
}

}  // namespace tessaro_protocol::testing

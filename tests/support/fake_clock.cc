#include "support/fake_clock.h"

namespace tessaro::testing {

FakeClock::FakeClock(double wall_start_seconds, bool auto_advance)
    : wall_start_(wall_start_seconds), auto_advance_(auto_advance) {}

double FakeClock::WallSeconds() {
  std::lock_guard lock(mu_);
  return wall_start_ + tessaro_protocol::ToSeconds(now_);
}

Duration FakeClock::MonotonicNow() {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::SleepFor(Duration d) {
  std::unique_lock lock(mu_);
  sleeps_.push_back(d);
  const Duration deadline = now_ + d;
  if (auto_advance_) {
    if (now_ < deadline) now_ = deadline;
    changed_.notify_all();
    return;
  }
  ++waiters_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= deadline; });
  --waiters_;
  changed_.notify_all();
}

bool FakeClock::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        Duration timeout, const std::function<bool()>& pred) {
  // The caller's condition variable is not told when this clock moves, so
  // look again after short real waits.
  return PollFor(timeout, [&](std::chrono::system_clock::time_point) {
    if (pred()) return true;
    cv.wait_for(lock, std::chrono::milliseconds(1));
    return pred();
  });
}

bool FakeClock::PollFor(Duration timeout, const PollFunction& poll) {
  const Duration deadline = MonotonicNow() + timeout;
  {
    std::lock_guard own(mu_);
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
  std::lock_guard own(mu_);
  --waiters_;
  changed_.notify_all();
  return result;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  changed_.notify_all();
}

void FakeClock::set_auto_advance(bool on) {
  std::lock_guard lock(mu_);
  auto_advance_ = on;
}

bool FakeClock::WaitForWaiters(int n, std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, real_timeout, [&] { return waiters_ >= n; });
}

bool FakeClock::WaitForWaitersAtMost(int n, std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, real_timeout, [&] { return waiters_ <= n; });
}

int FakeClock::waiters() const {
  std::lock_guard lock(mu_);
  return waiters_;
}

std::vector<Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace tessaro::testing

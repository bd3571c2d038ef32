#include "tessaro_protocol/clock.h"

#include <thread>

namespace tessaro_protocol {

double SystemClock::WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Duration SystemClock::MonotonicNow() {
  return std::chrono::duration_cast<Duration>(
      std::chrono::steady_clock::now().time_since_epoch());
}

void SystemClock::SleepFor(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

bool SystemClock::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          Duration timeout, const std::function<bool()>& pred) {
  return cv.wait_for(lock, timeout, pred);
}

std::shared_ptr<Clock> DefaultClock() {
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace tessaro_protocol

/*
 * Implements the real clock on the standard library without keeping state. Wall time and the
 * deadlines given to PollFor() callbacks use system_clock, while MonotonicNow() and WaitUntil()
 * share steady_clock, so changing the system time does not disturb them.
 */
#include "common/clock.h"

#include <thread>

namespace tessaro_protocol {

double SystemClock::WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Duration SystemClock::MonotonicNow() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

void SystemClock::SleepFor(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

bool SystemClock::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          Duration timeout, const std::function<bool()>& pred) {
  return cv.wait_for(lock, timeout, pred);
}

// `deadline` must come from MonotonicNow() plus an offset: it is turned back into a steady_clock
// time point, so both need the same origin.
bool SystemClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            Duration deadline, const std::function<bool()>& pred) {
  return cv.wait_until(lock, std::chrono::steady_clock::time_point(deadline), pred);
}

bool SystemClock::PollFor(Duration timeout, const PollFunction& poll) {
  // A deadline of "now" may still block briefly (gRPC rounds deadlines up
  // to the millisecond); one long past never does.
  if (timeout <= Duration::zero()) return poll(std::chrono::system_clock::time_point{});
  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
  // Polls before checking the time, so a positive timeout gives at least one attempt. A poll that
  // returns false early is repeated with the same deadline.
  do {
    if (poll(deadline)) return true;
  } while (std::chrono::system_clock::now() < deadline);
  return false;
}

std::shared_ptr<Clock> DefaultClock() {
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace tessaro_protocol

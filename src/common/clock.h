// Time as the library sees it. Every wait and sleep of the runner goes
// through a Clock so that tests can substitute a fake one and never wait for
// real seconds.
//
// Thread-safety: Clock implementations are safe to use from any thread.
#ifndef TESSARO_PROTOCOL_INTERNAL_COMMON_CLOCK_H_
#define TESSARO_PROTOCOL_INTERNAL_COMMON_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace tessaro_protocol {

using Duration = std::chrono::nanoseconds;

// Converts seconds (possibly fractional) to a Duration.
constexpr Duration Seconds(double seconds) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}
constexpr double ToSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time in seconds since the Unix epoch.
  virtual double WallSeconds() = 0;
  // Monotonic time since an arbitrary origin.
  virtual Duration MonotonicNow() = 0;
  // Blocks the calling thread for `d`.
  virtual void SleepFor(Duration d) = 0;
  // Waits on `cv` (whose mutex `lock` holds) until `pred()` is true or
  // `timeout` has passed on this clock. Returns the last value of `pred()`.
  virtual bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       Duration timeout, const std::function<bool()>& pred) = 0;
  // As WaitFor, until `pred()` is true or MonotonicNow() reaches `deadline`.
  // Prefer it when the deadline is known: a timeout computed from an earlier
  // reading of the clock waits too long by however far the clock moved since.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         Duration deadline, const std::function<bool()>& pred) {
    return WaitFor(lock, cv, deadline - MonotonicNow(), pred);
  }

  // For waits on something other than a condition variable (a gRPC
  // completion queue): calls `poll(real_deadline)`, which may block until
  // that real-time deadline, until it returns true or `timeout` has passed
  // on this clock. Returns whether `poll` returned true.
  using PollFunction = std::function<bool(std::chrono::system_clock::time_point real_deadline)>;
  virtual bool PollFor(Duration timeout, const PollFunction& poll) = 0;
};

// The real clocks of the operating system.
class SystemClock final : public Clock {
 public:
  double WallSeconds() override;
  Duration MonotonicNow() override;
  void SleepFor(Duration d) override;
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
               const std::function<bool()>& pred) override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration deadline,
                 const std::function<bool()>& pred) override;
  bool PollFor(Duration timeout, const PollFunction& poll) override;
};

// The process-wide real clock.
std::shared_ptr<Clock> DefaultClock();

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_COMMON_CLOCK_H_

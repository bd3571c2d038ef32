// A Clock whose time moves only when a test says so.
//
// Sleeps and timed waits block (in real time) until Advance() moves the
// clock past their deadline; with auto-advance on, a sleep instead moves the
// clock forward by its own length and returns at once. Every sleep is
// recorded, so tests can check how long the code under test meant to wait.
//
// Thread-safety: every method may be called from any thread.
#ifndef TESSARO_TESTS_SUPPORT_FAKE_CLOCK_H_
#define TESSARO_TESTS_SUPPORT_FAKE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "tessaro_protocol/common/clock.h"

namespace tessaro::testing {

using tessaro_protocol::Duration;

class FakeClock : public tessaro_protocol::Clock {
 public:
  explicit FakeClock(double wall_start_seconds = 1.8e9, bool auto_advance = false);

  double WallSeconds() override;
  Duration MonotonicNow() override;
  void SleepFor(Duration d) override;
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
               const std::function<bool()>& pred) override;
  bool PollFor(Duration timeout, const PollFunction& poll) override;

  void Advance(Duration d);
  void AdvanceSeconds(double seconds) { Advance(tessaro_protocol::Seconds(seconds)); }
  void set_auto_advance(bool on);

  // Blocks (at most `real_timeout` of real time) until at least `n` threads
  // are blocked in SleepFor or WaitFor. Returns whether they are.
  bool WaitForWaiters(int n, std::chrono::milliseconds real_timeout = std::chrono::seconds(10));
  // Blocks (at most `real_timeout`) until at most `n` threads are blocked in
  // SleepFor or WaitFor, for example until a timed wait has seen its
  // deadline pass after Advance().
  bool WaitForWaitersAtMost(int n,
                            std::chrono::milliseconds real_timeout = std::chrono::seconds(10));
  int waiters() const;

  // Lengths of every SleepFor call so far, in order.
  std::vector<Duration> sleeps() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  Duration now_{0};  // guarded by mu_
  double wall_start_;
  bool auto_advance_;             // guarded by mu_
  int waiters_ = 0;               // guarded by mu_
  std::vector<Duration> sleeps_;  // guarded by mu_
};

}  // namespace tessaro::testing

#endif  // TESSARO_TESTS_SUPPORT_FAKE_CLOCK_H_

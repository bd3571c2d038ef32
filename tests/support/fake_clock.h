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

#include "common/clock.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace tessaro_protocol::testing {

using tessaro_protocol::Duration;

class FakeClock : public tessaro_protocol::Clock {
 public:
  explicit FakeClock(double wall_start_seconds = 1.8e9, bool auto_advance = false);

  double WallSeconds() override TESSARO_EXCLUDES(mu_);
  Duration MonotonicNow() override TESSARO_EXCLUDES(mu_);
  void SleepFor(Duration d) override TESSARO_EXCLUDES(mu_);
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
               const std::function<bool()>& pred) override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration deadline,
                 const std::function<bool()>& pred) override;
  bool PollFor(Duration timeout, const PollFunction& poll) override TESSARO_EXCLUDES(mu_);

  void Advance(Duration d) TESSARO_EXCLUDES(mu_);
  void AdvanceSeconds(double seconds) { Advance(tessaro_protocol::Seconds(seconds)); }
  void set_auto_advance(bool on) TESSARO_EXCLUDES(mu_);

  // Blocks (at most `real_timeout` of real time) until at least `n` threads
  // are blocked in SleepFor or WaitFor. Returns whether they are.
  bool WaitForWaiters(int n, std::chrono::milliseconds real_timeout = std::chrono::seconds(10))
      TESSARO_EXCLUDES(mu_);
  // Blocks (at most `real_timeout`) until at most `n` threads are blocked in
  // SleepFor or WaitFor, for example until a timed wait has seen its
  // deadline pass after Advance().
  bool WaitForWaitersAtMost(int n,
                            std::chrono::milliseconds real_timeout = std::chrono::seconds(10))
      TESSARO_EXCLUDES(mu_);
  int waiters() const TESSARO_EXCLUDES(mu_);

  // Lengths of every SleepFor call so far, in order.
  std::vector<Duration> sleeps() const TESSARO_EXCLUDES(mu_);

 private:
  // Calls `poll` until it returns true or this clock reaches `deadline`.
  bool PollUntil(Duration deadline, const PollFunction& poll) TESSARO_EXCLUDES(mu_);

  mutable tessaro_protocol::Mutex mu_;
  std::condition_variable changed_;
  Duration now_ TESSARO_GUARDED_BY(mu_) = Duration::zero();
  double wall_start_;
  bool auto_advance_ TESSARO_GUARDED_BY(mu_);
  int waiters_ TESSARO_GUARDED_BY(mu_) = 0;
  std::vector<Duration> sleeps_ TESSARO_GUARDED_BY(mu_);
};

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_SUPPORT_FAKE_CLOCK_H_

#include "tessaro_protocol/utils/watchdog.h"

#include <condition_variable>

#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/logging.h"

namespace tessaro_protocol {

struct Watchdog::State {
  State(Duration interval, std::function<void()> function, std::shared_ptr<Clock> clock)
      : interval(interval), function(std::move(function)), clock(std::move(clock)) {}

  const Duration interval;
  const std::function<void()> function;
  const std::shared_ptr<Clock> clock;

  Mutex mu;
  std::condition_variable cv;  // over mu; told of every reset and stop
  Duration deadline TESSARO_GUARDED_BY(mu) = Duration::zero();  // monotonic time at which to fire
  bool stopped TESSARO_GUARDED_BY(mu) = false;
  std::thread::id thread_id TESSARO_GUARDED_BY(mu);  // the watchdog's thread once running
};

namespace {

Duration CheckedInterval(Duration interval) {
  if (interval <= Duration::zero()) throw ValueError("interval must be greater than 0");
  return interval;
}

std::function<void()> CheckedFunction(std::function<void()> function) {
  if (!function) throw ValueError("function must be a callable");
  return function;
}

}  // namespace

Watchdog::Watchdog(Duration interval, std::function<void()> function, std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>(CheckedInterval(interval),
                                     CheckedFunction(std::move(function)), std::move(clock))) {}

Watchdog::~Watchdog() {
  stop();
  // Only a watchdog destroyed from inside its own function still has a
  // joinable thread here; that thread holds the state it needs.
  MutexLock lock(&thread_mu_);
  if (thread_.joinable()) thread_.detach();
}

void Watchdog::start() {
  MutexLock lock(&thread_mu_);
  if (started_) throw RuntimeError("watchdog can only be started once");
  started_ = true;
  {
    MutexLock state_lock(&state_->mu);
    state_->deadline = state_->clock->MonotonicNow() + state_->interval;
  }
  thread_ = std::thread([state = state_] { Run(state); });
}

void Watchdog::reset() {
  MutexLock lock(&state_->mu);
  state_->deadline = state_->clock->MonotonicNow() + state_->interval;
  state_->cv.notify_all();
}

void Watchdog::stop() {
  {
    MutexLock lock(&state_->mu);
    state_->stopped = true;
    state_->cv.notify_all();
    // Checked before taking thread_mu_: another thread may hold it while it
    // joins this very thread.
    if (state_->thread_id == std::this_thread::get_id()) return;
  }
  MutexLock lock(&thread_mu_);
  if (thread_.joinable()) thread_.join();
}

Duration Watchdog::interval() const { return state_->interval; }

void Watchdog::Run(const std::shared_ptr<State>& state) {
  {
    MutexLock lock(&state->mu);
    state->thread_id = std::this_thread::get_id();
    while (true) {
      if (state->stopped) return;
      const Duration now = state->clock->MonotonicNow();
      const Duration deadline = state->deadline;
      if (now >= deadline) break;
      state->clock->WaitFor(lock.native(), state->cv, deadline - now,
                            [&]() TESSARO_REQUIRES(state->mu) {
                              return state->stopped || state->deadline != deadline;
                            });
    }
  }
  try {
    state->function();
  } catch (...) {
    tessaro_protocol::logging::logger().exception("Watchdog function failed");
  }
}

}  // namespace tessaro_protocol

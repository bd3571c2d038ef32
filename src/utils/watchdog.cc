#include "utils/watchdog.h"

#include <cxxabi.h>
#include <condition_variable>
#include <thread>

#include "common/mutex.h"
#include "common/thread_annotations.h"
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
  std::condition_variable cv;  // over mu; told of every reset and stop, and at the end
  Duration deadline TESSARO_GUARDED_BY(mu) = Duration::zero();  // monotonic time at which to fire
  bool stopped TESSARO_GUARDED_BY(mu) = false;
  bool started TESSARO_GUARDED_BY(mu) = false;
  bool finished TESSARO_GUARDED_BY(mu) = false;      // the thread is done with `function`
  std::thread::id thread_id TESSARO_GUARDED_BY(mu);  // the watchdog's thread once running

  // The thread lives here rather than in the Watchdog, so that a stop() on
  // another thread keeps what it joins even when `function` destroys the
  // Watchdog meanwhile. thread_mu serialises joins; taken without mu.
  Mutex thread_mu;
  std::thread thread TESSARO_GUARDED_BY(thread_mu);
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
  const std::shared_ptr<State> state = state_;
  if (!Stop(state)) return;
  // From inside `function`, the thread cannot wait for itself: it holds the
  // state it needs and ends when `function` returns. Unless a stop() on
  // another thread is joining it at this moment, nobody will: let it go.
  if (state->thread_mu.TryLock()) {
    if (state->thread.joinable()) state->thread.detach();
    state->thread_mu.Unlock();
  }
}

void Watchdog::start() {
  MutexLock thread_lock(&state_->thread_mu);
  {
    MutexLock lock(&state_->mu);
    if (state_->started) throw RuntimeError("watchdog can only be started once");
    state_->started = true;
    state_->deadline = state_->clock->MonotonicNow() + state_->interval;
  }
  state_->thread = std::thread([state = state_] { Run(state); });
}

void Watchdog::reset() {
  MutexLock lock(&state_->mu);
  state_->deadline = state_->clock->MonotonicNow() + state_->interval;
  state_->cv.notify_all();
}

// A copy of the state, not the member: `function` may destroy this
// Watchdog while the stop waits.
void Watchdog::stop() { Stop(state_); }

bool Watchdog::Stop(std::shared_ptr<State> state) {
  {
    MutexLock lock(&state->mu);
    state->stopped = true;
    state->cv.notify_all();
    if (state->thread_id == std::this_thread::get_id()) return true;
    if (!state->started) return false;
    // Waiting for the end rather than for a join: the thread may already
    // have been let go by a destructor running inside `function`.
    state->cv.wait(lock.native(), [&]() TESSARO_REQUIRES(state->mu) { return state->finished; });
  }
  MutexLock lock(&state->thread_mu);
  if (state->thread.joinable()) state->thread.join();
  return false;
}

Duration Watchdog::interval() const { return state_->interval; }

void Watchdog::Run(const std::shared_ptr<State>& state) {
  struct Finished {
    State& state;
    ~Finished() TESSARO_EXCLUDES(state.mu) {
      MutexLock lock(&state.mu);
      state.finished = true;
      state.cv.notify_all();
    }
  } finished{*state};
  {
    MutexLock lock(&state->mu);
    state->thread_id = std::this_thread::get_id();
    while (true) {
      if (state->stopped) return;
      const Duration deadline = state->deadline;
      if (state->clock->MonotonicNow() >= deadline) break;
      state->clock->WaitUntil(lock.native(), state->cv, deadline,
                              [&]() TESSARO_REQUIRES(state->mu) {
                                return state->stopped || state->deadline != deadline;
                              });
    }
  }
  try {
    state->function();
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread must unwind
  } catch (...) {
    tessaro_protocol::logging::GetLogger().exception("Watchdog function failed");
  }
}

}  // namespace tessaro_protocol

// Calls a function if it has not been reset within a timeout period.
//
// `interval` is how often the watchdog needs to be reset; `function` is
// called once, on the watchdog's own thread, when an interval passes
// without a reset. The watchdog fires at most once: afterwards its thread
// has ended and reset() changes nothing. An error thrown by `function` is
// logged and goes no further.
//
// Time is read from the injected clock; an interval restarts at the moment
// reset() is called.
//
// Threads: start() starts the watchdog's thread; the Watchdog object owns it
// and stop() (or the destructor) joins it, except from inside `function`,
// where it cannot wait for itself. `function` may stop and even destroy its
// own watchdog: the thread keeps what it needs alive and ends when
// `function` returns.
//
// Thread-safety: reset() and stop() may be called from any thread, at any
// time, any number of times, also concurrently. start() is called once.
#ifndef TESSARO_PROTOCOL_INTERNAL_UTILS_WATCHDOG_H_
#define TESSARO_PROTOCOL_INTERNAL_UTILS_WATCHDOG_H_

#include <functional>
#include <memory>

#include "common/clock.h"

namespace tessaro_protocol {

class Watchdog {
 public:
  // Throws ValueError "interval must be greater than 0" for an interval of
  // zero or less, and "function must be a callable" for an empty function.
  Watchdog(Duration interval, std::function<void()> function,
           std::shared_ptr<Clock> clock = DefaultClock());
  // stop().
  ~Watchdog();

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts the thread; the first interval begins now. After stop() the
  // thread ends at once without calling `function`. Throws RuntimeError
  // "watchdog can only be started once" on a second call.
  void start();
  // Restarts the interval.
  void reset();
  // Ends the watchdog without calling `function`, then waits for its thread
  // to end (and so for a running `function` to return). Returns at once
  // when called from inside `function` or before start(). A stop() under
  // way completes even if `function` destroys the watchdog meanwhile.
  void stop();

  Duration interval() const;

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& state);
  // stop() on `state` (its own reference to it); true when called from
  // inside `function`.
  static bool Stop(std::shared_ptr<State> state);

  const std::shared_ptr<State> state_;  // shared with the thread and with stop()s under way
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_UTILS_WATCHDOG_H_

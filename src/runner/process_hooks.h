// Runs stop() of every live runner on SIGTERM and at process exit, and
// hands interrupts to the running loop.
//
// The signal handlers only write one byte to a pipe (the one thing a signal
// handler may safely do). A background thread ("signal-reader") reads it:
// an interrupt runs the interrupt handler there at once, a SIGTERM is handed
// to a second background thread ("sigterm-stop") that does the stopping, so
// that Ctrl-C is still heard while a graceful stop waits for work in hand.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_PROCESS_HOOKS_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_PROCESS_HOOKS_H_

#include <functional>

namespace tessaro_protocol::internal {

class StopTarget {
 public:
  virtual ~StopTarget() = default;
  virtual void stop() = 0;
};

// Installs the hooks on first use. `target` must stay valid until
// UnregisterStopTarget returns; that call waits for a stop() of `target`
// that is under way.
void RegisterStopTarget(StopTarget* target);
void UnregisterStopTarget(StopTarget* target);

// While it lives, an interrupt (SIGINT, Ctrl-C) runs `on_interrupt` on the
// signal thread instead of ending the process; the previous disposition of
// SIGINT is restored afterwards. Scopes do not nest.
class InterruptHandlerScope {
 public:
  explicit InterruptHandlerScope(std::function<void()> on_interrupt);
  ~InterruptHandlerScope();
  InterruptHandlerScope(const InterruptHandlerScope&) = delete;
  InterruptHandlerScope& operator=(const InterruptHandlerScope&) = delete;
};

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_PROCESS_HOOKS_H_

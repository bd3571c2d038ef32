// Runs stop() of every live runner on SIGTERM and at process exit, and
// hands interrupts to the running loops.
//
// The signal handlers only write one byte to a pipe (the one thing a signal
// handler may safely do). A background thread ("signal-reader") reads it:
// an interrupt runs the interrupt handlers there at once, a SIGTERM is handed
// to a second background thread ("sigterm-stop") that does the stopping, so
// that Ctrl-C is still heard while a graceful stop waits for work in hand.
//
// Several runners may live and run at once (each on a thread of its own):
// both are registries, and no lock of theirs is held while a runner stops,
// so that a stop that waits for a runner's workers never waits for another
// runner's registration or unregistration (which may run where the workers'
// model code needs a lock the unregistering thread holds, such as Python's
// GIL).
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_PROCESS_HOOKS_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_PROCESS_HOOKS_H_

#include <cstdint>
#include <functional>

namespace tessaro_protocol::internal {

class StopTarget {
 public:
  virtual ~StopTarget() = default;
  virtual void stop() = 0;
};

// Installs the hooks on first use. SIGTERM and process exit call stop() of
// every registered target, one after the other, in registration order.
// `target` must stay valid until UnregisterStopTarget returns; that call
// waits for a stop() of `target` that is under way (and only for that one).
void RegisterStopTarget(StopTarget* target);
void UnregisterStopTarget(StopTarget* target);

// While at least one scope lives, an interrupt (SIGINT, Ctrl-C) runs the
// `on_interrupt` of every live scope, in the order they were made, on the
// signal thread, and then ends the process at once with status 130 (_exit,
// after flushing stderr). The first scope saves the disposition of SIGINT
// that it replaces; the last one to end restores it. An interrupt that
// arrives as the last scope ends goes to the restored disposition. Scopes
// may overlap in any order, on any threads.
class InterruptHandlerScope {
 public:
  explicit InterruptHandlerScope(std::function<void()> on_interrupt);
  // Waits for an interrupt whose handlers are running (which ends the
  // process).
  ~InterruptHandlerScope();
  InterruptHandlerScope(const InterruptHandlerScope&) = delete;
  InterruptHandlerScope& operator=(const InterruptHandlerScope&) = delete;

 private:
  uint64_t id_;
};

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_PROCESS_HOOKS_H_

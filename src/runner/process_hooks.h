// Runs stop() of every live runner on SIGTERM and at process exit.
//
// The SIGTERM handler itself only writes one byte to a pipe (the one thing a
// signal handler may safely do); a background thread named "sigterm-stop"
// reads it and does the stopping outside the handler.
#ifndef TESSARO_PROTOCOL_RUNNER_PROCESS_HOOKS_H_
#define TESSARO_PROTOCOL_RUNNER_PROCESS_HOOKS_H_

namespace tessaro_protocol {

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

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_RUNNER_PROCESS_HOOKS_H_

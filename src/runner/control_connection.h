// The control connection: a dedicated ProcessRunnerItems call, opened under
// the runner id "control-<runner id>", on which the API sends cancellation
// notices for items this runner is working on. Every notice goes through the
// abort path; the call is opened again whenever it ends or fails, until the
// runner stops.
//
// Thread-safety: Start(), Stop() and the destructor may be called from any
// thread; the connection's own thread ("control-connection") does the rest.
// mu_ guards the open call and the start; cv_ ends pauses early.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_CONTROL_CONNECTION_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_CONTROL_CONNECTION_H_

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>

#include "common/clock.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "runner/connection.h"
#include "runner/requests.h"
#include "runner/task_registry.h"
#include "sdk/auth_helper.h"

namespace tessaro_protocol::internal {

class WorkCall;

class ControlConnection {
 public:
  // Every reference must outlive this object. `stopping` is the runner's
  // stop flag: once it is set the connection is not opened again.
  ControlConnection(Connection& connection, const tessaro_protocol::AuthHelper& auth,
                    const RequestBuilder& requests, std::shared_ptr<TaskRegistry> tasks,
                    std::shared_ptr<Clock> clock, const std::atomic<bool>& stopping);
  // Stops and joins the thread.
  ~ControlConnection();

  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  // Starts the thread; later calls do nothing.
  void Start() TESSARO_EXCLUDES(mu_);
  // Ends the open call and any pause, so that the thread sees the stop flag
  // soon; does not wait for it. Call after setting the stop flag.
  void Stop() TESSARO_EXCLUDES(mu_);

 private:
  void Run();
  // One call, from opening it to its end.
  void Listen(const std::shared_ptr<tessaro_protocol::ApiStub>& stub) TESSARO_EXCLUDES(mu_);
  // Sleeps on the clock, ending early when the runner stops.
  void Pause(double seconds) TESSARO_EXCLUDES(mu_);

  Connection& connection_;
  const tessaro_protocol::AuthHelper& auth_;
  const RequestBuilder& requests_;
  const std::shared_ptr<TaskRegistry> tasks_;
  const std::shared_ptr<Clock> clock_;
  const std::atomic<bool>& stopping_;
  tessaro_protocol::logging::Logger& logger_;

  Mutex mu_;
  std::condition_variable cv_;  // signalled by Stop()
  std::thread thread_ TESSARO_GUARDED_BY(mu_);
  WorkCall* call_ TESSARO_GUARDED_BY(mu_) = nullptr;  // the call that is open
};

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_CONTROL_CONNECTION_H_

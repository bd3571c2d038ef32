// The runner's connection to the API: the current channel and stub, their
// refresh after connection errors, and the fatal connection-error rule.
//
// Thread-safety: every method may be called from any thread. Refreshes are
// serialised by update_mu_; stub_mu_ guards the stub and channel, error_mu_
// the error bookkeeping. None is held while a channel is being created,
// except update_mu_, and none is taken while another is held.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_CONNECTION_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_CONNECTION_H_

#include <functional>
#include <memory>
#include <utility>

#include "common/clock.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "sdk/auth_helper.h"
#include "tessaro_protocol/common/logging.h"

namespace tessaro_protocol::internal {

class Connection {
 public:
  using StubFactory = std::function<tessaro_protocol::StubAndChannel()>;

  // `factory` makes a new channel and stub; it may be slow or throw.
  // `on_shutdown` is called when the factory reports that the process is
  // shutting down (ExecutorShutdownError): the runner must stop.
  // `max_conn_error_interval_sec` is the window of the fatal-exit rule.
  Connection(StubFactory factory, std::shared_ptr<Clock> clock, int max_conn_error_interval_sec,
             std::function<void()> on_shutdown);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::shared_ptr<tessaro_protocol::ApiStub> stub() const TESSARO_EXCLUDES(stub_mu_);
  std::shared_ptr<grpc::Channel> channel() const TESSARO_EXCLUDES(stub_mu_);

  // Creates a new channel and stub, unless `current_active_stub` is given
  // and is no longer the current stub (another worker already replaced it).
  // Waits at most GRPC_STREAM_READ_MESSAGE_TIMEOUT for the new stub; a
  // creation that is slower is still waited for, and its result discarded.
  // Channels connect lazily, so a new one says nothing about the API: only
  // RecordSuccess() resets the error count. Never throws.
  void Refresh(const std::shared_ptr<tessaro_protocol::ApiStub>& current_active_stub = nullptr)
      TESSARO_EXCLUDES(update_mu_, stub_mu_, error_mu_);

  // A call got an answer from the API: resets the error count and the
  // time of the last successful connection.
  void RecordSuccess() TESSARO_EXCLUDES(error_mu_);
  // Counts one recoverable connection error and returns the new count
  // together with the seconds since the last successful connection.
  std::pair<int, double> RecordError() TESSARO_EXCLUDES(error_mu_);
  // RecordError(), then ends the process with status 1 when more than
  // kMaxConnErrors errors came over more than the rule's window.
  void RecordErrorOrExit() TESSARO_EXCLUDES(error_mu_);

  int error_count() const TESSARO_EXCLUDES(error_mu_);
  double last_success_time() const TESSARO_EXCLUDES(error_mu_);

 private:
  const StubFactory factory_;
  const std::shared_ptr<Clock> clock_;
  const int max_conn_error_interval_sec_;
  const std::function<void()> on_shutdown_;
  tessaro_protocol::logging::Logger& logger_;

  Mutex update_mu_;  // serialises Refresh()

  mutable Mutex stub_mu_;
  std::shared_ptr<tessaro_protocol::ApiStub> stub_ TESSARO_GUARDED_BY(stub_mu_);
  std::shared_ptr<grpc::Channel> channel_ TESSARO_GUARDED_BY(stub_mu_);

  mutable Mutex error_mu_;
  double last_success_time_ TESSARO_GUARDED_BY(error_mu_);  // wall-clock seconds
  int error_count_ TESSARO_GUARDED_BY(error_mu_) = 0;
};

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_CONNECTION_H_

/*
 * Holds the current stub and channel, replaces them on request and counts consecutive errors. One
 * thread at a time creates a new pair, while readers keep getting the old one, since stub_mu_ is
 * held only for the swap. The error count has its own lock: a success resets it, and too many
 * errors over too long a time end the process.
 */
#include "runner/connection.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "common/thread_pool.h"
#include "runner/constants.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol::internal {

// The time of construction stands in for the last success, so a runner that never connects is
// measured from here.
Connection::Connection(StubFactory factory, std::shared_ptr<Clock> clock,
                       int max_conn_error_interval_sec, std::function<void()> on_shutdown)
    : factory_(std::move(factory)),
      clock_(std::move(clock)),
      max_conn_error_interval_sec_(max_conn_error_interval_sec),
      on_shutdown_(std::move(on_shutdown)),
      logger_(tessaro_protocol::logging::GetLogger()),
      last_success_time_(clock_->WallSeconds()) {}

std::shared_ptr<tessaro_protocol::ApiStub> Connection::stub() const {
  MutexLock lock(&stub_mu_);
  return stub_;
}

std::shared_ptr<grpc::Channel> Connection::channel() const {
  MutexLock lock(&stub_mu_);
  return channel_;
}

void Connection::Refresh(const std::shared_ptr<tessaro_protocol::ApiStub>& current_active_stub) {
  if (current_active_stub && current_active_stub != stub()) return;
  MutexLock update_lock(&update_mu_);
  // Checked again because another thread may have replaced the stub while this one waited for
  // update_mu_; the caller's stub is then outdated and a second creation is needless. A null
  // argument skips both checks and forces a new channel.
  if (current_active_stub && current_active_stub != stub()) return;

  const int timeout = LoadedStreamTimings().grpc_stream_read_message_timeout;
  bool timed_out = false;
  std::exception_ptr failure;
  {
    // Running the factory on its own thread is what makes the timed wait possible.
    ThreadPool creator(1, "stub-update");
    auto created = creator.Submit(factory_);
    if (created.WaitFor(*clock_, Seconds(timeout))) {
      try {
        tessaro_protocol::StubAndChannel result = created.Get();
        {
          // Both are replaced under one lock, so they change together. On a failure or timeout the
          // previous pair stays in place.
          MutexLock lock(&stub_mu_);
          stub_ = std::move(result.stub);
          channel_ = std::move(result.channel);
        }
        logger_.info("Successfully created new gRPC channel.");
      } catch (abi::__forced_unwind&) {
        throw;  // a cancelled thread must unwind
      } catch (...) {
        failure = std::current_exception();
      }
    } else {
      timed_out = true;
    }
    // Leaving the scope waits for a creation that is still running; its
    // late result is discarded.
  }
  if (timed_out) {
    logger_.warning("Timed out creating new gRPC channel after " + std::to_string(timeout) +
                    " seconds.");
    return;
  }
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const ExecutorShutdownError& e) {
    logger_.error(std::string("Failed to create new gRPC channel due to interpreter shutdown: ") +
                  e.what());
    if (on_shutdown_) on_shutdown_();
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread must unwind
  } catch (...) {
    logger_.error("Failed to create new gRPC channel: " + ExceptionText(failure));
  }
}

void Connection::RecordSuccess() {
  MutexLock lock(&error_mu_);
  error_count_ = 0;
  last_success_time_ = clock_->WallSeconds();
}

std::pair<int, double> Connection::RecordError() {
  MutexLock lock(&error_mu_);
  ++error_count_;
  return {error_count_, clock_->WallSeconds() - last_success_time_};
}

void Connection::RecordErrorOrExit() {
  auto [count, since_success] = RecordError();
  // Both limits must be exceeded. With an interval of 60 seconds, a burst of errors 10 seconds
  // after a success does not exit, nor does a count of exactly kMaxConnErrors after ten minutes.
  if (count > kMaxConnErrors && since_success > max_conn_error_interval_sec_) {
    logger_.fatal("Exceeded max consecutive errors in the last %d seconds. Exiting.",
                  max_conn_error_interval_sec_);
    // _exit() runs no destructors or exit handlers and flushes no stdio buffers, so the message is
    // flushed by hand.
    std::fflush(stderr);
    _exit(1);
  }
}

int Connection::error_count() const {
  MutexLock lock(&error_mu_);
  return error_count_;
}

double Connection::last_success_time() const {
  MutexLock lock(&error_mu_);
  return last_success_time_;
}

}  // namespace tessaro_protocol::internal

// The result of work handed to a ThreadPool: pending, running, finished
// (with a value or an error) or cancelled before it started.
//
// Thread-safety: a Future may be copied and used from any number of threads.
#ifndef TESSARO_PROTOCOL_INTERNAL_COMMON_FUTURE_H_
#define TESSARO_PROTOCOL_INTERNAL_COMMON_FUTURE_H_

#include <condition_variable>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

#include "common/clock.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {

// Raised by Future::Get() for work that was cancelled before it ran.
class CancelledError : public Error {
 public:
  CancelledError() : Error("the work was cancelled before it started") {}
  const char* kind() const noexcept override { return "CancelledError"; }
};

// Stands in for "no value" in Future<Unit>.
struct Unit {};

template <typename T>
class Future {
 public:
  enum class State { kPending, kRunning, kFinished, kCancelled };

  Future() : state_(std::make_shared<Shared>()) {}

  // Withdraws work that has not started. Returns true if it is (now)
  // cancelled.
  bool Cancel() {
    MutexLock lock(&state_->mu);
    if (state_->state == State::kPending) {
      state_->state = State::kCancelled;
      state_->cv.notify_all();
    }
    return state_->state == State::kCancelled;
  }
  bool done() const {
    MutexLock lock(&state_->mu);
    return state_->state == State::kFinished || state_->state == State::kCancelled;
  }
  bool cancelled() const {
    MutexLock lock(&state_->mu);
    return state_->state == State::kCancelled;
  }
  bool running() const {
    MutexLock lock(&state_->mu);
    return state_->state == State::kRunning;
  }

  // Waits until done or until `timeout` has passed on `clock`. Returns done().
  bool WaitFor(Clock& clock, Duration timeout) const {
    MutexLock lock(&state_->mu);
    return clock.WaitFor(lock.native(), state_->cv, timeout,
                         [this]() TESSARO_REQUIRES(state_->mu) { return IsDoneLocked(); });
  }
  void Wait() const {
    MutexLock lock(&state_->mu);
    state_->cv.wait(lock.native(),
                    [this]() TESSARO_REQUIRES(state_->mu) { return IsDoneLocked(); });
  }

  // Waits, then returns the value or rethrows the work's error
  // (CancelledError for cancelled work).
  T Get() const {
    Wait();
    MutexLock lock(&state_->mu);
    if (state_->state == State::kCancelled) throw CancelledError();
    if (state_->error) std::rethrow_exception(state_->error);
    return *state_->value;
  }

  // The error of finished work, if any.
  std::exception_ptr error() const {
    MutexLock lock(&state_->mu);
    return state_->error;
  }

  // Producer side. Returns false if the work was cancelled and must not run.
  bool MarkRunning() {
    MutexLock lock(&state_->mu);
    if (state_->state != State::kPending) return false;
    state_->state = State::kRunning;
    return true;
  }
  void SetValue(T value) {
    MutexLock lock(&state_->mu);
    state_->value.emplace(std::move(value));
    state_->state = State::kFinished;
    state_->cv.notify_all();
  }
  void SetError(std::exception_ptr error) {
    MutexLock lock(&state_->mu);
    state_->error = std::move(error);
    state_->state = State::kFinished;
    state_->cv.notify_all();
  }

 private:
  struct Shared {
    mutable Mutex mu;
    std::condition_variable cv;
    State state TESSARO_GUARDED_BY(mu) = State::kPending;
    std::optional<T> value TESSARO_GUARDED_BY(mu);
    std::exception_ptr error TESSARO_GUARDED_BY(mu);
  };
  bool IsDoneLocked() const TESSARO_REQUIRES(state_->mu) {
    return state_->state == State::kFinished || state_->state == State::kCancelled;
  }
  std::shared_ptr<Shared> state_;
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_COMMON_FUTURE_H_

// Two interchangeable wrappers around a lazy stream: pull the next element,
// stop, and stop automatically at the end of the scope.
//
// UnbufferedStream runs the wrapped generator on the caller's thread, as if
// it were used directly. BufferedStream reads ahead on a thread of a shared
// pool into a bounded buffer, and enforces two limits on the consumer's
// side: a wait per element (SINGLE_BUFFER_WAIT_SECONDS, then
// RequestStreamEmpty) and a total duration (kTotalBufferExecutionSeconds,
// then RequestStreamTimeout). Read-ahead only helps bidirectional streams,
// a client that sends quickly then slowly defeats it, and its timed read can
// cut a model short, which is why the runner's loop uses UnbufferedStream.
//
// Thread-safety: one consumer thread at a time may call next() and stop().
// A BufferedStream's source is only ever pulled by its read-ahead task.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_BUFFERED_STREAM_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_BUFFERED_STREAM_H_

#include <cxxabi.h>
#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/future.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "common/thread_pool.h"
#include "runner/constants.h"
#include "runner/settings.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/generator.h"
#include "tessaro_protocol/common/logging.h"

namespace tessaro_protocol {

template <typename T>
class UnbufferedStream {
 public:
  explicit UnbufferedStream(Generator<T> stream)
      : stream_(std::move(stream)), log_errors_(GetEnv("LOG_LEVEL").value_or("INFO") == "DEBUG") {}
  ~UnbufferedStream() { stop(); }
  UnbufferedStream(const UnbufferedStream&) = delete;
  UnbufferedStream& operator=(const UnbufferedStream&) = delete;

  // The next element, nullopt at the end. Errors of the source pass through
  // unchanged (logged with their trace first when LOG_LEVEL is DEBUG).
  std::optional<T> next() {
    try {
      return stream_.next();
    } catch (...) {
      if (log_errors_)
        tessaro_protocol::logging::GetLogger().exception("Error reading from stream");
      throw;
    }
  }

  // Does nothing: there is no read-ahead to stop.
  void stop() {}

 private:
  Generator<T> stream_;
  const bool log_errors_;
};

// The pool shared by every BufferedStream's read-ahead task:
// kBufferedStreamThreadPoolSize threads named "BufferedStream…".
class BufferedStreamPool {
 public:
  // The shared pool, created (again) if there is none or it was shut down.
  static std::shared_ptr<ThreadPool> Executor();
  // Shuts the shared pool down, waiting for running read-ahead tasks.
  static void ShutdownExecutor();
};

template <typename T>
class BufferedStream {
 public:
  // Starts the read-ahead task at once. `clock` defaults to the system clock.
  explicit BufferedStream(Generator<T> stream, int buffer_size = 2,
                          std::shared_ptr<Clock> clock = nullptr)
      : state_(std::make_shared<State>(std::move(stream), buffer_size < 1 ? 1 : buffer_size)),
        clock_(clock ? std::move(clock) : DefaultClock()),
        start_time_(clock_->WallSeconds()) {
    future_ = BufferedStreamPool::Executor()->Submit([state = state_] { Run(*state); });
  }
  ~BufferedStream() { stop(); }
  BufferedStream(const BufferedStream&) = delete;
  BufferedStream& operator=(const BufferedStream&) = delete;

  // The next element, nullopt at the end. Throws RequestStreamEmpty when no
  // element arrives within one wait, RequestStreamTimeout when that happens
  // after the stream has existed for kTotalBufferExecutionSeconds (both
  // leave the stream usable), and RequestStreamUserTooSlow when the source
  // raised it.
  std::optional<T> next() {
    State& s = *state_;
    MutexLock lock(&s.mu);
    if (s.ended) return std::nullopt;
    const int wait = LoadedStreamTimings().single_buffer_wait_seconds;
    if (!clock_->WaitFor(lock.native(), s.not_empty, Seconds(wait),
                         [&]() TESSARO_REQUIRES(s.mu) { return !s.buffer.empty(); })) {
      const double elapsed = clock_->WallSeconds() - start_time_;
      if (elapsed >= kTotalBufferExecutionSeconds) {
        throw RequestStreamTimeout(fmt::format(
            "Timeout waiting for runner item after {} seconds. Took {} seconds which is too long "
            "to complete the overall request of streamed requests from the user.",
            kTotalBufferExecutionSeconds, FloatText(elapsed)));
      }
      throw RequestStreamEmpty(fmt::format(
          "Timeout waiting for runner item after {} seconds. This could indicate the user is "
          "sending a request stream too slowly between chunks.",
          wait));
    }
    Element element = std::move(s.buffer.front());
    s.buffer.pop_front();
    s.not_full.notify_one();
    if (std::holds_alternative<EndOfQueue>(element)) {
      s.ended = true;
      return std::nullopt;
    }
    if (auto* too_slow = std::get_if<RequestStreamUserTooSlow>(&element)) throw *too_slow;
    return std::move(std::get<T>(element));
  }

  // Stop the stream and cancel the future: a read-ahead task that has not
  // started never will, and one that is waiting for room in the buffer
  // gives up, so its pool thread is released even if nobody pulls again. A
  // task blocked inside the source's own next() ends when that returns.
  void stop() {
    if (!future_.done()) future_.Cancel();
    MutexLock lock(&state_->mu);
    state_->stopped = true;
    state_->not_full.notify_all();
  }

 private:
  using Element = std::variant<T, RequestStreamUserTooSlow, EndOfQueue>;

  struct State {
    State(Generator<T> source, int capacity) : source(std::move(source)), capacity(capacity) {}
    Generator<T> source;  // pulled only by Run
    const size_t capacity;
    Mutex mu;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<Element> buffer TESSARO_GUARDED_BY(mu);
    bool stopped TESSARO_GUARDED_BY(mu) = false;
    bool ended TESSARO_GUARDED_BY(mu) = false;  // the consumer saw the end
  };

  // Waits for room; false once the consumer has stopped.
  static bool Put(State& s, Element element) TESSARO_EXCLUDES(s.mu) {
    MutexLock lock(&s.mu);
    s.not_full.wait(lock.native(), [&]() TESSARO_REQUIRES(s.mu) {
      return s.stopped || s.buffer.size() < s.capacity;
    });
    if (s.stopped) return false;
    s.buffer.push_back(std::move(element));
    s.not_empty.notify_one();
    return true;
  }

  // The read-ahead task, on a pool thread.
  static void Run(State& s) {
    auto& logger = tessaro_protocol::logging::GetLogger();
    try {
      while (std::optional<T> value = s.source.next()) {
        if (!Put(s, std::move(*value))) return;
      }
    } catch (const GrpcError& e) {
      switch (e.code()) {
        case grpc::StatusCode::DEADLINE_EXCEEDED:
          logger.debug(
              "RPC DEADLINE_EXCEEDED. Likely due to current request taking too long "
              "overall.");
          break;
        case grpc::StatusCode::CANCELLED:
          logger.debug(
              "RPC CANCELLED. Likely due to client-side RPC cancellation when early "
              "stopping.");
          break;
        case grpc::StatusCode::UNAVAILABLE:
          logger.debug("RPC UNAVAILABLE. Likely due to the API being down.");
          break;
        default:
          logger.exception(e.what());
      }
    } catch (const RequestStreamUserTooSlow& e) {
      if (!Put(s, e)) return;
    } catch (abi::__forced_unwind&) {
      throw;  // a cancelled thread must unwind
    } catch (...) {
      logger.exception("Error fetching from stream");
    }
    Put(s, kEndOfQueue);
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<Clock> clock_;
  const double start_time_;
  Future<Unit> future_;
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_BUFFERED_STREAM_H_

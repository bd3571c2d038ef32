// A fixed-size pool of named worker threads with cancellable futures.
//
// Threads are started on demand, up to max_workers, and are named
// "<prefix>_<n>" (the operating system keeps the first 15 characters).
// Submitting to a pool that has been shut down throws ExecutorShutdownError
// "cannot schedule new futures after shutdown".
//
// Shutdown(wait=true) lets queued work finish and joins every thread.
// Shutdown(wait=false) returns at once: queued work still runs (unless
// cancel_futures), and the threads end on their own in the background. This
// is what allows a worker blocked on a read that will never finish to be
// abandoned; its pool must then not be waited for again.
//
// Thread-safety: every method may be called from any thread, including a
// pool thread (Shutdown(wait=true) from a pool thread does not wait for that
// thread itself).
#ifndef TESSARO_PROTOCOL_INTERNAL_COMMON_THREAD_POOL_H_
#define TESSARO_PROTOCOL_INTERNAL_COMMON_THREAD_POOL_H_

#include <cxxabi.h>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "common/future.h"

namespace tessaro_protocol {

class ThreadPool {
 public:
  ThreadPool(int max_workers, std::string thread_name_prefix);
  ~ThreadPool();  // Shutdown(wait=true) unless already shut down.

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `fn`. Its result (or error) lands in the returned future.
  template <typename F>
  auto Submit(F fn) {
    using R = std::invoke_result_t<F>;
    using V = std::conditional_t<std::is_void_v<R>, Unit, R>;
    Future<V> future;
    Enqueue(
        [future, fn = std::move(fn)]() mutable {
          if (!future.MarkRunning()) return;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              future.SetValue(Unit{});
            } else {
              future.SetValue(fn());
            }
          } catch (abi::__forced_unwind&) {
            throw;  // a cancelled thread must unwind
          } catch (...) {
            future.SetError(std::current_exception());
          }
        },
        [future]() mutable { future.Cancel(); });
    return future;
  }

  void Shutdown(bool wait = true, bool cancel_futures = false);
  bool is_shutdown() const;
  int max_workers() const;

 private:
  void Enqueue(std::function<void()> run, std::function<void()> cancel);

  struct State;
  std::shared_ptr<State> state_;
};

// The name given to the calling thread by its pool ("" for other threads).
const std::string& CurrentThreadName();
// Names the calling thread (for threads the library starts itself).
void SetCurrentThreadName(const std::string& name);

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_COMMON_THREAD_POOL_H_

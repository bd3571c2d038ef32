// Small synchronisation helpers for tests that hand work to other threads.
#ifndef TESSARO_TESTS_SUPPORT_SYNC_H_
#define TESSARO_TESTS_SUPPORT_SYNC_H_

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace tessaro_protocol::testing {

// A one-way gate: Wait() blocks until Open(). Open() may be called twice.
//
// Threads: any thread may open or wait; `mu_` guards `open_`.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A list of values in the order they were added.
//
// Threads: any thread may add or read; `mu_` guards `values_`.
template <typename T>
class Recorder {
 public:
  void Add(T value) {
    std::lock_guard lock(mu_);
    values_.push_back(std::move(value));
  }
  std::vector<T> values() const {
    std::lock_guard lock(mu_);
    return values_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return values_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<T> values_;
};

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_SUPPORT_SYNC_H_

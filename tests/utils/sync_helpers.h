// Small synchronisation helpers for the utilities' tests.
#ifndef TESSARO_TESTS_UTILS_SYNC_HELPERS_H_
#define TESSARO_TESTS_UTILS_SYNC_HELPERS_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaro_protocol::testing {

// A one-way gate: Wait() blocks until Open(). Open() may be called twice.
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

// A thread-safe list of values in the order they were added.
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

// Polls `condition` until it holds (true) or `timeout` of real time passes.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_UTILS_SYNC_HELPERS_H_

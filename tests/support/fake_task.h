// A registered task that records how it was asked to stop.
#ifndef TESSARO_TESTS_SUPPORT_FAKE_TASK_H_
#define TESSARO_TESTS_SUPPORT_FAKE_TASK_H_

#include <mutex>
#include <string>
#include <vector>

#include "tessaro_protocol/runner/task_handle.h"

namespace tessaro::testing {

// Thread-safety: stop() may be called from any thread.
class FakeTask : public tessaro_protocol::TaskHandle {
 public:
  explicit FakeTask(std::string item_id, bool done = false)
      : item_id_(std::move(item_id)), done_(done) {}
  const std::string& item_id() const override { return item_id_; }
  bool is_done() const override { return done_; }
  void stop(bool wait) override {
    std::lock_guard lock(mu_);
    stops_.push_back(wait);
  }
  // The `wait` argument of every stop() call, in order.
  std::vector<bool> stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }

 private:
  const std::string item_id_;
  const bool done_;
  mutable std::mutex mu_;
  std::vector<bool> stops_;  // guarded by mu_
};

}  // namespace tessaro::testing

#endif  // TESSARO_TESTS_SUPPORT_FAKE_TASK_H_

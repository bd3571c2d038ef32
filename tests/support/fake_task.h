// A registered task that records how it was started, refreshed and asked to
// stop.
#ifndef TESSARO_TESTS_SUPPORT_FAKE_TASK_H_
#define TESSARO_TESTS_SUPPORT_FAKE_TASK_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessaro_protocol/runner/task_handle.h"

namespace tessaro_protocol::testing {

// Thread-safety: every method may be called from any thread. `mu_` guards
// the recorded calls; the flags are atomic; the hooks are set before use.
class FakeTask : public tessaro_protocol::TaskHandle {
 public:
  explicit FakeTask(std::string item_id, bool done = false)
      : item_id_(std::move(item_id)), done_(done) {}
  ~FakeTask() override {
    if (on_destroy) on_destroy();
  }

  // Runs in start() before it returns; may throw.
  std::function<void()> on_start;
  // Runs in the destructor.
  std::function<void()> on_destroy;

  tessaro_grpc::RunnerItemOutput start() override {
    if (on_start) on_start();
    tessaro_grpc::RunnerItemOutput output;
    output.mutable_multi_output_response()->mutable_status()->set_code(tessaro_grpc::SUCCESS);
    output.mutable_multi_output_response()->mutable_status()->set_description("started " +
                                                                              item_id_);
    return output;
  }
  void refresh(const std::string& item_id, const tessaro_grpc::AutoAnnotationRequest&) override {
    std::lock_guard lock(mu_);
    refreshes_.push_back(item_id);
  }
  const std::string& item_id() const override { return item_id_; }
  bool is_done() const override { return done_; }
  void set_done(bool done) { done_ = done; }
  // Makes stop() throw after recording the call.
  std::atomic<bool> stop_throws{false};

  void stop(bool wait) override {
    {
      std::lock_guard lock(mu_);
      stops_.push_back(wait);
    }
    if (stop_throws) throw std::runtime_error("cannot stop " + item_id_);
  }
  // The `wait` argument of every stop() call, in order.
  std::vector<bool> stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }
  // The item id of every refresh() call, in order.
  std::vector<std::string> refreshes() const {
    std::lock_guard lock(mu_);
    return refreshes_;
  }

 private:
  const std::string item_id_;
  std::atomic<bool> done_;
  mutable std::mutex mu_;
  std::vector<bool> stops_;             // guarded by mu_
  std::vector<std::string> refreshes_;  // guarded by mu_
};

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_SUPPORT_FAKE_TASK_H_

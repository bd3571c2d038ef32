// What the tests of auto-annotation tasks share: a model that finds a cat
// in every JPEG frame, the request of a task, and counts of what a task may
// leave behind (descriptors, child processes).
#ifndef TESSARO_TESTS_SUPPORT_TASK_RUNNERS_H_
#define TESSARO_TESTS_SUPPORT_TASK_RUNNERS_H_

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auto_annotation/frame_annotations.h"
#include "support/echo_runner.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/runner/base_runner.h"

namespace tessaro_protocol::testing {

inline constexpr char kTaskSecret[] = "secret-authorization-value-42";

// The open descriptors other than sockets, each as "fd -> target". (gRPC
// opens and closes its connections on its own schedule; what a task owns
// itself are pipes and process handles.)
inline std::vector<std::string> OpenFds() {
  namespace fs = std::filesystem;
  std::vector<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    // Empty: closed meanwhile (by gRPC).
    if (target.empty() || target.starts_with("socket:") ||
        target.find("/fd") != std::string::npos) {
      continue;
    }
    fds.push_back(e.path().filename().string() + " -> " + target);
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The process ids of this process's children, running or not yet reaped.
inline std::vector<int> ChildPids() {
  namespace fs = std::filesystem;
  std::vector<int> pids;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "children");
    int pid;
    while (in >> pid) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// A model that finds one "cat" per frame, in a box that sticks out of the
// frame; or fails every frame; optionally taking `delay` per frame. Items
// that are not one JPEG get their text inputs echoed.
//
// Threads: predictions come from task threads and workers; calls() may be
// read from any thread. The settings are written before any prediction and
// then only read; `calls_` is atomic.
class CatRunner : public tessaro_protocol::BaseRunner {
 public:
  explicit CatRunner(bool fail = false,
                     std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : CatRunner(TestRunnerOptions(), {}, fail, delay) {}
  CatRunner(RunnerOptions options, RunnerTestHooks hooks, bool fail = false,
            std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : BaseRunner(internal::WithRunnerTestHooks(std::move(options), std::move(hooks))),
        fail_(fail),
        delay_(delay) {}

  RunnerItemOutput get_runner_item_output_for_status(const tessaro_grpc::Status& status) override {
    RunnerItemOutput out;
    *out.mutable_multi_output_response()->mutable_status() = status;
    return out;
  }
  // Set before any prediction. `on_predict` runs first in every prediction,
  // with the index of the call: on the task thread, between the reading of
  // one packet and the next. A non-empty `throw_message` makes predictions
  // throw RuntimeError with it; `concept_id` names what is found.
  std::function<void(int call)> on_predict;
  std::string throw_message;
  std::string concept_id = "cat";

  RunnerItemOutput runner_item_predict(const RunnerItem& request) override {
    const int call = calls_++;
    if (on_predict) on_predict(call);
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    if (!throw_message.empty()) throw tessaro_protocol::RuntimeError(throw_message);
    RunnerItemOutput out;
    auto* response = out.mutable_multi_output_response();
    if (fail_) {
      response->mutable_status()->set_code(tessaro_grpc::FAILURE);
      response->mutable_status()->set_description("model broke");
      return out;
    }
    response->mutable_status()->set_code(tessaro_grpc::SUCCESS);
    const auto& inputs = request.post_model_outputs_request().inputs();
    if (inputs.size() == 1 && inputs[0].data().has_text()) {
      *response->add_outputs()->mutable_data() = inputs[0].data();
      return out;
    }
    if (inputs.size() != 1 || inputs[0].data().image().base64().substr(0, 2) != "\xff\xd8") {
      response->mutable_status()->set_code(tessaro_grpc::FAILURE);  // not one JPEG
      return out;
    }
    tessaro_grpc::Region* region = response->add_outputs()->mutable_data()->add_regions();
    tessaro_grpc::BoundingBox* box = region->mutable_region_info()->mutable_bounding_box();
    box->set_top_row(-0.25);
    box->set_left_col(0.25);
    box->set_bottom_row(0.5);
    box->set_right_col(1.5);
    tessaro_grpc::Concept* concept_ = region->mutable_data()->add_concepts();
    concept_->set_id(concept_id);
    concept_->set_value(0.9f);
    return out;
  }
  tessaro_protocol::Generator<RunnerItemOutput> runner_item_generate(
      const RunnerItem& request) override {
    co_yield runner_item_predict(request);
  }
  tessaro_protocol::Generator<RunnerItemOutput> runner_item_stream(
      tessaro_protocol::Generator<RunnerItem> requests) override {
    while (auto item = requests.next()) co_yield runner_item_predict(*item);
  }
  int calls() const { return calls_.load(); }

 private:
  const bool fail_;
  const std::chrono::milliseconds delay_;
  std::atomic<int> calls_{0};
};

// The request of task "abc": annotate `video` with bounding boxes of "cat"
// (threshold 0.5 to 1), input "input-1", model version "mv-1".
inline tessaro_grpc::AutoAnnotationRequest TaskRequest(const std::string& video,
                                                       uint32_t sample_ms = 0) {
  tessaro_grpc::AutoAnnotationRequest request;
  tessaro_grpc::Task* task = request.mutable_task();
  task->set_id("abc");
  task->set_user_id("user-1");
  task->set_app_id("app-1");
  task->set_sample_ms(sample_ms);
  tessaro_grpc::TaskConcept* tc = task->add_concepts();
  tc->mutable_concept()->set_id("cat");
  tc->mutable_concept()->set_value(1.0f);
  auto* config = tc->mutable_auto_annotation_config();
  config->set_annotation_data_types(tessaro_grpc::BOUNDING_BOX);
  config->mutable_threshold_range()->set_lower(0.5f);
  config->mutable_threshold_range()->set_upper(1.0f);
  config->mutable_threshold_range()->set_is_lower_inclusive(true);
  config->mutable_threshold_range()->set_is_upper_inclusive(true);
  config->set_status_code(tessaro_grpc::ANNOTATION_SUCCESS);
  task->mutable_input_source()->set_type(tessaro_grpc::TaskInputSource::INPUT);
  task->mutable_input_source()->set_id("input-1");
  task->mutable_worker()->add_workers()->mutable_model()->mutable_model_version()->set_id("mv-1");
  request.mutable_post_model_outputs_request()
      ->add_inputs()
      ->mutable_data()
      ->mutable_video()
      ->set_url(video);
  request.set_authorization_value(kTaskSecret);
  return request;
}

// The notices among `annotations`, in order.
inline std::vector<std::string> Notices(const std::vector<tessaro_grpc::Annotation>& annotations) {
  std::vector<std::string> notices;
  for (const tessaro_grpc::Annotation& a : annotations) {
    if (std::optional<std::string> notice = tessaro_protocol::NoticeOf(a)) {
      notices.push_back(*notice);
    }
  }
  return notices;
}

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_SUPPORT_TASK_RUNNERS_H_

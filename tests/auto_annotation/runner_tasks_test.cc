// Auto-annotation tasks run by a whole runner: work items from the fake API,
// cancellations on the control connection, real ffmpeg and ffprobe, and the
// annotations and metrics the fake API receives.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/settings.h"
#include "support/fake_api.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/runner_api.h"
#include "support/scoped_env.h"
#include "support/task_runners.h"
#include "support/test_videos.h"
#include "support/wait.h"
#include "support/work_items.h"
#include "tessaro_protocol/auto_annotation/task_factory.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/runner/cancellation.h"

namespace tessaro_protocol::internal {
namespace {

using std::chrono::milliseconds;
using tessaro_grpc::PostRunnerItemOutputsRequest;
using tessaro_protocol::testing::CatRunner;
using tessaro_protocol::testing::ChildPids;
using tessaro_protocol::testing::FakeApi;
using tessaro_protocol::testing::FakeCall;
using tessaro_protocol::testing::FakeClock;
using tessaro_protocol::testing::FindMetadata;
using tessaro_protocol::testing::Item;
using tessaro_protocol::testing::kTaskSecret;
using tessaro_protocol::testing::LogCapture;
using tessaro_protocol::testing::MissingVideo;
using tessaro_protocol::testing::Notices;
using tessaro_protocol::testing::OpenFds;
using tessaro_protocol::testing::RunnerApi;
using tessaro_protocol::testing::TaskRequest;
using tessaro_protocol::testing::TestPatternVideo;
using tessaro_protocol::testing::WaitUntil;
using tessaro_protocol::testing::Work;
using ::testing::HasSubstr;

// TaskRequest takes just the video, so items made here differ in item id and video but all belong
// to task "abc". That is how a test sends a second item for a task that already exists.
RunnerItem TaskItem(const std::string& item_id, const std::string& video) {
  RunnerItem item = Item(item_id, tessaro_grpc::UNARY_UNARY, 0);
  *item.mutable_auto_annotation_request() = TaskRequest(video);
  return item;
}

// Two status levels matter here: the outer SUCCESS describes the response as a whole, while
// RUNNER_ITEM_CANCELLED inside the item's processing info is what marks that one item as
// cancelled.
tessaro_grpc::MultiRunnerItemResponse Cancellation(const std::string& item_id) {
  tessaro_grpc::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(tessaro_grpc::SUCCESS);
  auto* item = response.add_runner_items();
  item->set_id(item_id);
  item->mutable_processing_info()->mutable_status()->set_code(tessaro_grpc::RUNNER_ITEM_CANCELLED);
  return response;
}

// Reads the first runner item output, so the request must hold at least one. Refusals and failures
// are checked through posted.status() instead, not through this text.
std::string StatusText(const PostRunnerItemOutputsRequest& posted) {
  return posted.runner_item_outputs(0).multi_output_response().status().description();
}

// Runs a whole CatRunner against the fake API. start() blocks until the runner stops, so it gets a
// thread of its own, and the test body plays the API side and looks into the runner's task
// registry under its lock.
class RunnerTasksTest : public ::testing::Test {
 protected:
  // Made before any test counts descriptors or children.
  static void SetUpTestSuite() {
    TestPatternVideo(1);
    TestPatternVideo(10);
  }

  RunnerTasksTest() {
    // Keeps a batch size set in the surrounding environment from reaching the runners made here.
    env_.Unset("TESSARO_MAX_BATCH_SIZE");
    ResetAbortStateForTesting();
  }
  // The runner has to stop first: destroying loop_ while it is still joinable would terminate the
  // process. Only after that are the control channel setting and the abort state put back for the
  // next test.
  ~RunnerTasksTest() override {
    StopRunner();
    MutableRunnerSettingsForTesting().control_channel_enable = false;
    tessaro_protocol::testing::DrainAborts();
    ResetAbortStateForTesting();
  }

  // Starts a runner of two workers whose model takes `delay` per frame and
  // runs `on_predict` first in every prediction.
  void StartRunner(milliseconds delay = milliseconds(0), bool control = false,
                   std::function<void(int call)> on_predict = {}) {
    // The setting lives outside the runner, so it is written before the runner is made, and the
    // destructor turns it off again.
    MutableRunnerSettingsForTesting().control_channel_enable = control;
    RunnerOptions options = tessaro_protocol::testing::TestRunnerOptions();
    options.base_url = api_.api().address();
    // Two polls give one primary and one secondary worker, which the test of refused task items
    // relies on.
    options.num_parallel_polls = 2;
    options.auto_annotation_task_factory = AutoAnnotationTaskFactory();
    // A bad setting throws here, on the caller's thread and before loop_ is started. The test of
    // bad settings catches it; an exception leaving the thread below would end the process.
    runner_ = std::make_unique<CatRunner>(std::move(options), RunnerTestHooks{.clock = clock_},
                                          /*fail=*/false, delay);
    // Set before the thread starts, so no prediction can run while the hook is being assigned.
    runner_->on_predict = std::move(on_predict);
    start_returned_ = false;
    loop_ = std::thread([this] {
      runner_->start();
      start_returned_ = true;
    });
  }
  void StopRunner(bool force = false) {
    // Covers a runner that was never started and one already stopped. The destructor can therefore
    // call this after a test has stopped its runner, even when runner_ has been reset to null.
    if (!loop_.joinable()) return;
    if (force) {
      runner_->force_stop();
    } else {
      runner_->stop();
    }
    // Returns only once start() has returned, for a forced stop as well, so the checks after it
    // see a runner at rest.
    loop_.join();
  }
  // The registered task of task id "abc", or null.
  std::shared_ptr<TaskHandle> Task() {
    // The lock covers the lookup only. The returned pointer is a share of its own and keeps the
    // handle alive after the task leaves the registry, so tests drop it before they stop the
    // runner and look for leftovers.
    std::lock_guard lock(internal::RunnerState::Of(*runner_).task_registry()->lock);
    auto& tasks = internal::RunnerState::Of(*runner_).task_registry()->tasks;
    auto it = tasks.find("abc");
    return it == tasks.end() ? nullptr : it->second;
  }
  // True once every task taken out of the registry has finished.
  bool RetiredTasksDone() {
    // An empty retired list also gives true, so callers first wait for the log line that says the
    // task is being stopped.
    std::lock_guard lock(internal::RunnerState::Of(*runner_).task_registry()->lock);
    for (const auto& task : internal::RunnerState::Of(*runner_).task_registry()->retired) {
      if (!task->is_done()) return false;
    }
    return true;
  }

  // Declared first and so destroyed last, after the runner and the fake API are gone.
  tessaro_protocol::testing::ScopedEnv env_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(1.8e9, /*auto_advance=*/true);
  // Declared before runner_, so the API outlives the runner that talks to it.
  RunnerApi api_;
  std::unique_ptr<CatRunner> runner_;
  std::thread loop_;
  // Written by loop_ and read by the test's thread, hence atomic.
  std::atomic<bool> start_returned_{false};
};

// Follows task "abc" through a first run, a replacement by a later item and a refusal by the
// secondary worker, then checks that no child process or descriptor is left behind.
TEST_F(RunnerTasksTest, TaskItemsStartReplaceOrAreRefusedAndTheVideoIsAnnotated) {
  LogCapture logs;
  const std::vector<int> children = ChildPids();
  StartRunner();
  ASSERT_EQ(api_.Serve(Item("plain-1", tessaro_grpc::UNARY_UNARY, 1)).size(), 1u);
  // Taken after a plain item has gone through, so that descriptors opened for ordinary work are
  // part of the baseline and only those left by tasks would show up at the end.
  const std::vector<std::string> fds = OpenFds();
  std::vector<PostRunnerItemOutputsRequest> posted =
      api_.Serve(TaskItem("task-abc-1", TestPatternVideo(1)), RunnerApi::Kind::kPrimary);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].runner_item_id(), "task-abc-1");
  EXPECT_EQ(StatusText(posted[0]), "Auto-annotation task started.");
  std::shared_ptr<TaskHandle> first = Task();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return first->is_done(); }));

  // Everything arrived, at the runner's own API, with the task's credential.
  std::vector<tessaro_grpc::Annotation> annotations = api_.api().annotations();
  // Five frames, 200 apart from 0 to 800, plus the completion notice make six.
  ASSERT_EQ(annotations.size(), 6u);
  std::vector<uint64_t> times;
  for (int i = 0; i < 5; ++i) times.push_back(annotations[i].data().frames(0).frame_info().time());
  EXPECT_THAT(times, ::testing::ElementsAre(0, 200, 400, 600, 800));
  EXPECT_EQ(Notices(annotations), std::vector<std::string>{kTaskCompletedNotice});
  for (const auto& request : api_.api().annotation_requests()) {
    EXPECT_THAT(FindMetadata(request.metadata, "authorization").value_or(""),
                HasSubstr(kTaskSecret));
  }
  EXPECT_TRUE(api_.api().WaitForMetrics(1));

  // A later item for the finished task replaces it.
  posted = api_.Serve(TaskItem("task-abc-2", TestPatternVideo(1)), RunnerApi::Kind::kPrimary);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(StatusText(posted[0]), "Auto-annotation task started.");
  std::shared_ptr<TaskHandle> second = Task();
  ASSERT_NE(second, nullptr);
  // Comparing addresses is meaningful because first is still held; had it been released, the new
  // handle could have been given the same address.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->item_id(), "task-abc-2");
  first.reset();
  ASSERT_TRUE(WaitUntil([&] { return second->is_done(); }));
  // The fake API keeps what it received: six annotations from each of the two runs.
  EXPECT_EQ(api_.api().annotations().size(), 12u);

  // The other worker refuses task items.
  posted = api_.Serve(TaskItem("task-abc-3", TestPatternVideo(1)), RunnerApi::Kind::kSecondary);
  ASSERT_EQ(posted.size(), 1u);
  // The refusal arrives as the status of the posted request, and the registry still holds the
  // second task untouched.
  EXPECT_EQ(posted[0].status().code(), tessaro_grpc::RUNNER_PROCESSING_FAILED);
  EXPECT_THAT(posted[0].status().details(),
              HasSubstr("Auto-annotation tasks can only be handled by the primary runner thread."));
  EXPECT_EQ(Task(), second);

  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(kTaskSecret), std::string::npos) << record.message;
  }
  // Gives up the test's share, so the handle can be released before children and descriptors are
  // compared.
  second.reset();
  StopRunner();
  EXPECT_EQ(ChildPids(), children);
  EXPECT_EQ(OpenFds(), fds);
}

// A ten-second video has 50 frames at the spacing of 200 ms, and 100 ms per prediction stretches
// the task over several seconds. It is therefore still running when the cancellations arrive.
TEST_F(RunnerTasksTest, ACancellationOfItsItemStopsTheTaskAndOneOfAnotherItemIsIgnored) {
  LogCapture logs;
  const std::vector<int> children = ChildPids();
  StartRunner(milliseconds(100), /*control=*/true);
  std::shared_ptr<FakeCall> control = api_.Next(RunnerApi::Kind::kControl);
  ASSERT_NE(control, nullptr);
  std::vector<PostRunnerItemOutputsRequest> posted =
      api_.Serve(TaskItem("task-abc-1", TestPatternVideo(10)), RunnerApi::Kind::kPrimary);
  ASSERT_EQ(posted.size(), 1u);
  // Makes sure the task is well under way, with something uploaded, before it is refreshed and
  // cancelled.
  ASSERT_TRUE(api_.api().WaitForAnnotations(1));

  // A later item of the running task refreshes it: nothing is posted.
  EXPECT_TRUE(
      api_.Serve(TaskItem("task-abc-2", TestPatternVideo(10)), RunnerApi::Kind::kPrimary).empty());
  std::shared_ptr<TaskHandle> task = Task();
  ASSERT_NE(task, nullptr);
  // A refresh leaves the first item's id in place, so a cancellation has to name task-abc-1 to
  // match.
  EXPECT_EQ(task->item_id(), "task-abc-1");

  control->Send(Cancellation("task-abc-2"));
  ASSERT_TRUE(
      logs.WaitFor("Ignoring request to stop auto-annotation task with ID 'abc' because "
                   "cancellation item_id task-abc-2 does not match current task item_id "
                   "task-abc-1."));
  // Looked at only after the log line, when the mismatched cancellation has already been handled.
  EXPECT_FALSE(task->is_done());
  EXPECT_EQ(Task(), task);

  control->Send(Cancellation("task-abc-1"));
  ASSERT_TRUE(logs.WaitFor("Stopping auto-annotation task 'abc'"));
  // Checked without waiting: the task must be out of the registry by the time the line is logged,
  // even if it is still winding down.
  EXPECT_EQ(Task(), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return task->is_done(); }));
  EXPECT_TRUE(RetiredTasksDone());
  EXPECT_EQ(ChildPids(), children);  // ffmpeg is gone and reaped
  // Counted once the task is done and compared again after the runner has stopped, which shows
  // that nothing is uploaded late.
  const size_t uploaded = api_.api().annotations().size();
  EXPECT_LT(runner_->calls(), 50);
  // A cancelled task must not announce that it completed.
  for (const std::string& notice : Notices(api_.api().annotations())) {
    EXPECT_NE(notice, kTaskCompletedNotice);
  }
  task.reset();
  StopRunner();
  EXPECT_EQ(api_.api().annotations().size(), uploaded);
}

// The three cases go to the same runner one after the other, all for task "abc". Each must leave
// the registry empty, or the next item would meet a leftover task instead of starting afresh.
TEST_F(RunnerTasksTest, BadTaskItemsGetErrorOutputsAndTheRunnerGoesOn) {
  StartRunner();
  const std::vector<int> children = ChildPids();
  struct Case {
    const char* name;
    RunnerItem item;
    const char* error;
  };
  RunnerItem no_url = TaskItem("task-abc-1", TestPatternVideo(1));
  no_url.mutable_auto_annotation_request()
      ->mutable_post_model_outputs_request()
      ->mutable_inputs(0)
      ->mutable_data()
      ->clear_video();
  RunnerItem no_user = TaskItem("task-abc-2", TestPatternVideo(1));
  no_user.mutable_auto_annotation_request()->mutable_task()->clear_user_id();
  const Case cases[] = {
      {"no video url", no_url, "Input video URL is missing."},
      {"no user", no_user, "User ID is missing in auto-annotation request."},
      {"unreadable video", TaskItem("task-abc-3", MissingVideo()),
       "ffprobe failed with non-zero exit code: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PostRunnerItemOutputsRequest> posted =
        api_.Serve(c.item, RunnerApi::Kind::kPrimary);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].runner_item_id(), c.item.id());
    EXPECT_EQ(posted[0].status().code(), tessaro_grpc::RUNNER_PROCESSING_FAILED);
    EXPECT_THAT(posted[0].status().details(), HasSubstr(c.error));
    EXPECT_EQ(Task(), nullptr);
  }
  // After three failures the runner still processes an ordinary item and posts its output.
  std::vector<PostRunnerItemOutputsRequest> posted =
      api_.Serve(Item("plain-1", tessaro_grpc::UNARY_UNARY, 1));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].runner_item_outputs(0).multi_output_response().outputs(0).data().text().raw(),
            "input0");
  EXPECT_EQ(ChildPids(), children);
}

// Once start() has returned, no task runs: a stop waits for the task, a
// force stop ends it at once.
TEST_F(RunnerTasksTest, StoppingTheRunnerEndsItsTasks) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "force_stop" : "stop");
    const std::vector<int> children = ChildPids();
    // Both passes share one fake API, so the second has to wait for one annotation more than the
    // first pass left there.
    const size_t before = api_.api().annotations().size();
    StartRunner(milliseconds(100));
    ASSERT_EQ(
        api_.Serve(TaskItem("task-abc-1", TestPatternVideo(10)), RunnerApi::Kind::kPrimary).size(),
        1u);
    ASSERT_TRUE(api_.api().WaitForAnnotations(static_cast<int>(before) + 1));
    // Held weakly so that the test does not keep the task alive; expired() then shows that the
    // runner gave up its last reference.
    std::weak_ptr<TaskHandle> task = Task();
    StopRunner(force);
    EXPECT_TRUE(task.expired());
    EXPECT_TRUE(internal::RunnerState::Of(*runner_).task_registry()->tasks.empty());
    EXPECT_EQ(ChildPids(), children);
    // Fewer calls than the video's 50 frames: even a plain stop cuts the task short instead of
    // letting it play to the end.
    EXPECT_LT(runner_->calls(), 50);
    // Destroys this runner before the next pass makes its own; a plain reassignment would build
    // the new one while the old one still existed.
    runner_.reset();
  }
}

TEST_F(RunnerTasksTest, ABadTaskSettingFailsTheRunnerAsItIsMade) {
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"TESSARO_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", "many"},
      {"TESSARO_FFMPEG_INPUT_ARGS", "-re 'unclosed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scoped to one pass, so a bad value cannot affect the next case.
    tessaro_protocol::testing::ScopedEnv env;
    env.Set(c.name, c.value);
    try {
      StartRunner();
      ADD_FAILURE() << "the runner was made";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.message(), HasSubstr(c.name));
    }
    // Does nothing when construction failed as expected. If a runner was made after all, this
    // joins its thread, since assigning to a joinable loop_ in the next pass would end the
    // process.
    StopRunner();
  }
}

// The hook calls stop() from inside the task's own prediction. A stop that waited there for the
// task would wait for itself, so it has to return first and let the task end afterwards.
TEST_F(RunnerTasksTest, AStopFromATasksModelCodeReturnsAndEndsTheRunner) {
  std::atomic<bool> stop_returned{false};
  StartRunner(milliseconds(0), /*control=*/false, [&](int call) {
    // The hook runs in every prediction, but only one of them asks for the stop.
    if (call != 1) return;
    runner_->stop();
    stop_returned = true;
  });
  ASSERT_EQ(
      api_.Serve(TaskItem("task-abc-1", TestPatternVideo(10)), RunnerApi::Kind::kPrimary).size(),
      1u);
  ASSERT_TRUE(WaitUntil([&] { return stop_returned.load(); }));
  // The test has not called StopRunner yet, so start() can only have returned because of the stop
  // made in the model code.
  ASSERT_TRUE(WaitUntil([&] { return start_returned_.load(); }));
  EXPECT_TRUE(internal::RunnerState::Of(*runner_).task_registry()->tasks.empty());
  EXPECT_LT(runner_->calls(), 50);
}

// Releasing a finished task may wait long (here for an upload the API
// holds); the worker that routes the next task item must not.
TEST_F(RunnerTasksTest, AFinishedTasksCleanupDoesNotHoldUpTheNextTaskItem) {
  LogCapture logs;
  std::promise<void> release;
  // The hook keeps its own copy of the shared future, so it can still wait on it after the promise
  // has gone.
  std::shared_future<void> released = release.get_future().share();
  // The hook runs until the runner stops, after this body: it owns its state.
  auto uploads = std::make_shared<std::atomic<int>>(0);
  api_.api().set_annotations_hook(
      [uploads, released](const tessaro_grpc::PostAnnotationsRequest& request,
                          tessaro_grpc::MultiAnnotationResponse* response) {
        // The post-increment lets just the first upload see 0 and block; later ones pass straight
        // through.
        if ((*uploads)++ == 0) released.wait();
        response->mutable_status()->set_code(tessaro_grpc::SUCCESS);
        for (const auto& annotation : request.annotations()) {
          auto* echoed = response->add_annotations();
          *echoed = annotation;
          echoed->mutable_status()->set_code(tessaro_grpc::ANNOTATION_SUCCESS);
        }
        return grpc::Status::OK;
      });
  // Releases the held upload on every way out of the body, a failed ASSERT included. It runs
  // before the fixture's destructor, whose StopRunner could otherwise wait forever for that
  // upload.
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }
  } release_at_end{release};

  StartRunner(milliseconds(50), /*control=*/true);
  std::shared_ptr<FakeCall> control = api_.Next(RunnerApi::Kind::kControl);
  ASSERT_NE(control, nullptr);
  ASSERT_EQ(
      api_.Serve(TaskItem("task-abc-1", TestPatternVideo(10)), RunnerApi::Kind::kPrimary).size(),
      1u);
  ASSERT_TRUE(WaitUntil([&] { return uploads->load() == 1; }));  // held
  control->Send(Cancellation("task-abc-1"));
  ASSERT_TRUE(logs.WaitFor("Stopping auto-annotation task 'abc'"));
  // The task counts as done although its upload is still blocked; what remains is the slow release
  // this test is about.
  ASSERT_TRUE(WaitUntil([&] { return RetiredTasksDone(); }));

  // The call is driven by hand instead of through Serve, so that the worker's half-close can be
  // observed separately from the output it posts.
  std::shared_ptr<FakeCall> call = api_.Next(RunnerApi::Kind::kPrimary);
  ASSERT_NE(call, nullptr);
  call->Send(Work({TaskItem("task-abc-2", TestPatternVideo(1))}));
  std::optional<PostRunnerItemOutputsRequest> started = call->NextRequest();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(StatusText(*started), "Auto-annotation task started.");
  // The worker is done with the item at once, though the old task's upload
  // is still held.
  EXPECT_TRUE(call->WaitForHalfClose());
  call->Finish(grpc::Status::OK);
}

}  // namespace
}  // namespace tessaro_protocol::internal

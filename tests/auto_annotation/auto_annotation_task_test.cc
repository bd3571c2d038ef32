/*
 * Runs whole auto-annotation tasks on generated test videos with a stub model and a fake API, and
 * checks what they upload, log and leave behind. A task is constructed from an item id and a
 * request, started once, and then works on its own thread until it finishes, fails or is stopped.
 * Bad requests are rejected by the constructor and some problems by start(), while later failures
 * reach the API as a final notice. Most tests therefore start a task, poll is_done() and then look
 * at the annotations the fake recorded. Others interrupt the task and check that threads, child
 * processes and descriptors are gone.
 */
#include "auto_annotation/auto_annotation_task.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auto_annotation/frame_annotations.h"
#include "auto_annotation/subprocess.h"
#include "support/fake_api.h"
#include "support/log_capture.h"
#include "support/task_runners.h"
#include "support/test_videos.h"
#include "support/wait.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tessaro_grpc::Annotation;
using tessaro_grpc::AutoAnnotationRequest;
using tessaro_protocol::testing::CatRunner;
using tessaro_protocol::testing::FakeApi;
using tessaro_protocol::testing::kTaskSecret;
using tessaro_protocol::testing::LogCapture;
using tessaro_protocol::testing::MissingVideo;
using tessaro_protocol::testing::Notices;
using tessaro_protocol::testing::OpenFds;
using tessaro_protocol::testing::TaskRequest;
using tessaro_protocol::testing::TestPatternVideo;
using tessaro_protocol::testing::WaitUntil;

class AutoAnnotationTaskTest : public ::testing::Test {
 protected:
  // Made before any test counts descriptors or children.
  static void SetUpTestSuite() {
    TestPatternVideo(1);
    TestPatternVideo(10);
  }

  // With sample_ms left at 0 every frame of the test video is predicted, five for the one-second
  // video.
  AutoAnnotationRequest Request(const std::string& video, uint32_t sample_ms = 0) {
    return TaskRequest(video, sample_ms);
  }

  // The small default batch size makes uploads begin after a few frames, which the stop tests rely
  // on to catch a task in mid-run.
  AutoAnnotationTaskOptions Options(int batch_size = 2) {
    AutoAnnotationTaskOptions options;
    options.base_url = fake_.address();
    options.settings.annotations_upload_batch_size = batch_size;
    // -nostdin keeps ffmpeg from reading the test's own standard input, and the log level limits
    // its output to errors.
    options.settings.ffmpeg_global_args = {"-nostdin", "-loglevel", "error"};
    return options;
  }

  static bool WaitDone(const AutoAnnotationTask& task,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // Polls, because a task gives no signal when it ends. Callers assert the result, since reading
    // the uploads of an unfinished task would give partial data.
    return WaitUntil([&task] { return task.is_done(); }, timeout);
  }

  FakeApi fake_;
};

TEST_F(AutoAnnotationTaskTest, FixedSizeVideoEndToEnd) {
  LogCapture logs;
  CatRunner runner;
  // The task id is the part between "task-" and the next dash, here "abc"; the whole string
  // remains the item id.
  AutoAnnotationTask task("task-abc-7", Request(TestPatternVideo(1)), runner, Options());
  EXPECT_EQ(task.task_id(), "abc");
  EXPECT_EQ(task.item_id(), "task-abc-7");
  // Returns as soon as the task is running, so this response says nothing about how the task will
  // end.
  const RunnerItemOutput output = task.start();
  EXPECT_EQ(output.multi_output_response().status().code(), tessaro_grpc::SUCCESS);
  EXPECT_EQ(output.multi_output_response().status().description(), "Auto-annotation task started.");
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the message and throws the error again, so that EXPECT_THROW
          // can still check its type.
          task.start();
        } catch (const RuntimeError& e) {
          EXPECT_STREQ(e.what(), "Auto-annotation task was already started.");
          throw;
        }
      },
      RuntimeError);
  ASSERT_TRUE(WaitDone(task));
  EXPECT_FALSE(task.is_livestream());

  // Everything, the completion notice included, arrived before is_done().
  const std::vector<Annotation> annotations = fake_.annotations();
  // Five frames and the completion notice.
  ASSERT_EQ(annotations.size(), 6u);
  std::vector<uint64_t> times;
  for (int i = 0; i < 5; ++i) {
    const Annotation& a = annotations[i];
    EXPECT_FALSE(NoticeOf(a).has_value());
    EXPECT_EQ(a.input_id(), "input-1");
    EXPECT_EQ(a.task_id(), "abc");
    EXPECT_EQ(a.worker().model().model_version().id(), "mv-1");
    ASSERT_EQ(a.data().frames_size(), 1);
    times.push_back(a.data().frames(0).frame_info().time());
    const auto& region = a.data().frames(0).data().regions(0);
    // The top edge at 0 and the right edge at 1, in relative coordinates, are those of a box that
    // reaches the frame's borders.
    EXPECT_EQ(region.region_info().bounding_box().top_row(), 0.0f);
    EXPECT_EQ(region.region_info().bounding_box().right_col(), 1.0f);
    EXPECT_EQ(region.data().concepts(0).value(), 1.0f);  // the task concept's value
  }
  // Five frames 200 ms apart cover the second of video, and they arrive in frame order.
  EXPECT_THAT(times, ::testing::ElementsAre(0, 200, 400, 600, 800));
  EXPECT_EQ(NoticeOf(annotations[5]), kTaskCompletedNotice);
  EXPECT_EQ(annotations[5].data().frames_size(), 0);
  // Batches of at most two, in order.
  const auto requests = fake_.annotation_requests();
  // Six annotations would fit into three requests of two. Four requests of one or two each mean
  // that two of them carry a single annotation.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) EXPECT_LE(r.request.annotations_size(), 2);

  EXPECT_TRUE(logs.Contains("Fixed-size video detected (duration=1.00s)"));
  EXPECT_TRUE(logs.Contains("Auto-annotation task abc done."));
  // Goes through the captured lines one by one, so a new log statement that prints the request or
  // its credentials would fail here.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(kTaskSecret), std::string::npos) << record.message;
  }
  task.stop();  // a repeat after the end is harmless
  task.stop(/*wait=*/false);
}

TEST_F(AutoAnnotationTaskTest, SampleMsThinsFrames) {
  CatRunner runner;
  AutoAnnotationTask task("task-abc", Request(TestPatternVideo(1), /*sample_ms=*/400), runner,
                          Options());
  task.start();
  ASSERT_TRUE(WaitDone(task));
  // Without sampling there would be five calls. The test asks for fewer than five but at least
  // one, and leaves the exact number open.
  EXPECT_GT(runner.calls(), 0);
  EXPECT_LT(runner.calls(), 5);
  EXPECT_EQ(Notices(fake_.annotations()), std::vector<std::string>{kTaskCompletedNotice});
}

// Whatever goes wrong after the start ends the task with the "task-failed"
// notice carrying the error, and leaves nothing behind.
TEST_F(AutoAnnotationTaskTest, FailuresAfterTheStartEndWithTheFailedNotice) {
  // The expected notices are compared as a complete list in order, and the error text is the one
  // carried by the last annotation.
  struct Case {
    const char* name;
    std::function<void(CatRunner&)> setup;
    int video_seconds;
    std::vector<std::string> notices;
    std::string error;
    std::string log;
  };
  // Shared by the cases where the pipeline itself runs to the end but no prediction gets uploaded:
  // the task still counts as failed.
  const std::string no_success = "No predicted annotations were uploaded successfully.";
  const std::vector<Case> cases = {
      {"model fails every frame",
       [](CatRunner&) {},
       1,
       {kPredictFailureNotice, kTaskFailedNotice},
       no_success,
       "failed to predict frame: "},
      {"all output filtered away",
       [](CatRunner& r) { r.concept_id = "dog"; },
       1,
       {kEmptyFramesNotice, kTaskFailedNotice},
       no_success,
       "Auto-annotation task abc failed."},
      {"model throws",
       [](CatRunner& r) { r.throw_message = "model exploded"; },
       1,
       {kTaskFailedNotice},
       "model exploded",
       "Auto-annotation task abc failed."},
      {"ffmpeg dies mid-stream",
       [](CatRunner& r) {
         // Waits for the second prediction, when ffmpeg is certainly running, and uses the
         // ten-second video so that it still has frames to deliver when it is killed. SIGKILL is
         // signal 9, which the error reports as exit code -9.
         r.on_predict = [](int call) {
           if (call != 2) return;
           for (int pid : tessaro_protocol::testing::ChildPids()) ::kill(pid, SIGKILL);
         };
       },
       10,
       {kTaskFailedNotice},
       "ffmpeg failed with non-zero exit code: -9",
       "Auto-annotation task abc failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // A fake and a log capture of its own for each case keep notices and log lines of earlier
    // cases out of the checks. The base URL must then be pointed away from fake_.
    FakeApi fake;
    const std::vector<int> children = tessaro_protocol::testing::ChildPids();
    // The always failing model is chosen by constructor argument, so its case is recognised by
    // name and has an empty setup. Renaming the case means changing this line too.
    CatRunner runner(/*fail=*/std::string(c.name) == "model fails every frame");
    c.setup(runner);
    AutoAnnotationTaskOptions options = Options(/*batch_size=*/128);
    options.base_url = fake.address();
    {
      AutoAnnotationTask task("task-abc", Request(TestPatternVideo(c.video_seconds)), runner,
                              options);
      task.start();
      ASSERT_TRUE(WaitDone(task));
      // A finished task may stay registered for long: its ffmpeg must be
      // gone and reaped already.
      EXPECT_EQ(tessaro_protocol::testing::ChildPids(), children);
    }
    const std::vector<Annotation> annotations = fake.annotations();
    // All five frames fail in the first case, yet its list has just one predict-failure notice:
    // repeated failures are not announced again.
    EXPECT_EQ(Notices(annotations), c.notices);
    ASSERT_FALSE(annotations.empty());
    EXPECT_EQ(annotations.back().data().metadata().fields().at("error").string_value(), c.error);
    EXPECT_TRUE(logs.Contains(c.log));
    // Checked a second time after the destructor, which must not leave a child behind either.
    EXPECT_EQ(tessaro_protocol::testing::ChildPids(), children);
  }
}

// An API that refuses every upload: the task fails, and says so.
TEST_F(AutoAnnotationTaskTest, AnApiThatRefusesEveryUploadFailsTheTask) {
  LogCapture logs;
  fake_.set_annotations_hook([](const auto&, auto*) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no uploads here");
  });
  CatRunner runner;
  AutoAnnotationTask task("task-abc", Request(TestPatternVideo(1)), runner, Options());
  task.start();
  ASSERT_TRUE(WaitDone(task));
  const std::vector<Annotation> annotations = fake_.annotations();
  // The fake records what was sent even when its hook refuses the call, so the notices can be
  // inspected although none was accepted.
  ASSERT_FALSE(annotations.empty());
  EXPECT_EQ(NoticeOf(annotations.back()), kTaskFailedNotice);
  EXPECT_EQ(annotations.back().data().metadata().fields().at("error").string_value(),
            "No predicted annotations were uploaded successfully.");
  EXPECT_TRUE(logs.Contains("Auto-annotation task abc failed."));
}

TEST_F(AutoAnnotationTaskTest, UnreadableVideoFailsAtStart) {
  CatRunner runner;
  AutoAnnotationTask task("task-abc", Request(MissingVideo()), runner, Options());
  // The video is opened within start(), so the caller gets this error directly instead of a
  // notice. The task did not get to run and is_done() stays false.
  EXPECT_ANY_THROW(task.start());
  EXPECT_FALSE(task.is_done());
}

TEST_F(AutoAnnotationTaskTest, StopWaitOnRunningTask) {
  // The delay of 20 ms per prediction keeps the task running long enough to be stopped: at 200 ms
  // per frame, ten seconds of video are 50 frames and take at least a second.
  CatRunner runner(/*fail=*/false, milliseconds(20));
  AutoAnnotationTask task("task-abc", Request(TestPatternVideo(10)), runner, Options());
  task.start();
  ASSERT_TRUE(fake_.WaitForAnnotations(2));
  task.stop(/*wait=*/true);
  EXPECT_TRUE(task.is_done());
  // Fewer than the 50 frames of the video proves that the stop cut the work short.
  EXPECT_LT(runner.calls(), 50);
  const std::vector<Annotation> annotations = fake_.annotations();
  // Other notices are tolerated, but a stopped task must not claim to be complete.
  for (const std::string& notice : Notices(annotations)) {
    EXPECT_NE(notice, kTaskCompletedNotice);
  }
  const int uploaded = static_cast<int>(annotations.size());
  task.stop(/*wait=*/true);  // repeats complete too
  task.stop(/*wait=*/false);
  // After a waiting stop has returned nothing more may be uploaded, and the repeated stops must
  // not send anything either.
  EXPECT_EQ(static_cast<int>(fake_.annotations().size()), uploaded);
}

TEST_F(AutoAnnotationTaskTest, StopWithoutWaitThenDestroy) {
  CatRunner runner(/*fail=*/false, milliseconds(20));
  auto task = std::make_unique<AutoAnnotationTask>("task-abc", Request(TestPatternVideo(10)),
                                                   runner, Options());
  task->start();
  ASSERT_TRUE(fake_.WaitForAnnotations(1));
  task->stop(/*wait=*/false);
  // A stop without waiting only asks the task to end; the thread finishes later, so the test polls
  // before it destroys the task.
  ASSERT_TRUE(WaitDone(*task));
  task.reset();
}

TEST_F(AutoAnnotationTaskTest, DestroyingARunningTaskStopsIt) {
  CatRunner runner(/*fail=*/false, milliseconds(20));
  auto task = std::make_unique<AutoAnnotationTask>("task-abc", Request(TestPatternVideo(10)),
                                                   runner, Options());
  task->start();
  ASSERT_TRUE(fake_.WaitForAnnotations(1));
  // The destructor has to stop the running task by itself. The runner is declared first and so
  // outlives the task that calls it.
  task.reset();
  EXPECT_LT(runner.calls(), 50);
}

// Model code runs on the task's thread, and may drop the owner's last
// reference there, or end the thread (as a Python interpreter that is
// finalizing ends the threads that ask it for the GIL). Neither may end the
// process or leave anything running.
TEST_F(AutoAnnotationTaskTest, ModelCodeMayDropTheTaskOrEndItsThread) {
  const std::vector<int> children = tessaro_protocol::testing::ChildPids();
  for (const bool end_thread : {false, true}) {
    SCOPED_TRACE(end_thread ? "pthread_exit" : "last reference dropped");
    CatRunner runner;
    auto task = std::make_shared<AutoAnnotationTask>("task-abc", Request(TestPatternVideo(10)),
                                                     runner, Options());
    // Watches the task without keeping it alive, so the test can tell when it has been destroyed,
    // on whichever thread that happens.
    std::weak_ptr<AutoAnnotationTask> weak = task;
    // Written on the task's thread and read on the test's thread, hence atomic.
    std::atomic<bool> in_model{false};
    runner.on_predict = [&](int call) {
      if (call != 1) return;
      if (end_thread) {
        // Set before pthread_exit, which does not return.
        in_model = true;
        pthread_exit(nullptr);
      }
      // Must not wait: this runs on the task's own thread, which would then be waiting for itself.
      task->stop(/*wait=*/false);
      task.reset();  // the last reference
      in_model = true;
    };
    // A second reference keeps the object alive until start() has returned, as the model may reset
    // task while start() is still running. It also avoids reading task on this thread while the
    // other one changes it.
    std::shared_ptr<AutoAnnotationTask> started = task;
    started->start();
    started.reset();
    ASSERT_TRUE(WaitUntil([&] { return in_model.load(); }));
    if (end_thread) {
      // Has to return even though the thread ended without marking the task as done.
      task->stop(/*wait=*/true);
      EXPECT_FALSE(task->is_done());  // its thread never got there
      task.reset();
    }
    // Polled, because the last reference may go away on the task's thread. It also keeps the
    // loop's locals, which the callback captures by reference, alive until the task is gone.
    ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
    EXPECT_LT(runner.calls(), 50);
  }
  // Also polled, since a child may be reaped a moment after the task object is gone.
  EXPECT_TRUE(WaitUntil([&] { return tessaro_protocol::testing::ChildPids() == children; }));
}

TEST_F(AutoAnnotationTaskTest, LeavesNoDescriptorOrChildBehind) {
  CatRunner runner;
  {  // a first run warms up what gRPC keeps for the process
    AutoAnnotationTask task("task-abc", Request(TestPatternVideo(1)), runner, Options());
    task.start();
    ASSERT_TRUE(WaitDone(task));
  }
  const std::vector<std::string> before = OpenFds();
  const std::vector<int> children = tessaro_protocol::testing::ChildPids();
  {
    AutoAnnotationTask task("task-abc", Request(TestPatternVideo(1)), runner, Options());
    task.start();
    ASSERT_TRUE(WaitDone(task));
  }
  {
    CatRunner slow(/*fail=*/false, milliseconds(20));
    AutoAnnotationTask task("task-abc", Request(TestPatternVideo(10)), slow, Options());
    task.start();
    // The destructor runs right after this, on a task that was only just started and is still
    // winding down.
    task.stop(/*wait=*/false);
  }
  // Compared at once, without polling: when the destructor returns, the descriptors must already
  // be closed and the children reaped.
  EXPECT_EQ(OpenFds(), before);
  EXPECT_EQ(tessaro_protocol::testing::ChildPids(), children);
}

TEST_F(AutoAnnotationTaskTest, WatchdogStopsATaskWhoseUploadsStall) {
  LogCapture logs;
  std::promise<void> release;
  // Shared and captured by value, because several upload calls may wait on it, while a plain
  // future allows one get() and cannot be copied.
  std::shared_future<void> released = release.get_future().share();
  fake_.set_annotations_hook([released](const auto&, auto*) {
    // Longer than the 300 ms limit set below by far, so the watchdog runs out while the first
    // upload is still held, yet bounded in case the release is not reached.
    released.wait_for(seconds(10));
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stalled");
  });
  CatRunner runner;
  AutoAnnotationTaskOptions options = Options();
  options.settings.frame_delay_stop = milliseconds(300);
  auto task = std::make_unique<AutoAnnotationTask>("task-abc", Request(TestPatternVideo(1)), runner,
                                                   options);
  task->start();
  EXPECT_TRUE(
      logs.WaitFor("stopping auto-annotation task due to not uploading a batch for "
                   "0:00:00.300000"));
  // Its default of 30 s is longer than the ten seconds a call is held, so the task can finish even
  // if it first has to wait for the stalled call.
  EXPECT_TRUE(WaitDone(*task));
  // Lets calls that are still held return at once, so that the teardown does not have to sit out
  // their ten seconds.
  release.set_value();
  task.reset();
}

TEST_F(AutoAnnotationTaskTest, StopBeforeStartAndRefreshAreHarmless) {
  CatRunner runner;
  AutoAnnotationTask task("task-abc", Request(TestPatternVideo(1)), runner, Options());
  // Passes another item id and a longer video; neither this nor the stops may start the task, mark
  // it done or throw.
  task.refresh("task-abc-2", Request(TestPatternVideo(10)));
  task.stop(/*wait=*/false);
  task.stop();
  EXPECT_FALSE(task.is_done());
}

// The constructor's checks, in order, with their messages.
struct BadRequestCase {
  std::string name;
  std::string item_id;
  std::function<void(AutoAnnotationRequest&)> mutate;
  std::string kind;
  std::string message;
};

TEST_F(AutoAnnotationTaskTest, ConstructorRejectsBadRequests) {
  CatRunner runner;
  // Apart from the item ids, each case breaks a single part of a valid request, so the message
  // shows which check fired. "task--x" has nothing between its dashes and is reported as a missing
  // id, before it is compared with the id in the request.
  const std::vector<BadRequestCase> cases = {
      {"prefix", "job-abc", [](auto&) {}, "ValueError",
       "item_id for auto annotation task must start with 'task-'."},
      {"empty task id", "task--x", [](auto&) {}, "ValueError",
       "Invalid format for auto annotation task item id 'task--x'; missing task ID."},
      {"mismatch", "task-abc", [](auto& r) { r.mutable_task()->set_id("abd"); }, "ValueError",
       "Mismatched task ID in auto annotation request. item_id is 'task-abc', but "
       "request.task.id is 'abd'."},
      {"two inputs", "task-abc",
       [](auto& r) { r.mutable_post_model_outputs_request()->add_inputs(); }, "ValueError",
       "Expected exactly one input for auto-annotation task."},
      {"no url", "task-abc",
       [](auto& r) {
         r.mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()->clear_video();
       },
       "ValueError", "Input video URL is missing."},
      {"bad concept", "task-abc",
       [](auto& r) {
         r.mutable_task()->mutable_concepts(0)->mutable_auto_annotation_config()->set_status_code(
             tessaro_grpc::SUCCESS);
       },
       "NotImplementedError", "Unsupported status code: 10"},
      {"no user", "task-abc", [](auto& r) { r.mutable_task()->clear_user_id(); }, "ValueError",
       "User ID is missing in auto-annotation request."},
      {"no app", "task-abc", [](auto& r) { r.mutable_task()->clear_app_id(); }, "ValueError",
       "App ID is missing in auto-annotation request."},
      {"source type", "task-abc",
       [](auto& r) {
         r.mutable_task()->mutable_input_source()->set_type(tessaro_grpc::TaskInputSource::DATASET);
       },
       "NotImplementedError", "Input source type 2 not supported."},
      {"no input id", "task-abc",
       [](auto& r) { r.mutable_task()->mutable_input_source()->clear_id(); }, "ValueError",
       "Input ID is missing in auto-annotation request."},
      {"no workers", "task-abc",
       [](auto& r) { r.mutable_task()->mutable_worker()->clear_workers(); }, "IndexError",
       "list index out of range"},
      {"no model version", "task-abc",
       [](auto& r) { r.mutable_task()->mutable_worker()->mutable_workers(0)->clear_model(); },
       "ValueError", "Model version ID is missing in auto-annotation request."},
  };
  for (const BadRequestCase& c : cases) {
    // The file need not exist: the constructor checks the request and leaves opening the video to
    // start().
    AutoAnnotationRequest request = Request("video.mp4");
    c.mutate(request);
    try {
      AutoAnnotationTask task(c.item_id, request, runner, Options());
      // Reached only when the constructor accepts the request. The case name is added to each
      // message because the loop sets no trace.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), c.kind.c_str()) << c.name;
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
  }
}

TEST_F(AutoAnnotationTaskTest, StartWithoutConceptsFails) {
  CatRunner runner;
  AutoAnnotationRequest request = Request(TestPatternVideo(1));
  request.mutable_task()->clear_concepts();
  // The constructor accepts a request without concepts; it is start() that rejects it, so a caller
  // has to handle errors from both.
  AutoAnnotationTask task("task-abc", request, runner, Options());
  try {
    task.start();
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "At least one task concept must be provided");
  }
}

}  // namespace
}  // namespace tessaro_protocol

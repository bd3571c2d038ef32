// Auto-annotation tasks on live sources, end to end: a video without a
// duration served over HTTP from this process, probed and decoded by the real
// ffprobe and ffmpeg, predicted by an in-test model and uploaded to the
// in-process fake API; and the pacing of its frames (processed, skipped,
// dropped, or the task stopped) driven deterministically with a fake clock
// and random source.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "auto_annotation/auto_annotation_task.h"
#include "auto_annotation/frame_annotations.h"
#include "auto_annotation/subprocess.h"
#include "support/fake_api.h"
#include "support/fake_clock.h"
#include "support/live_video_server.h"
#include "support/log_capture.h"
#include "support/metric_values.h"
#include "support/task_runners.h"
#include "support/wait.h"

namespace tessaro_protocol {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tessaro_grpc::Annotation;
using tessaro_grpc::AutoAnnotationRequest;
using tessaro_protocol::testing::CatRunner;
using tessaro_protocol::testing::ChildPids;
using tessaro_protocol::testing::FakeApi;
using tessaro_protocol::testing::FakeClock;
using tessaro_protocol::testing::LiveVideoServer;
using tessaro_protocol::testing::LogCapture;
using tessaro_protocol::testing::MetricValue;
using tessaro_protocol::testing::OpenFds;
using tessaro_protocol::testing::TaskRequest;
using tessaro_protocol::testing::WaitUntil;

// The test streams have 10 frames per second.
constexpr uint64_t kFrameMillis = 100;

// Each upload as "cat@N" (a predicted annotation), "NOTICE@N" (a notice of a
// frame) or "NOTICE" (one of the task), N being the frame's index counted
// from `first_frame_ms` in steps of kFrameMillis (a time off that grid is
// shown as well).
std::vector<std::string> Uploads(const std::vector<Annotation>& annotations,
                                 uint64_t first_frame_ms) {
  std::vector<std::string> uploads;
  for (const Annotation& annotation : annotations) {
    std::string text = NoticeOf(annotation).value_or("cat");
    if (annotation.data().frames_size() > 0) {
      const uint64_t time = annotation.data().frames(0).frame_info().time();
      text += "@" + std::to_string((time - first_frame_ms) / kFrameMillis);
      if ((time - first_frame_ms) % kFrameMillis != 0) text += "+" + std::to_string(time);
    }
    uploads.push_back(text);
  }
  return uploads;
}

class LivestreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    short_stream_ = new std::string(MakeStream("1.2"));  // 12 frames
    long_stream_ = new std::string(MakeStream(std::to_string(kLongStreamSeconds)));
  }
  static void TearDownTestSuite() {
    delete short_stream_;
    delete long_stream_;
  }

  void SetUp() override {
    ASSERT_FALSE(short_stream_->empty());
    ASSERT_FALSE(long_stream_->empty());
  }

  // An MPEG-TS recording of a test pattern, 64x48 at 10 frames per second.
  static std::string MakeStream(const std::string& duration) {
    const CapturedOutput out =
        RunAndCapture({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                       "testsrc=size=64x48:rate=10", "-t", duration, "-f", "mpegts", "pipe:1"},
                      seconds(60));
    EXPECT_EQ(out.returncode, 0) << out.stderr_bytes;
    return out.returncode == 0 ? out.stdout_bytes : std::string();
  }

  static AutoAnnotationRequest Request(const std::string& url) { return TaskRequest(url); }

  static AutoAnnotationTaskOptions Options(const FakeApi& api, int batch_size) {
    AutoAnnotationTaskOptions options;
    options.base_url = api.address();
    options.settings.annotations_upload_batch_size = batch_size;
    options.settings.ffmpeg_global_args = {"-nostdin", "-loglevel", "error"};
    return options;
  }

  static constexpr int kLongStreamSeconds = 60;
  static std::string* short_stream_;
  static std::string* long_stream_;
};

std::string* LivestreamTest::short_stream_ = nullptr;
std::string* LivestreamTest::long_stream_ = nullptr;

// A live source is annotated frame by frame, in real time, until the task is
// stopped, with or without waiting; afterwards nothing of the task is left:
// no descriptor, no child process, no reader of the source.
TEST_F(LivestreamTest, LiveSourceIsAnnotatedUntilStoppedAndLeavesNothingBehind) {
  // Eight seconds at once, so that ffprobe and ffmpeg, which look at the
  // first five seconds of a stream to learn its parameters, need not wait;
  // then real time: the stream outlasts the test.
  const double bytes_per_second = static_cast<double>(long_stream_->size()) / kLongStreamSeconds;
  LiveVideoServer server(*long_stream_, {.burst_bytes = static_cast<size_t>(8 * bytes_per_second),
                                         .bytes_per_second = bytes_per_second});
  FakeApi api;
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "stop(wait=true)" : "stop(wait=false)");
    // Built first: the first runner of the process installs its signal
    // handling for good, with a pipe of its own.
    CatRunner model;
    const std::vector<std::string> fds_before = OpenFds();
    const std::vector<int> children_before = ChildPids();
    const size_t uploaded_before = api.annotations().size();
    {
      LogCapture logs;
      AutoAnnotationTask task("task-abc", Request(server.url()), model, Options(api, 2));
      task.start();
      EXPECT_TRUE(task.is_livestream());
      EXPECT_TRUE(logs.Contains("Livestream video detected"));
      ASSERT_TRUE(api.WaitForAnnotations(static_cast<int>(uploaded_before) + 4));
      EXPECT_TRUE(server.WaitForOpenConnections(1));  // ffmpeg's; ffprobe's is closed
      EXPECT_FALSE(task.is_done());                   // the stream goes on

      task.stop(wait);
      if (wait) {
        EXPECT_TRUE(task.is_done());
      }
      ASSERT_TRUE(WaitUntil([&] { return task.is_done(); }));

      const std::vector<Annotation> all = api.annotations();
      const std::vector<Annotation> annotations(all.begin() + uploaded_before, all.end());
      ASSERT_FALSE(annotations.empty());
      // Every frame up to the stop was predicted and, after a stop that
      // waits, uploaded; no notice: nothing was skipped, and a stopped task
      // neither completes nor fails.
      std::vector<std::string> expected;
      for (int i = 0; i < static_cast<int>(annotations.size()); ++i) {
        expected.push_back("cat@" + std::to_string(i));
      }
      ASSERT_EQ(annotations[0].data().frames_size(), 1);
      EXPECT_EQ(Uploads(annotations, annotations[0].data().frames(0).frame_info().time()),
                expected);
      if (wait) {
        EXPECT_EQ(static_cast<int>(annotations.size()), model.calls());
      } else {
        EXPECT_LE(static_cast<int>(annotations.size()), model.calls());
      }
    }
    // ffmpeg is gone, so nobody reads the source any more.
    EXPECT_TRUE(server.WaitForOpenConnections(0));
    EXPECT_EQ(OpenFds(), fds_before);
    EXPECT_EQ(ChildPids(), children_before);
  }
  EXPECT_EQ(server.connections_accepted(), 4);  // ffprobe and ffmpeg, twice
}

// What a pacing case does from inside the model (see CatRunner::on_predict): moves the
// fake clock, waits until the fake API has received uploads, and lets a
// stalled upload go.
//
// Threads: the steps run on the task thread; ReleaseUploads() also runs on
// the test thread at the end of a case. The clock and the fake API are
// thread-safe; `release_once_` makes the release happen once.
class PacingDriver {
 public:
  PacingDriver(FakeClock& clock, FakeApi& api) : clock_(clock), api_(api) {}
  ~PacingDriver() { ReleaseUploads(); }

  void Advance(Duration duration) { clock_.Advance(duration); }

  void AwaitUploads(size_t n) {
    EXPECT_TRUE(WaitUntil([&] { return api_.annotation_requests().size() >= n; }))
        << "waiting for " << n << " uploads";
  }

  // The fake API's reply to the first upload waits for this (when the case
  // stalls it).
  void ReleaseUploads() {
    std::call_once(release_once_, [this] { release_.set_value(); });
  }
  std::shared_future<void> released() { return released_; }

 private:
  FakeClock& clock_;
  FakeApi& api_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag release_once_;
};

struct PacingCase {
  std::string name;
  // steps[k] runs at the model's k-th call, before it answers.
  std::vector<std::function<void(PacingDriver&)>> steps;
  // The fake API holds its reply to the first upload until released.
  bool stall_first_upload = false;
  // ANNOTATIONS_UPLOAD_QUEUE_SIZE: with the default, the few frames of the
  // stream never raise the drop chance (it stays 0.0 until more than a tenth
  // of the queue is pending when it is updated).
  int upload_queue_size = TaskModuleSettings().annotations_upload_queue_size;
  // The random source's answers, in turn.
  std::vector<double> draws;
  // The fate of each frame of the stream, in order: P predicted, S skipped
  // (a "skipping-frames" notice), D dropped, X the task stops there.
  std::string frames;
  int expected_draws = 0;
  // The largest delay over the frames measured (predicted or skipped).
  microseconds max_delay{0};
  // The largest lag the process's lag gauge shows while a frame is
  // predicted (that frame's own delay).
  double max_predicted_lag_seconds = 0;
  // A log line the case produces, if any.
  std::string log;
};

// The pacing decisions of a livestream, made on the clock and random source
// of the task's options, with the default thresholds (skip above 30 s, stop
// above 300 s). Frame i of the 12-frame stream is 100 ms into it; the fake
// clock stands still except where a case moves it, so a frame's delay is the
// clock's advance since frame 0 minus i × 100 ms.
TEST_F(LivestreamTest, FramesAreProcessedSkippedDroppedOrStopTheTaskByDelayAndChance) {
  LiveVideoServer server(*short_stream_, {});
  const std::vector<PacingCase> cases = {
      {
          .name = "delay of exactly FRAME_DELAY_SKIP is processed, a microsecond more skipped",
          // Frame 1 is 30 s late, frame 2 30.000001 s; frame 3 comes
          // without a prediction in between, 29.900001 s late.
          .steps = {[](PacingDriver& d) { d.Advance(milliseconds(30'100)); },
                    [](PacingDriver& d) { d.Advance(microseconds(100'001)); }},
          .frames = "PPSPPPPPPPPP",
          .max_delay = microseconds(30'000'001),
          .max_predicted_lag_seconds = 30.0,
      },
      {
          .name = "delay beyond FRAME_DELAY_STOP stops the task",
          .steps = {
              // Frames 1 and 2 are 30.100001 s and 30.000001 s late.
              [](PacingDriver& d) { d.Advance(microseconds(30'200'001)); },
              [](PacingDriver& d) {
                // Frame 4 is 300.000001 s late. The upload watchdog
                // (FRAME_DELAY_STOP without an upload) must not stop the
                // task first: uploads run one at a time, so once the third
                // arrived, the second has returned and reset the watchdog
                // at 30.2 s; it is due at 330.2 s, after the clock's
                // 300.400001 s.
                d.AwaitUploads(3);
                d.Advance(microseconds(270'200'000));
              },
          },
          .frames = "PSSPX",
          .max_delay = microseconds(30'100'001),   // frame 1; frame 4 is not measured
          .max_predicted_lag_seconds = 29.900001,  // frame 3
          .log = "stopping auto-annotation task abc due to excessive delay of 0:05:00.000001",
      },
      {
          .name = "frames are dropped when the random draw is below the drop chance",
          .steps =
              {
                  {},
                  {},
                  {},
                  {},
                  {},
                  {},
                  [](PacingDriver& d) {
                    // Frames 1 to 5 are queued behind the stalled first
                    // upload. With FRAME_DROP_CHANCE_UPDATE_INTERVAL (5 s)
                    // passed, the second upload, which starts with 4 of 10
                    // batches pending, raises the drop chance. From frame 7
                    // on, every packet draws a number: 0.0 is below any
                    // positive chance, 0.99 above the highest (0.9).
                    d.Advance(seconds(5));
                    d.ReleaseUploads();
                    d.AwaitUploads(2);
                  },
              },
          .stall_first_upload = true,
          .upload_queue_size = 10,
          .draws = {0.0, 0.99},
          .frames = "PPPPPPPDPDPD",
          .expected_draws = 5,
          .max_delay = microseconds(4'200'000),  // frame 8
          .max_predicted_lag_seconds = 4.2,
      },
  };

  for (const PacingCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApi api;
    auto clock = std::make_shared<FakeClock>();
    PacingDriver driver(*clock, api);
    if (c.stall_first_upload) {
      api.set_annotations_hook(
          [released = driver.released(), first = std::make_shared<std::atomic<bool>>(true)](
              const tessaro_grpc::PostAnnotationsRequest&,
              tessaro_grpc::MultiAnnotationResponse* response) {
            if (first->exchange(false)) released.wait_for(seconds(10));
            response->mutable_status()->set_code(tessaro_grpc::SUCCESS);
            return grpc::Status::OK;
          });
    }
    auto draws = std::make_shared<std::atomic<int>>(0);
    AutoAnnotationTaskOptions options = Options(api, /*batch_size=*/1);
    options.settings.annotations_upload_queue_size = c.upload_queue_size;
    options.clock = clock;
    options.random = [draws, values = c.draws] {
      const int draw = (*draws)++;
      return values.empty() ? 0.5 : values[static_cast<size_t>(draw) % values.size()];
    };
    LogCapture logs;
    CatRunner model;
    // The process's metrics, read before the task and at each prediction.
    auto frames = [](const char* disposition) {
      return MetricValue("tessaro_runner_video_frames_total", {{"disposition", disposition}});
    };
    const std::map<std::string, double> frames_before = {{"decoded", frames("decoded")},
                                                         {"predicted", frames("predicted")},
                                                         {"skipped", frames("skipped")},
                                                         {"dropped", frames("dropped")}};
    double max_lag_seen = 0;
    double max_drop_chance_seen = 0;
    model.on_predict = [&](int call) {
      max_lag_seen = std::max(max_lag_seen, MetricValue("tessaro_runner_video_lag_seconds"));
      max_drop_chance_seen =
          std::max(max_drop_chance_seen, MetricValue("tessaro_runner_video_drop_chance"));
      if (call < static_cast<int>(c.steps.size()) && c.steps[call]) c.steps[call](driver);
    };
    {
      AutoAnnotationTask task("task-abc", Request(server.url()), model, options);
      task.start();
      EXPECT_TRUE(task.is_livestream());
      ASSERT_TRUE(WaitUntil([&] { return task.is_done(); }));
    }  // the final metrics are sent by now

    const std::vector<Annotation> annotations = api.annotations();
    ASSERT_FALSE(annotations.empty());
    ASSERT_EQ(annotations[0].data().frames_size(), 1);
    std::vector<std::string> expected;
    for (size_t i = 0; i < c.frames.size() && c.frames[i] != 'X'; ++i) {
      if (c.frames[i] == 'P') expected.push_back("cat@" + std::to_string(i));
      if (c.frames[i] == 'S') {
        expected.push_back(std::string(kSkippingFramesNotice) + "@" + std::to_string(i));
      }
    }
    const bool stops = c.frames.back() == 'X';
    if (!stops) expected.push_back(kTaskCompletedNotice);
    std::vector<std::string> uploads =
        Uploads(annotations, annotations[0].data().frames(0).frame_info().time());
    // A task that stops itself does not wait for its uploads: a batch still
    // queued then is dropped, and the drop is logged.
    if (stops && uploads.size() + 1 == expected.size() &&
        logs.Contains("dropping batch of 1 annotations due to stop signal")) {
      expected.pop_back();
    }
    EXPECT_EQ(uploads, expected);
    EXPECT_EQ(model.calls(), std::count(c.frames.begin(), c.frames.end(), 'P'));
    EXPECT_EQ(draws->load(), c.expected_draws);

    // The metrics count each frame's fate and the delays measured.
    int64_t processed = 0, skipped = 0, dropped = 0;
    microseconds max_delay = microseconds::min();
    double drop_chance = 0;
    for (const FakeApi::MetricsRequest& request : api.metrics_requests()) {
      const tessaro_grpc::RunnerReplicaTaskMetrics& m =
          request.request.runner_replica_task_metrics();
      processed += static_cast<int64_t>(m.frames_processed());
      skipped += static_cast<int64_t>(m.frames_skipped());
      dropped += static_cast<int64_t>(m.frames_dropped());
      if (m.has_max_stream_delay()) {
        max_delay =
            std::max(max_delay, seconds(m.max_stream_delay().seconds()) +
                                    std::chrono::duration_cast<microseconds>(
                                        std::chrono::nanoseconds(m.max_stream_delay().nanos())));
      }
      drop_chance = m.current_frame_drop_chance();
    }
    EXPECT_EQ(processed, std::count(c.frames.begin(), c.frames.end(), 'P'));
    EXPECT_EQ(skipped, std::count(c.frames.begin(), c.frames.end(), 'S'));
    EXPECT_EQ(dropped, std::count(c.frames.begin(), c.frames.end(), 'D'));
    EXPECT_EQ(max_delay, c.max_delay);
    EXPECT_EQ(drop_chance > 0, dropped > 0) << drop_chance;

    // So do the process's Prometheus metrics; every frame read is decoded,
    // also the one that stops the task. The gauges are back at 0 with no
    // task running.
    const std::map<char, const char*> dispositions = {
        {'P', "predicted"}, {'S', "skipped"}, {'D', "dropped"}};
    for (const auto& [fate, disposition] : dispositions) {
      EXPECT_EQ(frames(disposition) - frames_before.at(disposition),
                std::count(c.frames.begin(), c.frames.end(), fate))
          << disposition;
    }
    EXPECT_EQ(frames("decoded") - frames_before.at("decoded"), c.frames.size());
    EXPECT_DOUBLE_EQ(max_lag_seen, c.max_predicted_lag_seconds);
    EXPECT_EQ(max_drop_chance_seen > 0, dropped > 0) << max_drop_chance_seen;
    EXPECT_EQ(MetricValue("tessaro_runner_video_lag_seconds"), 0);
    EXPECT_EQ(MetricValue("tessaro_runner_video_drop_chance"), 0);

    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Contains(c.log));
    }
    EXPECT_FALSE(logs.Contains("due to not uploading a batch"));
    EXPECT_TRUE(logs.Contains("Auto-annotation task abc done."));
  }
}

}  // namespace
}  // namespace tessaro_protocol

// The Prometheus metrics of video tasks, end to end: real ffmpeg on
// generated videos, the in-process fake API, and the counters read from the
// process's registry before and after each task.

#include "auto_annotation/video_metrics.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "auto_annotation/auto_annotation_task.h"
#include "support/command.h"
#include "support/fake_api.h"
#include "support/metric_values.h"
#include "support/task_runners.h"
#include "support/temp_dir.h"
#include "support/test_videos.h"
#include "support/wait.h"
#include "tessaro_protocol/common/metrics.h"

namespace tessaro_protocol {
namespace {

using std::chrono::milliseconds;
using tessaro_protocol::testing::CatRunner;
using tessaro_protocol::testing::FakeApi;
using tessaro_protocol::testing::MetricValue;
using tessaro_protocol::testing::TaskRequest;
using tessaro_protocol::testing::TestPatternVideo;
using tessaro_protocol::testing::WaitUntil;

// Every series of the video metrics, as {name, labels}.
struct Series {
  std::string name;
  prometheus::Labels labels;
  bool operator<(const Series& o) const {
    return std::tie(name, labels) < std::tie(o.name, o.labels);
  }
};

Series Task(const std::string& outcome) {
  return {"tessaro_runner_video_tasks_total", {{"outcome", outcome}}};
}
Series Frames(const std::string& disposition) {
  return {"tessaro_runner_video_frames_total", {{"disposition", disposition}}};
}
Series Uploads(const std::string& outcome) {
  return {"tessaro_runner_video_uploads_total", {{"outcome", outcome}}};
}
Series Ffmpeg(const std::string& reason) {
  return {"tessaro_runner_ffmpeg_exits_total", {{"reason", reason}}};
}
const Series kUploadCount{"tessaro_runner_video_upload_duration_seconds_count", {}};
const Series kRunning{"tessaro_runner_video_tasks_running", {}};

const std::vector<Series>& AllCounted() {
  static const std::vector<Series>* all =
      new std::vector<Series>{Task("completed"), Task("failed"),      Task("stopped"),
                              Frames("decoded"), Frames("predicted"), Frames("dropped"),
                              Frames("skipped"), Uploads("ok"),       Uploads("error"),
                              kUploadCount,      Ffmpeg("completed"), Ffmpeg("error"),
                              Ffmpeg("signal"),  Ffmpeg("stopped"),   kRunning};
  return *all;
}

// The values of every series, to subtract from later ones.
std::map<Series, double> Snapshot() {
  std::map<Series, double> values;
  for (const Series& s : AllCounted()) values[s] = MetricValue(s.name, s.labels);
  return values;
}

double Delta(const std::map<Series, double>& before, const Series& s) {
  return MetricValue(s.name, s.labels) - before.at(s);
}

// Switches the library's recording for a scope.
class ScopedRecording {
 public:
  explicit ScopedRecording(bool on) : was_(metrics::Enabled()) { metrics::SetEnabled(on); }
  ~ScopedRecording() { metrics::SetEnabled(was_); }

 private:
  const bool was_;
};

// A scraper sees every series before the first task starts, in an exposition
// that promtool's lint accepts (names, units, help texts).
TEST(VideoMetricsTest, EverySeriesExistsOnceATaskIsMade) {
  CatRunner runner;
  AutoAnnotationTask task("task-abc", TaskRequest("video.mp4"), runner);
  std::vector<Series> all = AllCounted();
  all.push_back({"tessaro_runner_video_drop_chance", {}});
  all.push_back({"tessaro_runner_video_lag_seconds", {}});
  const std::string text = metrics::Scrape();
  for (const Series& s : all) {
    std::string line = "\n" + s.name;
    for (const auto& [label, value] : s.labels) {
      line += (line.back() == '"' ? "," : "{") + label + "=\"" + value + "\"";
    }
    if (!s.labels.empty()) line += "}";
    EXPECT_NE(text.find(line + " "), std::string::npos) << line;
  }
  tessaro_protocol::testing::ScopedTempDir dir;
  const std::string path = (dir / "scrape.txt").string();
  const std::string log = (dir / "promtool.log").string();
  std::ofstream(path) << text;
  EXPECT_NO_THROW(tessaro_protocol::testing::RunCommand(
      {"sh", "-c", "promtool check metrics < \"$0\"", path}, log))
      << tessaro_protocol::testing::ReadWholeFile(log);
}

// One started task of each kind of end, and what it counts. Series not named
// in a case must not move.
struct TaskCase {
  std::string name;
  std::string video;
  std::function<void(CatRunner&)> setup = [](CatRunner&) {};
  // The fake API refuses every upload.
  bool refuse_uploads = false;
  milliseconds model_delay{0};
  // Runs once the task started; by default, waits for its end.
  std::function<void(AutoAnnotationTask&, FakeApi&, const std::map<Series, double>&)> drive;
  bool recording = true;
  std::string outcome;  // tessaro_runner_video_tasks_total; empty: none counted
  std::string ffmpeg;   // tessaro_runner_ffmpeg_exits_total; empty: none counted
  // Decoded frames, between these; of them predicted all but at most
  // `unpredicted` (a stop leaves the frame it read last).
  int min_decoded = 0;
  int max_decoded = 0;
  int unpredicted = 0;
  // tessaro_runner_video_uploads_total: every upload call the API saw
  // counts under this outcome; empty: none counted.
  std::string uploads = "ok";
};

TEST(VideoMetricsTest, TasksCountTheirFramesUploadsFfmpegExitAndOutcome) {
  const std::string one_second = TestPatternVideo(1);  // 5 frames
  // 1500 frames whose JPEGs fill ffmpeg's pipe (1 MiB) five times over:
  // ffmpeg is still writing when the task stops or ffmpeg is killed.
  const std::string long_video = tessaro_protocol::testing::GeneratedVideo(
      "test_pattern_320x240_25fps_60s.mp4",
      {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "60", "-c:v", "mpeg4"});
  const std::vector<TaskCase> cases = {
      {.name = "completed",
       .video = one_second,
       .outcome = "completed",
       .ffmpeg = "completed",
       .min_decoded = 5,
       .max_decoded = 5},
      {.name = "stopped mid-video",
       .video = long_video,
       .model_delay = milliseconds(20),
       .drive =
           [](AutoAnnotationTask& task, FakeApi& api, const std::map<Series, double>& before) {
             ASSERT_TRUE(api.WaitForAnnotations(2));
             EXPECT_EQ(Delta(before, kRunning), 1);
             task.stop(/*wait=*/true);
           },
       .outcome = "stopped",
       .ffmpeg = "stopped",
       .min_decoded = 2,
       .max_decoded = 1499,
       .unpredicted = 1},
      {.name = "corrupt video: ffmpeg fails",
       .video = tessaro_protocol::testing::CorruptVideo(),
       .outcome = "failed",
       .ffmpeg = "error"},
      {.name = "ffmpeg killed by someone else",
       .video = long_video,
       .setup =
           [](CatRunner& r) {
             r.on_predict = [](int call) {
               if (call != 2) return;
               for (int pid : tessaro_protocol::testing::ChildPids()) ::kill(pid, SIGKILL);
             };
           },
       .outcome = "failed",
       .ffmpeg = "signal",
       .min_decoded = 3,
       .max_decoded = 1499},
      {.name = "every upload refused",
       .video = one_second,
       .refuse_uploads = true,
       .outcome = "failed",
       .ffmpeg = "completed",
       .min_decoded = 5,
       .max_decoded = 5,
       .uploads = "error"},
      {.name = "recording switched off", .video = one_second, .recording = false, .uploads = ""},
  };
  for (const TaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApi api;
    if (c.refuse_uploads) {
      api.set_annotations_hook([](const auto&, auto*) {
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no uploads here");
      });
    }
    CatRunner runner(/*fail=*/false, c.model_delay);
    c.setup(runner);
    AutoAnnotationTaskOptions options;
    options.base_url = api.address();
    options.settings.annotations_upload_batch_size = 2;
    options.settings.ffmpeg_global_args = {"-nostdin", "-loglevel", "error"};
    ScopedRecording recording(c.recording);
    const std::map<Series, double> before = Snapshot();
    {
      AutoAnnotationTask task("task-abc", TaskRequest(c.video), runner, options);
      task.start();
      if (c.drive) c.drive(task, api, before);
      ASSERT_TRUE(WaitUntil([&] { return task.is_done(); }));
      // Everything is counted by the time the task is done.
      for (const char* outcome : {"completed", "failed", "stopped"}) {
        EXPECT_EQ(Delta(before, Task(outcome)), outcome == c.outcome ? 1 : 0) << outcome;
      }
      for (const char* reason : {"completed", "error", "signal", "stopped"}) {
        EXPECT_EQ(Delta(before, Ffmpeg(reason)), reason == c.ffmpeg ? 1 : 0) << reason;
      }
      EXPECT_EQ(Delta(before, kRunning), 0);
    }
    const double decoded = Delta(before, Frames("decoded"));
    const double predicted = Delta(before, Frames("predicted"));
    EXPECT_GE(decoded, c.min_decoded);
    EXPECT_LE(decoded, c.max_decoded);
    EXPECT_LE(predicted, decoded);
    EXPECT_GE(predicted, decoded - c.unpredicted);
    EXPECT_EQ(predicted, runner.calls() * (c.recording ? 1 : 0));
    EXPECT_EQ(Delta(before, Frames("dropped")), 0);  // fixed-size videos are not paced
    EXPECT_EQ(Delta(before, Frames("skipped")), 0);
    // Uploads of annotations and notices alike, each timed.
    const double calls = static_cast<double>(api.annotation_requests().size());
    EXPECT_GT(calls, 0);
    for (const char* outcome : {"ok", "error"}) {
      EXPECT_EQ(Delta(before, Uploads(outcome)), outcome == c.uploads ? calls : 0) << outcome;
    }
    EXPECT_EQ(Delta(before, kUploadCount), c.uploads.empty() ? 0 : calls);
  }
}

}  // namespace
}  // namespace tessaro_protocol

/*
 * Builds the Prometheus series for video tasks and turns the way a task or its ffmpeg process
 * ended into the counter to increment. The set is made on the first Get() and shared from then on,
 * so recording needs no lookup by label. Each task thread holds a VideoTaskRecord, which moves the
 * running gauge up on construction and down in Finish(). An atomic count of running tasks, kept
 * apart from the gauge, tells the last one to finish that the drop chance and lag gauges must go
 * back to 0.
 */
#include "auto_annotation/video_metrics.h"

#include <string>

#include "tessaro_protocol/common/metrics.h"

namespace tessaro_protocol {
namespace {

VideoMetrics* MakeVideoMetrics() {
  auto& tasks = metrics::RegisterCounter(
      "tessaro_runner_video_tasks_total",
      "Auto-annotation tasks ended, by outcome: completed (the video ended and everything was "
      "uploaded), failed (a task-failed notice was sent), stopped (stopped before the end).");
  auto& frames = metrics::RegisterCounter(
      "tessaro_runner_video_frames_total",
      "Video frames of auto-annotation tasks: decoded (read from ffmpeg), and of those predicted "
      "(went through the model), dropped (left out by the drop chance) or skipped (passed on "
      "without data because processing lagged).");
  auto& drop_chance = metrics::RegisterGauge(
      "tessaro_runner_video_drop_chance",
      "Probability of dropping a livestream frame, as last updated by any running task (with "
      "several tasks, the last writer wins); 0 when no task runs.");
  auto& lag = metrics::RegisterGauge(
      "tessaro_runner_video_lag_seconds",
      "How far frame processing lags behind the video's own clock at the latest frame decision "
      "of any running task (with several tasks, the last writer wins); 0 when no task runs.");
  auto& running = metrics::RegisterGauge("tessaro_runner_video_tasks_running",
                                         "Auto-annotation tasks whose thread is running.");
  auto& uploads = metrics::RegisterCounter(
      "tessaro_runner_video_uploads_total",
      "Annotation batch uploads of auto-annotation tasks, by outcome: ok, or error (the call "
      "failed or the API refused part of the batch).");
  auto& upload_duration =
      metrics::RegisterHistogram("tessaro_runner_video_upload_duration_seconds",
                                 "Time of each annotation batch upload call, in seconds.");
  auto& ffmpeg = metrics::RegisterCounter(
      "tessaro_runner_ffmpeg_exits_total",
      "ffmpeg processes of auto-annotation tasks ended, by reason: completed (exit status 0), "
      "error (non-zero exit status), signal (killed by a signal the task did not send), stopped "
      "(ended by the task because it stopped or failed).");
  // The label values passed below are a fixed set, so the number of series cannot grow while the
  // process runs.
  auto counter = [](prometheus::Family<prometheus::Counter>& family, const std::string& label,
                    const std::string& value) -> prometheus::Counter& {
    return family.Add({{label, value}});
  };
  // Designated initialisers must follow the declaration order in VideoMetrics, and each reference
  // member has to be bound here. running_tasks is left to its default of 0.
  return new VideoMetrics{
      .tasks_completed = counter(tasks, "outcome", "completed"),
      .tasks_failed = counter(tasks, "outcome", "failed"),
      .tasks_stopped = counter(tasks, "outcome", "stopped"),
      .frames_decoded = counter(frames, "disposition", "decoded"),
      .frames_predicted = counter(frames, "disposition", "predicted"),
      .frames_dropped = counter(frames, "disposition", "dropped"),
      .frames_skipped = counter(frames, "disposition", "skipped"),
      .drop_chance = drop_chance.Add({}),
      .lag_seconds = lag.Add({}),
      .tasks_running = running.Add({}),
      .uploads_ok = counter(uploads, "outcome", "ok"),
      .uploads_error = counter(uploads, "outcome", "error"),
      .upload_duration_seconds = upload_duration.Add({}, metrics::DurationBuckets()),
      .ffmpeg_completed = counter(ffmpeg, "reason", "completed"),
      .ffmpeg_error = counter(ffmpeg, "reason", "error"),
      .ffmpeg_signal = counter(ffmpeg, "reason", "signal"),
      .ffmpeg_stopped = counter(ffmpeg, "reason", "stopped"),
  };
}

}  // namespace

// The order of the tests decides overlapping cases: (0, true) is completed, (-9, true) is stopped,
// (-9, false) is signal and (1, false) is error.
FfmpegExit FfmpegExitOf(int returncode, bool ended_by_task) {
  if (returncode == 0) return FfmpegExit::kCompleted;
  if (ended_by_task) return FfmpegExit::kStopped;
  return returncode < 0 ? FfmpegExit::kSignal : FfmpegExit::kError;
}

VideoMetrics& VideoMetrics::Get() {
  // Initialisation of a local static is thread-safe, so tasks starting together get the same set.
  // If making it throws, nothing is kept and the next call tries again.
  static VideoMetrics* video_metrics = MakeVideoMetrics();  // never destroyed: used at exit
  return *video_metrics;
}

prometheus::Counter& VideoMetrics::task(VideoTaskOutcome outcome) {
  switch (outcome) {
    case VideoTaskOutcome::kCompleted:
      return tasks_completed;
    case VideoTaskOutcome::kFailed:
      return tasks_failed;
    // Leaves the switch for the return below it, so there is a result on every path without a
    // default label.
    case VideoTaskOutcome::kStopped:
      break;
  }
  return tasks_stopped;
}

prometheus::Counter& VideoMetrics::ffmpeg_exit(FfmpegExit reason) {
  switch (reason) {
    case FfmpegExit::kCompleted:
      return ffmpeg_completed;
    case FfmpegExit::kError:
      return ffmpeg_error;
    case FfmpegExit::kSignal:
      return ffmpeg_signal;
    case FfmpegExit::kStopped:
      break;
  }
  return ffmpeg_stopped;
}

VideoTaskRecord::VideoTaskRecord(VideoMetrics& metrics)
    : metrics_(metrics), counted_running_(metrics::Enabled()) {
  // Counted even with recording off, because Finish() subtracts unconditionally and relies on the
  // count to find the last task.
  metrics_.running_tasks.fetch_add(1);
  if (counted_running_) metrics_.tasks_running.Increment();
}

// Does nothing after an explicit Finish(), which has already set finished_.
VideoTaskRecord::~VideoTaskRecord() { Finish(VideoTaskOutcome::kStopped); }

void VideoTaskRecord::Finish(VideoTaskOutcome outcome) {
  if (finished_) return;
  finished_ = true;
  // The outcome follows the recording switch as it is now, the gauge as it was at construction. If
  // recording was turned on midway, the outcome is counted but the gauge is not decremented.
  if (metrics::Enabled()) metrics_.task(outcome).Increment();
  if (counted_running_) metrics_.tasks_running.Decrement();
  // A finished task's lag and drop chance would read as current ones. A task
  // starting meanwhile may lose its first value to this; its next one fixes
  // that.
  if (metrics_.running_tasks.fetch_sub(1) == 1 && metrics::Enabled()) {
    // fetch_sub returns the count before subtracting, so 1 means this was the last task; with two
    // running, the first to finish sees 2 and leaves the gauges alone. The subtraction stands
    // first in the condition so that it happens with recording off too.
    metrics_.drop_chance.Set(0);
    metrics_.lag_seconds.Set(0);
  }
}

}  // namespace tessaro_protocol

// Prometheus metrics of this process's auto-annotation (video) tasks, in
// metrics::DefaultRegistry() beside the runner's own. (metrics.h is another
// thing: the statistics each task uploads to the API.)
//
//   VideoMetrics& m = VideoMetrics::Get();
//   if (metrics::Enabled()) m.frames_decoded.Increment();
//
// Every series is created at 0 when the set is first made, so that a
// scraper sees it before its first event; tasks make the set when they are
// constructed. Callers record only while metrics::Enabled().
//
// Ownership: Get() makes the set once per process and never destroys it;
// the references point into the registry, which lives as long.
//
// Thread-safety: counters and gauges are atomics and the histogram locks
// itself, so any thread records without further locking: the task thread
// (frames, outcome, ffmpeg), the upload worker (uploads, drop chance) and
// the owner's thread (a destructor's last ffmpeg exit).
#ifndef TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_VIDEO_METRICS_H_
#define TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_VIDEO_METRICS_H_

#include <atomic>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

namespace tessaro_protocol {

// How a started task ended.
enum class VideoTaskOutcome {
  kCompleted,  // the video ended and everything was uploaded
  kFailed,     // the task sent its "task-failed" notice
  kStopped,    // stopped or cancelled before the end
};

// Why an ffmpeg process of a task ended.
enum class FfmpegExit {
  kCompleted,  // exit status 0
  kError,      // non-zero exit status (or hung after closing its output)
  kSignal,     // killed by a signal the task did not send
  kStopped,    // ended by the task, which was stopping or failing
};

// The exit reason of a reaped ffmpeg with `returncode` (ChildProcess's: the
// exit status, or the negated signal number). `ended_by_task`: the task had
// signalled it (or was stopping) while it ran; an exit status of 0 still
// counts as completed then, since ffmpeg had finished by itself.
FfmpegExit FfmpegExitOf(int returncode, bool ended_by_task);

struct VideoMetrics {
  // The process's set, made on first use. Throws ValueError when model code
  // took one of the names for a metric of another type first.
  static VideoMetrics& Get();

  prometheus::Counter& task(VideoTaskOutcome outcome);
  prometheus::Counter& ffmpeg_exit(FfmpegExit reason);

  // tessaro_runner_video_tasks_total{outcome}: one per started task, when
  // its thread finishes.
  prometheus::Counter& tasks_completed;
  prometheus::Counter& tasks_failed;
  prometheus::Counter& tasks_stopped;

  // tessaro_runner_video_frames_total{disposition}.
  prometheus::Counter& frames_decoded;    // every frame read from ffmpeg
  prometheus::Counter& frames_predicted;  // went through the model
  prometheus::Counter& frames_dropped;    // left out by the drop chance
  prometheus::Counter& frames_skipped;    // passed on without data: lagging

  // Last writer wins among tasks running at once; both are 0 once none runs.
  prometheus::Gauge& drop_chance;  // tessaro_runner_video_drop_chance
  prometheus::Gauge& lag_seconds;  // tessaro_runner_video_lag_seconds

  prometheus::Gauge& tasks_running;  // tessaro_runner_video_tasks_running

  // tessaro_runner_video_uploads_total{outcome}: one per batch upload call
  // that ended; "error" also when the API refused part of the batch.
  prometheus::Counter& uploads_ok;
  prometheus::Counter& uploads_error;
  // tessaro_runner_video_upload_duration_seconds: the same calls' times.
  prometheus::Histogram& upload_duration_seconds;

  // tessaro_runner_ffmpeg_exits_total{reason}: one per ffmpeg started.
  prometheus::Counter& ffmpeg_completed;
  prometheus::Counter& ffmpeg_error;
  prometheus::Counter& ffmpeg_signal;
  prometheus::Counter& ffmpeg_stopped;

  // Tasks counted as running by VideoTaskRecord, whether or not recording
  // was on: the gauges above go back to 0 when the last one ends.
  std::atomic<int> running_tasks{0};
};

// A task's life on its thread: counts the task as running from
// construction, and its outcome at Finish(). Destroyed unfinished (a thread
// that model code ended), it counts the task as stopped.
//
// Thread-safety: none; the task thread owns it.
class VideoTaskRecord {
 public:
  explicit VideoTaskRecord(VideoMetrics& metrics);
  ~VideoTaskRecord();

  VideoTaskRecord(const VideoTaskRecord&) = delete;
  VideoTaskRecord& operator=(const VideoTaskRecord&) = delete;

  // Counts `outcome` and the task as no longer running; later calls do
  // nothing.
  void Finish(VideoTaskOutcome outcome);

 private:
  VideoMetrics& metrics_;
  // Whether the running gauge was incremented (recording was on then), so
  // that switching recording meanwhile cannot unbalance it.
  const bool counted_running_;
  bool finished_ = false;
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_VIDEO_METRICS_H_

// An auto-annotation task: annotates one video with the runner's own model.
//
// The runner creates a task for a work item that carries an
// AutoAnnotationRequest. start() probes the video with ffprobe, launches an
// ffmpeg process that writes the chosen video stream as JPEG frames in a NUT
// container to a pipe, and starts the task thread, which demuxes and paces
// the frames, predicts each through BaseRunner::runner_item_predict(), keeps
// what the task's concept filter accepts, batches the resulting annotations
// and uploads them through a one-worker bounded upload executor. Progress
// (skipped frames, failed predictions, empty frames, completion, failure)
// is reported as notice annotations in the same stream.
//
//   AutoAnnotationTask task(item.id(), item.auto_annotation_request(), runner,
//                           {.base_url = runner_base_url});
//   RunnerItemOutput output = task.start();  // "Auto-annotation task started."
//   ...
//   task.is_done();       // true once the task thread finished its final steps
//   task.stop(/*wait=*/true);
//
// Contract:
// - The constructor validates the request in a fixed order and throws
//   ValueError, NotImplementedError or IndexError with fixed messages; it
//   starts nothing but the upload executor's consumer thread.
// - start() may be called once successfully; it throws when the probe or the
//   launch of ffmpeg fails (nothing is left running then but what the
//   destructor releases).
// - The frame loop ends when ffmpeg closes its output, and also at the next
//   packet once the task was asked to stop (frames still buffered in the
//   pipe are not predicted). An ffmpeg that exits with an error fails the
//   task ("task-failed") with its exit code, also when it had written frames
//   before, and when it wrote none.
// - Failures inside the task thread never escape: they are logged and
//   reported with a "task-failed" notice.
// - The request's authorization_value is handed to the SDK client only and
//   never written to the log.
// - The process's VideoMetrics (made at construction) count every started
//   task's frames, uploads, ffmpeg exit and outcome; the outcome and the
//   ffmpeg exit are counted before is_done() turns true.
//
// Ownership: the task owns the SDK client, the upload executor, the metrics
// collector and uploader, the frame drop chance controller, the frame logger,
// the watchdog, the ffmpeg child (kept until destruction, so its pipe and
// process handle are released by the destructor) and the task thread. It
// does not own the runner, which (with the runner's logger) must outlive the
// task. The destructor stops a task that is still running (as stop(true)),
// joins the task thread and shuts every helper thread down; nothing is left
// behind. A task owned by a std::shared_ptr keeps itself alive while its
// thread runs, so that the owner may drop its last reference anywhere, also
// in model code on the task thread: the task is then destroyed on its own
// thread once that thread has finished its work. A task not owned by a
// shared_ptr must not be destroyed on its own thread.
//
// Thread-safety: start(), refresh() and the destructor are called by the
// owner (the runner serialises them). stop() may be called from any thread
// and any number of times, also concurrently: from the owner, from the task
// thread (with wait=false) and from the watchdog's thread (wait=false). A
// stop(wait=true) issued on the task thread itself does not wait for it.
// is_done(), item_id() and task_id() may be called from any thread.

#ifndef TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_AUTO_ANNOTATION_TASK_H_
#define TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_AUTO_ANNOTATION_TASK_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "auto_annotation/annotation_upload.h"
#include "auto_annotation/child_process.h"
#include "auto_annotation/concept_filter.h"
#include "auto_annotation/frame_annotations.h"
#include "auto_annotation/frame_drop_chance.h"
#include "auto_annotation/frame_logger.h"
#include "auto_annotation/frame_pacer.h"
#include "auto_annotation/metrics.h"
#include "auto_annotation/task_logger.h"
#include "auto_annotation/task_settings.h"
#include "auto_annotation/video_metadata.h"
#include "auto_annotation/video_metrics.h"
#include "common/clock.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "sdk/auth_helper.h"
#include "sdk/inputs.h"
#include "tessaro_grpc/resources.pb.h"
#include "tessaro_grpc/service.pb.h"
#include "tessaro_protocol/runner/base_runner.h"
#include "tessaro_protocol/runner/task_handle.h"
#include "utils/batcher.h"
#include "utils/event.h"
#include "utils/watchdog.h"

namespace tessaro_protocol {

// Options of a task beyond the request: those of the SDK client, and the
// seams that tests use.
struct AutoAnnotationTaskOptions {
  // Passed unchanged to the SDK's Inputs client.
  std::string base_url = tessaro_protocol::kDefaultBaseUrl;
  std::string root_certificates;
  // The module settings; by default those read from the environment.
  TaskModuleSettings settings = TaskSettings();
  // Monotonic clock of the pacing, batching, watchdog and metrics.
  std::shared_ptr<Clock> clock = DefaultClock();
  // Uniform [0, 1) source for frame dropping; empty: the default source.
  FramePacer::RandomSource random;
  VideoProbeOptions probe;
};

class AutoAnnotationTask final : public TaskHandle,
                                 public std::enable_shared_from_this<AutoAnnotationTask> {
 public:
  // Validates `request` and builds the task's parts. Throws ValueError,
  // NotImplementedError or IndexError (see the header comment).
  AutoAnnotationTask(std::string item_id, const tessaro_grpc::AutoAnnotationRequest& request,
                     BaseRunner& runner, AutoAnnotationTaskOptions options = {});
  ~AutoAnnotationTask() override;

  AutoAnnotationTask(const AutoAnnotationTask&) = delete;
  AutoAnnotationTask& operator=(const AutoAnnotationTask&) = delete;

  // Probes the video, launches ffmpeg and the task thread, and returns the
  // SUCCESS output "Auto-annotation task started.". Throws RuntimeError
  // "Auto-annotation task was already started." on a second call, ValueError
  // "At least one task concept must be provided" without task concepts, and
  // the probe's or the launch's error.
  tessaro_grpc::RunnerItemOutput start() override;

  // A later item for the same task id: changes nothing.
  void refresh(const std::string& item_id,
               const tessaro_grpc::AutoAnnotationRequest& request) override;

  // Asks the task to stop. With `wait`, terminates ffmpeg, waits for the task
  // thread and uploads every pending batch before returning; without it,
  // kills ffmpeg, discards pending batches and returns at once.
  void stop(bool wait = true) override;

  // Whether the task thread has finished its final steps.
  bool is_done() const override { return done_.is_set(); }

  const std::string& item_id() const override { return item_id_; }
  const std::string& task_id() const { return task_id_; }
  bool is_livestream() const { return is_livestream_; }

 private:
  void SetupBasedOnVideoMetadata(const VideoMetadata& video_metadata);
  // The task thread's body; never throws.
  void Run(int fd);
  // Pulls, paces and predicts every frame of `fd`'s NUT stream.
  void ReadFrames(int fd, Batcher<tessaro_grpc::Annotation>& batcher);
  // After the end of the frames: an ffmpeg that failed (or was killed by
  // anyone but a stop) ends its stream early, as the end of the video would;
  // only its exit status tells the two apart. Throws RuntimeError then.
  // Records the exit unless the task was stopping.
  void CheckFfmpegSucceeded();
  // Kills ffmpeg if it still runs, reaps it and records why it ended.
  void EndFfmpeg();
  // Counts ffmpeg's exit under `reason`; only the first call counts.
  void RecordFfmpegExit(FfmpegExit reason);
  void PredictAndBatch(std::optional<Duration> frame_time, std::string jpeg,
                       Batcher<tessaro_grpc::Annotation>& batcher);
  void SendNotice(std::optional<Duration> frame_time, const std::string& notice,
                  Batcher<tessaro_grpc::Annotation>& batcher, bool force = false,
                  const std::map<std::string, std::string>& additional_metadata = {});
  void Cleanup(bool wait);
  void WatchdogTimeout();
  // Joins the task thread unless called on it; true when no task thread is
  // running anymore (joined, or never started).
  bool JoinThread() TESSARO_EXCLUDES(join_mu_);
  bool OnTaskThread() const;
  ChildProcess* ffmpeg() const TESSARO_EXCLUDES(mu_);

  const std::string item_id_;
  const std::string task_id_;
  const AutoAnnotationTaskOptions options_;
  TaskLogger logger_;
  const std::string video_url_;
  BaseRunner& runner_;
  VideoMetrics& video_metrics_;
  const ConceptFilter concept_filter_;
  std::unique_ptr<tessaro_protocol::Inputs> client_;
  std::string input_id_;
  std::string model_version_id_;
  uint32_t sample_ms_ = 0;
  AnnotationTarget target_;

  Event stop_;
  Event done_;
  Event at_least_one_predict_annotation_success_;
  bool is_livestream_ = false;  // written by start() before the task thread exists

  std::unique_ptr<AnnotationUploadExecutor> executor_;
  std::unique_ptr<MetricsCollector> metrics_collector_;
  std::unique_ptr<MetricsUploader> metrics_uploader_;
  std::unique_ptr<FrameDropChanceController> frame_drop_chance_controller_;  // livestreams
  std::unique_ptr<FrameLogger> frame_logger_;                                // task thread only
  std::unique_ptr<Watchdog> watchdog_;
  std::unique_ptr<AnnotationUpload> upload_;

  mutable Mutex mu_;
  std::unique_ptr<ChildProcess> ffmpeg_ TESSARO_GUARDED_BY(mu_);
  mutable Mutex join_mu_;  // serialises joins of thread_
  std::thread thread_ TESSARO_GUARDED_BY(join_mu_);
  // Set by the task thread itself as its first step.
  std::atomic<std::thread::id> task_thread_id_{};
  // Set by the first RecordFfmpegExit(): the task thread's, or else the
  // destructor's.
  std::atomic<bool> ffmpeg_exit_recorded_{false};
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_AUTO_ANNOTATION_TASK_H_

// The upload path of an auto-annotation task: batches of annotations go from
// the task's batcher into jobs on its bounded upload executor, each job
// uploads its batch through the SDK client, and the outcome feeds the task's
// metrics, frame drop chance, upload watchdog and success flag.
//
//   AnnotationUpload upload({.logger = log, .client = client, ...});
//   batcher.add(MakeAnnotations(...));
//   upload.SubmitReady(batcher);  // full batches; once the interval passed, one more
//   upload.SubmitReady(batcher, /*force=*/true);  // everything, at the end
//
// A job never retries its batch. A batch counts as uploaded only when every
// annotation in it went through; otherwise only the annotations that failed
// are counted (as failed) and the success flag is left alone.
//
// Ownership: an AnnotationUpload owns nothing. The task owns the executor,
// the client, the metrics collector, the watchdog, the flags and the logger,
// and must shut the executor down with wait (or wait for it otherwise)
// before destroying this object or anything it refers to, since queued jobs
// and the executor's callbacks call into them.
//
// Threads:
// - SubmitReady() runs on the task thread only, like the batcher it reads.
// - Upload() runs on the executor's single worker, one batch at a time.
// - OnQueueFullBlock() runs on the task thread inside Submit(), with the
//   executor's lock held: it only logs.
// - OnQueueFullDrop() runs on whichever thread caused the drop (the task
//   thread in Submit(), or the thread shutting the executor down), with the
//   executor's lock released.
// The object has no mutable state of its own except the frame drop chance
// controller pointer, which is atomic; everything it calls is safe for
// concurrent use.
#ifndef TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_ANNOTATION_UPLOAD_H_
#define TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_ANNOTATION_UPLOAD_H_

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "auto_annotation/frame_drop_chance.h"
#include "auto_annotation/metrics.h"
#include "auto_annotation/task_logger.h"
#include "auto_annotation/video_metrics.h"
#include "common/clock.h"
#include "sdk/inputs.h"
#include "tessaro_grpc/resources.pb.h"
#include "utils/batcher.h"
#include "utils/event.h"
#include "utils/thread_pool_executor_limited_deque.h"
#include "utils/watchdog.h"

namespace tessaro_protocol {

using AnnotationBatch = std::vector<tessaro_grpc::Annotation>;
using AnnotationUploadExecutor = ThreadPoolExecutorLimitedDeque<AnnotationBatch>;

// The newest frame time over every frame of every annotation in `batch`
// (frame times are whole milliseconds), or nullopt when no annotation has a
// frame, as for a batch of notices.
std::optional<Duration> AnnotationsBatchMaxFrameTime(const AnnotationBatch& batch);

class AnnotationUpload {
 public:
  // What the upload path uses of its task; none of it is owned. Meant to be
  // given by name, so that a missing part fails to compile.
  struct TaskParts {
    TaskLogger& logger;
    tessaro_protocol::Inputs& client;
    AnnotationUploadExecutor& executor;  // one worker: uploads run in order
    MetricsCollector& metrics_collector;
    Watchdog& watchdog;  // reset after every upload call that returns
    const Event& stop;   // the task's stop flag
    Event& success;      // set once a batch with a predicted annotation went through
    std::shared_ptr<Clock> clock = DefaultClock();  // measures upload time
  };

  explicit AnnotationUpload(TaskParts parts);

  AnnotationUpload(const AnnotationUpload&) = delete;
  AnnotationUpload& operator=(const AnnotationUpload&) = delete;

  // Options for the task's upload executor: one worker, `max_queue_size`
  // pending batches, kBlock (the task switches to kDrop for a livestream), and
  // queue-full callbacks that forward to `*upload`. The executor has to
  // exist before `upload` (which refers to it), so `upload` may still be
  // unconstructed here; it must exist before the first Submit() and outlive
  // the executor's last callback.
  static AnnotationUploadExecutor::Options ExecutorOptions(
      AnnotationUpload* upload, int max_queue_size, std::shared_ptr<Clock> clock = DefaultClock());

  // Uses `controller` (not owned; nullptr for none) from the next upload on:
  // each upload first adjusts the drop chance and reports a new value to the
  // metrics (the task's and the process's). Set by the task once it knows it has a livestream; the
  // controller must outlive the executor's last job.
  void set_frame_drop_chance_controller(FrameDropChanceController* controller) {
    frame_drop_chance_controller_.store(controller, std::memory_order_release);
  }

  // Submits every batch that `batcher` releases (with `force`, all of its
  // contents, in batches of at most its batch size) as upload jobs, oldest
  // first, and returns how many. Returns once they are queued, not
  // uploaded; may wait (kBlock) or discard the oldest pending batch (kDrop)
  // on a full queue. Throws the executor's RuntimeError after its shutdown.
  int SubmitReady(Batcher<tessaro_grpc::Annotation>& batcher, bool force = false);

  // The upload job: uploads `batch` in one call and records the outcome,
  // also in VideoMetrics (the call's outcome and duration). Errors of the
  // call are logged with their trace and count the whole batch as failed;
  // they do not escape.
  void Upload(const AnnotationBatch& batch);

  // The executor's block callback: logs that the task thread waits for room
  // for `task`'s batch.
  void OnQueueFullBlock(const AnnotationUploadExecutor::Task& task);

  // The executor's drop callback: logs why `task`'s batch is discarded
  // ("stop signal", "shutdown" or "overload") and counts it as dropped.
  void OnQueueFullDrop(const AnnotationUploadExecutor::Task& task);

 private:
  TaskLogger& logger_;
  tessaro_protocol::Inputs& client_;
  AnnotationUploadExecutor& executor_;
  MetricsCollector& metrics_collector_;
  Watchdog& watchdog_;
  const Event& stop_;
  Event& success_;
  const std::shared_ptr<Clock> clock_;
  VideoMetrics& video_metrics_ = VideoMetrics::Get();
  // Set once by the task thread, read by the worker.
  std::atomic<FrameDropChanceController*> frame_drop_chance_controller_{nullptr};
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_ANNOTATION_UPLOAD_H_

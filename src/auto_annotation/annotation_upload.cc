/*
 * Turns batched annotations into upload jobs, and each job's result into the signals the rest of
 * the task acts on. SubmitReady() drains the batcher into the executor, whose worker calls
 * Upload(); that adjusts the drop chance, makes the client call and then updates the metrics, the
 * watchdog and the success flag. The executor calls back into OnQueueFullBlock() or
 * OnQueueFullDrop() when a batch has to wait or is discarded. Log lines about a batch carry its
 * newest frame time.
 */
#include "auto_annotation/annotation_upload.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "auto_annotation/frame_annotations.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/metrics.h"

namespace tessaro_protocol {
namespace {

// The frame time of a batch's log lines.
FrameTime BatchFrameTime(const AnnotationBatch& batch) {
  return FrameTimeOf(AnnotationsBatchMaxFrameTime(batch));
}

int Count(const AnnotationBatch& batch) { return static_cast<int>(batch.size()); }

}  // namespace

std::optional<Duration> AnnotationsBatchMaxFrameTime(const AnnotationBatch& batch) {
  // Stays empty until a frame is seen, so a batch whose newest frame is at 0 ms gives 0 and not
  // nullopt. Frame times of 40, 120 and 80 give 120 ms.
  std::optional<uint64_t> max_ms;
  for (const tessaro_grpc::Annotation& annotation : batch) {
    for (const tessaro_grpc::Frame& frame : annotation.data().frames()) {
      max_ms = std::max(max_ms.value_or(0), frame.frame_info().time());
    }
  }
  if (!max_ms) return std::nullopt;
  return std::chrono::milliseconds(*max_ms);
}

AnnotationUpload::AnnotationUpload(TaskParts parts)
    : logger_(parts.logger),
      client_(parts.client),
      executor_(parts.executor),
      metrics_collector_(parts.metrics_collector),
      watchdog_(parts.watchdog),
      stop_(parts.stop),
      success_(parts.success),
      clock_(std::move(parts.clock)) {}

AnnotationUploadExecutor::Options AnnotationUpload::ExecutorOptions(AnnotationUpload* upload,
                                                                    int max_queue_size,
                                                                    std::shared_ptr<Clock> clock) {
  return {
      .max_workers = 1,
      .max_queue_size = max_queue_size,
      .queue_full_behavior = QueueFullBehavior::kBlock,
      .block_callback = [upload](const auto& task) { upload->OnQueueFullBlock(task); },
      .drop_callback = [upload](const auto& task) { upload->OnQueueFullDrop(task); },
      .clock = std::move(clock),
      .thread_name_prefix = "annotation-upload",
  };
}

int AnnotationUpload::SubmitReady(Batcher<tessaro_grpc::Annotation>& batcher, bool force) {
  int submitted = 0;
  // get() is asked again after each submission, so a backlog of several batches leaves in one
  // call. An empty batch ends the loop just as nullopt does.
  for (std::optional<AnnotationBatch> batch = batcher.get(force); batch && !batch->empty();
       batch = batcher.get(force)) {
    // The job's outcome is recorded by Upload() itself; nobody waits for it.
    executor_.Submit([this](AnnotationBatch& job) { Upload(job); }, std::move(*batch));
    ++submitted;
  }
  return submitted;
}

void AnnotationUpload::Upload(const AnnotationBatch& batch) {
  const FrameTime frame_time = BatchFrameTime(batch);
  logger_.info(frame_time, "uploading batch of %d annotations", Count(batch));

  // The acquire pairs with the release store in the setter, so a worker that sees the pointer also
  // sees a fully built controller.
  FrameDropChanceController* controller =
      frame_drop_chance_controller_.load(std::memory_order_acquire);
  if (controller != nullptr) {
    // A value only when the controller's update interval has passed.
    if (const std::optional<double> chance = controller->adjust()) {
      metrics_collector_.update_frame_drop_chance(*chance);
      if (metrics::Enabled()) video_metrics_.drop_chance.Set(*chance);
    }
  }

  // Started after the drop chance work, so the measured time covers the client call and, when it
  // throws, the logging of its trace.
  const Duration start = clock_->MonotonicNow();
  AnnotationBatch failed;
  try {
    failed =
        client_.upload_annotations(batch,
                                   /*show_log=*/logger_.IsEnabledFor(TaskLogger::Level::kDebug));
    // The call went through, even if the API refused some annotations: the
    // path to the API is alive.
    watchdog_.reset();
  } catch (const std::exception&) {
    logger_.error(frame_time, "%s",
                  "failed to upload annotations\n" + ExceptionTrace(std::current_exception()));
    // A throwing call returns no list of refused annotations, so the whole batch counts as failed.
    // The watchdog reset was skipped too, so its timeout keeps running.
    failed = batch;
  }
  const auto upload_time = std::chrono::duration_cast<Micros>(clock_->MonotonicNow() - start);
  if (metrics::Enabled()) {
    (failed.empty() ? video_metrics_.uploads_ok : video_metrics_.uploads_error).Increment();
    video_metrics_.upload_duration_seconds.Observe(
        std::chrono::duration<double>(upload_time).count());
  }

  if (!failed.empty()) {
    // With 3 of 100 annotations refused this records 3 failed; the other 97 are not counted as
    // uploaded, and success_ is not set by this batch.
    metrics_collector_.record_annotations_failed(Count(failed), upload_time);
    return;
  }
  metrics_collector_.record_annotations_uploaded(Count(batch), upload_time);
  // Notices travel in the same batches as predictions but must not set the flag: the task reads it
  // at its end to tell whether a prediction was uploaded.
  const bool has_prediction = std::any_of(
      batch.begin(), batch.end(),
      [](const tessaro_grpc::Annotation& annotation) { return !NoticeOf(annotation).has_value(); });
  if (has_prediction) success_.set();
}

void AnnotationUpload::OnQueueFullBlock(const AnnotationUploadExecutor::Task& task) {
  const AnnotationBatch& batch = task.payload;
  logger_.debug(BatchFrameTime(batch),
                "waiting to upload batch of %d annotations due to full queue...", Count(batch));
}

void AnnotationUpload::OnQueueFullDrop(const AnnotationUploadExecutor::Task& task) {
  // First match wins: a stopping task also shuts its executor down.
  const char* drop_reason = "overload";
  if (stop_.is_set()) {
    drop_reason = "stop signal";
  } else if (executor_.is_shutdown()) {
    drop_reason = "shutdown";
  }
  const AnnotationBatch& batch = task.payload;
  logger_.warning(BatchFrameTime(batch), "dropping batch of %d annotations due to %s", Count(batch),
                  drop_reason);
  metrics_collector_.record_batch_dropped(Count(batch));
}

}  // namespace tessaro_protocol

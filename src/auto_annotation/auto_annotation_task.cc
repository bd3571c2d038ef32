/*
 * Annotates one video in the background: an ffmpeg child writes frames to a pipe, and the task's
 * own thread reads them, paces them, has the runner predict them and batches the annotations for
 * the upload executor. The constructor checks the request and wires the parts together; start()
 * probes the video and launches ffmpeg and then the thread, whose Run() ends with a completed or
 * failed notice unless the task was stopped. A stop can come from the owner, the watchdog or the
 * task thread itself, and it sets stop_ before anything else so that the other threads can tell a
 * stop from a failure. mu_ guards the ffmpeg pointer and join_mu_ the thread object; done_ is set
 * once cleanup is over.
 */
#include "auto_annotation/auto_annotation_task.h"

#include <cxxabi.h>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/text_format.h>

#include "auto_annotation/duration_text.h"
#include "auto_annotation/ffmpeg_command.h"
#include "auto_annotation/nut_demuxer.h"
#include "auto_annotation/subprocess.h"
#include "runner/start_bound_thread.h"
#include "runner/task_registry.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/metrics.h"

namespace tessaro_protocol {
namespace {

using std::chrono::duration_cast;
using tessaro_grpc::Annotation;
using tessaro_grpc::AutoAnnotationRequest;

// How long ffmpeg may take to exit once it has closed its output.
constexpr std::chrono::milliseconds kFfmpegExitTimeout(10000);

// Steps 1 and 2 of the checks: the task id, consistent with the request.
std::string CheckedTaskId(const std::string& item_id, const AutoAnnotationRequest& request) {
  // Runs from the constructor's initialiser list, so a mismatch ends construction before the
  // constructor's body builds the client or the executor.
  std::string task_id = internal::ExtractTaskIdFromRunnerItemId(item_id);
  if (task_id != request.task().id()) {
    throw ValueError(fmt::format(
        "Mismatched task ID in auto annotation request. item_id is '{}', but request.task.id is "
        "'{}'.",
        item_id, request.task().id()));
  }
  return task_id;
}

std::string CheckedVideoUrl(const AutoAnnotationRequest& request) {
  // Zero inputs and two inputs are both refused, which also makes inputs(0) below valid.
  if (request.post_model_outputs_request().inputs_size() != 1) {
    throw ValueError("Expected exactly one input for auto-annotation task.");
  }
  const std::string& url = request.post_model_outputs_request().inputs(0).data().video().url();
  // Protobuf reads an unset message as its default, so this one check covers a missing data, video
  // or url field.
  if (url.empty()) throw ValueError("Input video URL is missing.");
  return url;
}

}  // namespace

// Checks the request in a fixed order, so the first failing check decides the exception, and then
// builds the parts so that each one exists before another takes a reference to it. ffmpeg and the
// task thread wait for start().
AutoAnnotationTask::AutoAnnotationTask(std::string item_id, const AutoAnnotationRequest& request,
                                       BaseRunner& runner, AutoAnnotationTaskOptions options)
    : item_id_(std::move(item_id)),
      task_id_(CheckedTaskId(item_id_, request)),
      options_(std::move(options)),
      logger_(runner.logger(), task_id_),
      video_url_(CheckedVideoUrl(request)),
      runner_(runner),
      video_metrics_(VideoMetrics::Get()),
      concept_filter_(request.task().concepts()),
      stop_(options_.clock),
      done_(options_.clock),
      at_least_one_predict_annotation_success_(options_.clock) {
  const tessaro_grpc::Task& task = request.task();
  if (task.user_id().empty()) throw ValueError("User ID is missing in auto-annotation request.");
  if (task.app_id().empty()) throw ValueError("App ID is missing in auto-annotation request.");
  client_ = std::make_unique<tessaro_protocol::Inputs>(
      task.user_id(), task.app_id(), request.authorization_value(), options_.base_url,
      options_.root_certificates);
  client_->set_logger(&logger_);
  if (task.input_source().type() != tessaro_grpc::TaskInputSource::INPUT) {
    throw NotImplementedError(fmt::format("Input source type {} not supported.",
                                          static_cast<int>(task.input_source().type())));
  }
  input_id_ = task.input_source().id();
  if (input_id_.empty()) throw ValueError("Input ID is missing in auto-annotation request.");
  // workers(0) below needs at least one element. Further workers are ignored.
  if (task.worker().workers_size() == 0) throw IndexError("list index out of range");
  model_version_id_ = task.worker().workers(0).model().model_version().id();
  if (model_version_id_.empty()) {
    throw ValueError("Model version ID is missing in auto-annotation request.");
  }
  sample_ms_ = task.sample_ms();
  target_ = AnnotationTarget{input_id_, task_id_, model_version_id_};

  const TaskModuleSettings& settings = options_.settings;
  // The null pointer is never followed: both callbacks that would forward to it are replaced below
  // by ones that look up upload_ when they run. The indirection is needed because the executor and
  // the upload path refer to each other.
  AnnotationUploadExecutor::Options executor_options = AnnotationUpload::ExecutorOptions(
      nullptr, settings.annotations_upload_queue_size, options_.clock);
  // upload_ is built below, before anything is submitted.
  executor_options.block_callback = [this](const AnnotationUploadExecutor::Task& t) {
    upload_->OnQueueFullBlock(t);
  };
  executor_options.drop_callback = [this](const AnnotationUploadExecutor::Task& t) {
    upload_->OnQueueFullDrop(t);
  };
  executor_ = std::make_unique<AnnotationUploadExecutor>(std::move(executor_options));
  metrics_collector_ = std::make_unique<MetricsCollector>(*executor_, options_.clock);
  metrics_uploader_ = std::make_unique<MetricsUploader>(
      *metrics_collector_, *client_, input_id_, task_id_, model_version_id_,
      settings.metrics_upload_interval, logger_, options_.clock);
  frame_logger_ =
      std::make_unique<FrameLogger>(logger_, 1.0, metrics_collector_.get(), options_.clock);
  // frame_delay_stop serves twice: as the longest time without an upload call returning, here, and
  // as a limit of the frame pacer in ReadFrames().
  watchdog_ = std::make_unique<Watchdog>(
      settings.frame_delay_stop, [this] { WatchdogTimeout(); }, options_.clock);
  upload_ = std::make_unique<AnnotationUpload>(AnnotationUpload::TaskParts{
      .logger = logger_,
      .client = *client_,
      .executor = *executor_,
      .metrics_collector = *metrics_collector_,
      .watchdog = *watchdog_,
      .stop = stop_,
      .success = at_least_one_predict_annotation_success_,
      .clock = options_.clock,
  });
}

// The last reference may be dropped by the owner or by the task thread itself, and the two cases
// end the thread differently. Both then stop the helpers, because those refer to members that are
// about to be destroyed.
AutoAnnotationTask::~AutoAnnotationTask() {
  if (OnTaskThread()) {
    // The task thread dropped the last reference once its work was over
    // (see start()): it cannot join itself, and returns right after this.
    MutexLock lock(&join_mu_);
    // Destroying a std::thread that is still joinable terminates the process.
    if (thread_.joinable()) thread_.detach();
  } else {
    // Read under the lock but used after releasing it, because stop() takes join_mu_ again through
    // JoinThread().
    bool running;
    {
      MutexLock lock(&join_mu_);
      running = thread_.joinable();
    }
    if (running && !done_.is_set()) {
      try {
        // Needed only while the work is still going on; once done_ is set, the thread has little
        // left to do and joining it is enough.
        stop(/*wait=*/true);
      } catch (const std::exception& e) {
        logger_.error("error stopping auto-annotation task: %s", e.what());
      }
    }
    // Covers a thread whose work was already done and a stop() that threw before joining. After a
    // successful stop() it finds nothing to join.
    JoinThread();
  }
  // Whatever ran or not: no helper thread outlives the parts it uses.
  try {
    // Left to do only when model code ended the task thread, or the thread
    // never started after ffmpeg did.
    if (ffmpeg() != nullptr && !ffmpeg_exit_recorded_.load()) EndFfmpeg();
    // Same order as Cleanup(), repeated for a task that was never started or whose cleanup did not
    // finish.
    watchdog_->stop();
    executor_->Shutdown(/*wait=*/true, /*cancel_futures=*/false);
    metrics_uploader_->stop(/*wait=*/true);
  } catch (const std::exception& e) {
    logger_.error("error cleaning up auto-annotation task: %s", e.what());
  }
}

// Everything that can fail early (concepts, probe, command line) comes before the child process is
// created. The ffmpeg pointer doubles as the mark that the task was started, and it stays set
// after the run, so a task runs at most once.
tessaro_grpc::RunnerItemOutput AutoAnnotationTask::start() {
  if (ffmpeg() != nullptr) throw RuntimeError("Auto-annotation task was already started.");
  if (concept_filter_.task_concepts().empty()) {
    throw ValueError("At least one task concept must be provided");
  }
  logger_.info("Starting auto-annotation task on video from %s", video_url_);
  const VideoMetadata video_metadata = GetVideoMetadata(video_url_, logger_, options_.probe);
  logger_.debug(
      "Video metadata: {'highest_resolution_stream_index': %d, 'width': %d, 'height': %d, "
      "'duration_seconds': %f}",
      video_metadata.highest_resolution_stream_index(), video_metadata.width(),
      video_metadata.height(), video_metadata.duration_seconds());
  SetupBasedOnVideoMetadata(video_metadata);

  const std::vector<std::string> argv = FfmpegCommand(
      video_url_, video_metadata.highest_resolution_stream_index(), sample_ms_, options_.settings);
  logger_.debug("Starting subprocess: %s", FormatCommandLine(argv));
  auto child = std::make_unique<ChildProcess>(argv);
  // Taken before the child is moved into ffmpeg_, since the local pointer is null afterwards.
  const int fd = child->stdout_fd();
  {
    // Must be set before the thread starts: the thread uses ffmpeg() without a null check, and
    // stop() needs it to find the process.
    MutexLock lock(&mu_);
    ffmpeg_ = std::move(child);
  }
  {
    // Held across the assignment, so that a stop() from another thread sees either no thread or
    // one it can join.
    MutexLock lock(&join_mu_);
    // Held by the thread until its work is over, so that an owner dropping
    // its last reference meanwhile (even from model code on this thread)
    // cannot destroy the task under it. Empty when not shared-owned.
    std::shared_ptr<AutoAnnotationTask> self = weak_from_this().lock();
    // The thread stores its id before calling Run(), so that OnTaskThread() answers correctly for
    // whatever Run() calls. The lambda is mutable because it resets its own reference at the end.
    thread_ = std::thread([this, self = std::move(self), fd]() mutable {
      task_thread_id_.store(std::this_thread::get_id());
      {
        // A stop() from model code here must not wait for the runner's
        // start(), which waits for this thread.
        internal::ScopedStartBoundThread start_bound;
        Run(fd);
      }
      self.reset();  // may destroy the task: nothing of it is used after this
    });
  }

  // Reports only that the work was launched. Later failures cannot reach this response and are
  // sent as a notice instead.
  tessaro_grpc::RunnerItemOutput output;
  tessaro_grpc::Status* status = output.mutable_multi_output_response()->mutable_status();
  status->set_code(tessaro_grpc::SUCCESS);
  status->set_description("Auto-annotation task started.");
  return output;
}

void AutoAnnotationTask::refresh(const std::string& /*item_id*/,
                                 const tessaro_grpc::AutoAnnotationRequest& /*request*/) {}

void AutoAnnotationTask::SetupBasedOnVideoMetadata(const VideoMetadata& video_metadata) {
  // A duration of exactly -1.0 marks a stream without an end; 12.5 means a fixed-size video. A
  // livestream cannot wait for slow uploads, so its queue discards batches, while a fixed-size
  // video makes the task thread wait and loses none to a full queue. start() calls this before the
  // thread exists, so ReadFrames() can read the results without a lock.
  is_livestream_ = video_metadata.duration_seconds() == -1.0;
  if (is_livestream_) {
    logger_.info("Livestream video detected");
    frame_drop_chance_controller_ = std::make_unique<FrameDropChanceController>(
        *executor_, options_.settings.frame_drop_chance_update_interval, options_.clock);
    upload_->set_frame_drop_chance_controller(frame_drop_chance_controller_.get());
    executor_->set_queue_full_behavior(QueueFullBehavior::kDrop);
  } else {
    logger_.info("Fixed-size video detected (duration=%.2fs)", video_metadata.duration_seconds());
    executor_->set_queue_full_behavior(QueueFullBehavior::kBlock);
  }
}

void AutoAnnotationTask::stop(bool wait) {
  // Set before ffmpeg is touched, so that the task thread takes the broken stream and exit code
  // that follow for a stop, and discarded batches are logged with the right reason.
  stop_.set();
  // The task thread must never wait for itself.
  const bool may_wait = wait && !OnTaskThread();
  std::exception_ptr error;
  try {
    ChildProcess* const process = ffmpeg();
    if (process != nullptr) {
      // A caller that can wait lets ffmpeg end by itself; otherwise it is killed so that the final
      // Wait() is short.
      if (may_wait) {
        process->Terminate();
      } else {
        process->Kill();
      }
    }
    const bool thread_over = may_wait && JoinThread();
    // ffmpeg may be blocked writing to a full pipe that the finished task thread no longer reads.
    // Draining it until the end lets ffmpeg go on and exit; without that, Wait() could block for
    // good.
    if (process != nullptr && !process->Poll().has_value()) {
      // Only with the task thread over is nobody else reading the pipe.
      if (thread_over) {
        char buffer[1 << 16];
        while (process->Read(buffer, sizeof(buffer)) > 0) {
        }
      }
      process->Wait();
    }
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread must unwind
  } catch (...) {
    // Kept until after Cleanup(), so that trouble with the process does not leave the helpers
    // running.
    error = std::current_exception();
  }
  // Passes wait rather than may_wait: the task thread cannot join itself, but it can wait for the
  // uploads.
  Cleanup(wait);
  if (error) std::rethrow_exception(error);
}

// With wait, queued batches are still uploaded; without it, they are cancelled. The watchdog goes
// first so that it cannot fire while the last uploads drain, and the metrics uploader last so that
// it outlives the jobs that feed the collector. It can run more than once for a task.
void AutoAnnotationTask::Cleanup(bool wait) {
  logger_.debug("Cleaning up auto-annotation task");
  watchdog_->stop();
  executor_->Shutdown(/*wait=*/wait, /*cancel_futures=*/!wait);
  metrics_uploader_->stop(wait);
}

void AutoAnnotationTask::WatchdogTimeout() {
  logger_.error("stopping auto-annotation task due to not uploading a batch for %s",
                DurationText(duration_cast<Micros>(watchdog_->interval())));
  // No upload call has returned for the whole interval, so draining the queue could take just as
  // long. Not waiting kills ffmpeg and cancels the queued batches.
  stop(/*wait=*/false);
}

// Body of the task thread. The inner try turns a failure into a failed notice; the outer one
// catches what goes wrong while sending that notice, and exceptions not derived from
// std::exception. Cleanup, outcome and done_ follow in both cases.
void AutoAnnotationTask::Run(int fd) {
  VideoTaskRecord record(video_metrics_);
  // Neither completed nor failed: stopped, by the owner or by the task itself
  // (lagging too far, or not uploading).
  VideoTaskOutcome outcome = VideoTaskOutcome::kStopped;
  Batcher<Annotation> batcher(options_.settings.annotations_upload_batch_size,
                              options_.settings.annotations_upload_batch_interval, options_.clock);
  std::exception_ptr notice_error;
  try {
    try {
      metrics_uploader_->start();
      watchdog_->start();
      ReadFrames(fd, batcher);
      // A crashed ffmpeg also just closes its output, so only the exit status tells a complete
      // video from a cut one.
      CheckFfmpegSucceeded();
      // Sends the annotations left in a partly filled batch; they must be uploaded before the
      // success flag is read below.
      upload_->SubmitReady(batcher, /*force=*/true);
      logger_.debug("waiting for all annotation uploads to finish...");
      executor_->WaitUntilIdle(&stop_);
      // The wait may have ended because of a stop, and then neither a completed notice nor a
      // failure is due.
      if (!stop_.is_set() && !executor_->is_shutdown()) {
        // Notices do not set this flag, so a run whose frames were all skipped or gave no matching
        // concept ends as failed, like one whose uploads all failed.
        if (!at_least_one_predict_annotation_success_.is_set()) {
          throw RuntimeError("No predicted annotations were uploaded successfully.");
        }
        SendNotice(std::nullopt, kTaskCompletedNotice, batcher, /*force=*/true);
        outcome = VideoTaskOutcome::kCompleted;
      }
    } catch (const std::exception& e) {
      // What a stop breaks on its way (a shut-down executor) is no failure.
      if (!stop_.is_set()) outcome = VideoTaskOutcome::kFailed;
      logger_.exception("Auto-annotation task %s failed.", task_id_);
      // Throws when the executor was already shut down; the outer handlers pick that up.
      SendNotice(std::nullopt, kTaskFailedNotice, batcher, /*force=*/true, {{"error", e.what()}});
    }
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread must unwind
  } catch (...) {
    if (!stop_.is_set()) outcome = VideoTaskOutcome::kFailed;
    // An exception leaving the thread function would terminate the process, so it is kept and
    // logged after the cleanup.
    notice_error = std::current_exception();
  }
  try {
    // After a stop, stop() does this itself. Otherwise waiting matters, because the final notice
    // has only just been queued.
    if (!stop_.is_set()) Cleanup(/*wait=*/true);
    // A task that failed before the end of its frames leaves ffmpeg blocked
    // on a pipe nobody reads; a finished task may stay registered for long,
    // so it must not keep the process (or its zombie) until destroyed.
    EndFfmpeg();
  } catch (const std::exception& e) {
    logger_.error("error cleaning up auto-annotation task: %s", e.what());
  }
  record.Finish(outcome);
  // Set after the cleanup and the outcome, so whoever sees the task done finds both finished.
  done_.set();
  logger_.info("Auto-annotation task %s done.", task_id_);
  if (notice_error) {
    try {
      std::rethrow_exception(notice_error);
    } catch (const std::exception& e) {
      logger_.exception("Auto-annotation task %s failed to send its failure notice: %s", task_id_,
                        e.what());
    } catch (abi::__forced_unwind&) {
      throw;  // a cancelled thread must unwind
    } catch (...) {
      logger_.error("Auto-annotation task %s failed to send its failure notice", task_id_);
    }
  }
}

void AutoAnnotationTask::ReadFrames(int fd, Batcher<Annotation>& batcher) {
  // Optional so that construction, which can throw, sits inside the try while the demuxer lives on
  // for the loop.
  std::optional<NutDemuxer> demuxer;
  try {
    demuxer.emplace(fd);
  } catch (const RuntimeError&) {
    // An ffmpeg that fails before its first frame leaves an empty or cut
    // stream: its exit status tells why.
    CheckFfmpegSucceeded();
    // Reached when ffmpeg exited with 0 or the task was stopped, so the demuxer's own error is the
    // best explanation left.
    throw;
  }
  const TaskModuleSettings& settings = options_.settings;
  FramePacer pacer(is_livestream_, settings.frame_delay_sync_interval, settings.frame_delay_skip,
                   settings.frame_delay_stop,
                   options_.random ? options_.random : FramePacer::DefaultRandomSource());
  while (std::optional<NutPacket> packet = demuxer->Next()) {
    if (packet->payload.empty()) continue;  // carries no frame
    const bool record = metrics::Enabled();
    if (record) video_metrics_.frames_decoded.Increment();
    // Frames may still sit in the pipe after ffmpeg was stopped; after a stop
    // none of them is predicted any more.
    if (stop_.is_set()) return;
    // Taken as soon as the packet arrives and before prediction, so the pacer compares arrival
    // with the frame's place in the video.
    const Duration packet_time = options_.clock->MonotonicNow();
    if (!packet->pts.has_value()) throw RuntimeError("NUT packet has no presentation timestamp");
    // A pts counts units of the time base: 50 with a base of 1/25 s is a frame time of 2 s.
    const Duration frame_time = FrameTimeFromPts(*packet->pts, packet->time_base);
    const Micros frame_micros = duration_cast<Micros>(frame_time);
    // Only a livestream has a controller; for a fixed-size video the chance stays 0.
    const double frame_drop_chance =
        frame_drop_chance_controller_ ? frame_drop_chance_controller_->get() : 0.0;
    const FramePacer::Decision decision = pacer.Decide(packet_time, frame_time, frame_drop_chance);
    // A dropped frame is not measured.
    if (record && decision.action != FramePacer::Action::kDrop) {
      video_metrics_.lag_seconds.Set(std::chrono::duration<double>(decision.delay).count());
    }
    switch (decision.action) {
      case FramePacer::Action::kDrop:
        if (record) video_metrics_.frames_dropped.Increment();
        frame_logger_->drop(frame_micros, frame_drop_chance);
        break;
      case FramePacer::Action::kStop:
        logger_.error(FrameTime{frame_micros},
                      "stopping auto-annotation task %s due to excessive delay of %s", task_id_,
                      DurationText(decision.delay));
        // Runs on the task thread, so it must not wait. Returning with stop_ set makes Run()
        // record the outcome as stopped.
        stop(/*wait=*/false);
        return;
      case FramePacer::Action::kSkip:
        if (record) video_metrics_.frames_skipped.Increment();
        frame_logger_->skip(frame_micros, decision.delay, frame_drop_chance);
        // A skipped frame leaves a notice in the results, unlike a dropped one, which is only
        // logged and counted.
        SendNotice(frame_time, kSkippingFramesNotice, batcher);
        break;
      case FramePacer::Action::kProcess:
        frame_logger_->process(frame_micros, decision.delay, frame_drop_chance);
        PredictAndBatch(frame_time, std::move(packet->payload), batcher);
        break;
    }
  }
}

void AutoAnnotationTask::CheckFfmpegSucceeded() {
  if (stop_.is_set()) return;
  ChildProcess* const process = ffmpeg();
  // ffmpeg has closed its output but may still be exiting. After 10 s it counts as hung and is
  // killed, which gives a non-zero code and so the error below.
  std::optional<int> returncode = process->Wait(kFfmpegExitTimeout);
  bool hung = false;
  if (!returncode.has_value()) {
    logger_.error("ffmpeg did not exit after closing its output; killing it");
    process->Kill();
    returncode = process->Wait();
    hung = true;
  }
  // A hang is recorded as an error although the kill came from here. stop_ is read again because a
  // stop may have arrived during the wait.
  RecordFfmpegExit(hung ? FfmpegExit::kError : FfmpegExitOf(*returncode, stop_.is_set()));
  // A stop kills ffmpeg on purpose.
  if (*returncode != 0 && !stop_.is_set()) {
    throw RuntimeError(fmt::format("ffmpeg failed with non-zero exit code: {}", *returncode));
  }
}

void AutoAnnotationTask::PredictAndBatch(std::optional<Duration> frame_time, std::string jpeg,
                                         Batcher<Annotation>& batcher) {
  tessaro_grpc::RunnerItemOutput output =
      runner_.runner_item_predict(FramePredictionItem(std::move(jpeg)));
  if (metrics::Enabled()) video_metrics_.frames_predicted.Increment();
  const tessaro_grpc::Status& status = output.multi_output_response().status();
  // A failed prediction costs one frame, not the task: it leaves a notice and the loop goes on. An
  // exception from the runner does end the task.
  if (status.code() != tessaro_grpc::SUCCESS) {
    std::string text;
    google::protobuf::TextFormat::PrintToString(status, &text);
    logger_.error(FrameTimeOf(frame_time), "failed to predict frame: %s", text);
    SendNotice(frame_time, kPredictFailureNotice, batcher);
    return;
  }
  bool has_data = false;
  for (tessaro_grpc::Output& model_output :
       *output.mutable_multi_output_response()->mutable_outputs()) {
    // The filter gets the output's own data to change, and MakeAnnotations() then reads that same
    // data. With two outputs of which one passes, one is batched and no empty-frame notice is
    // sent.
    if (concept_filter_.filter(*model_output.mutable_data())) {
      batcher.add(MakeAnnotations(target_, frame_time, &model_output.data(), nullptr, logger_));
      has_data = true;
    }
  }
  if (!has_data) {
    // SendNotice() submits ready batches itself, so the early return skips nothing.
    SendNotice(frame_time, kEmptyFramesNotice, batcher);
    return;
  }
  upload_->SubmitReady(batcher);
}

void AutoAnnotationTask::SendNotice(std::optional<Duration> frame_time, const std::string& notice,
                                    Batcher<Annotation>& batcher, bool force,
                                    const std::map<std::string, std::string>& additional_metadata) {
  // Only the batcher's last annotation is compared, so 100 skipped frames in a row add one notice
  // as long as that notice is still the last. A prediction holds no notice and compares as
  // different.
  const Annotation* last = batcher.peek_last();
  if (last == nullptr || NoticeOf(*last) != notice) {
    logger_.debug(FrameTimeOf(frame_time), "sending notice '%s'", notice);
    const google::protobuf::Struct metadata = NoticeMetadata(notice, additional_metadata);
    batcher.add(MakeAnnotations(target_, frame_time, nullptr, &metadata, logger_));
  }
  // Runs even when the notice was a repeat, because the batch interval may have passed and a
  // forced call must empty the batcher.
  upload_->SubmitReady(batcher, force);
}

// Makes sure ffmpeg is gone and reaped, whether or not it had already exited. The task must have
// started one, since the pointer is not checked.
void AutoAnnotationTask::EndFfmpeg() {
  ChildProcess* const process = ffmpeg();
  bool killed = false;
  if (!process->Poll().has_value()) {
    process->Kill();
    killed = true;
  }
  const int returncode = process->Wait();
  // A kill from here is passed on as deliberate, so its exit code is not judged as ffmpeg's own.
  RecordFfmpegExit(FfmpegExitOf(returncode, killed || stop_.is_set()));
}

void AutoAnnotationTask::RecordFfmpegExit(FfmpegExit reason) {
  // The first caller wins: after CheckFfmpegSucceeded() has recorded an exit, the later call from
  // EndFfmpeg() changes nothing. The flag is set even with metrics off.
  if (ffmpeg_exit_recorded_.exchange(true)) return;
  if (metrics::Enabled()) video_metrics_.ffmpeg_exit(reason).Increment();
}

// True means that no thread is left to wait for, which includes one never started or already
// joined. The lock is held during the join, so a second caller waits and then finds the thread
// gone.
bool AutoAnnotationTask::JoinThread() {
  MutexLock lock(&join_mu_);
  if (!thread_.joinable()) return true;
  if (OnTaskThread()) return false;
  thread_.join();
  task_thread_id_.store(std::thread::id());  // the id may be reused from now on
  return true;
}

bool AutoAnnotationTask::OnTaskThread() const {
  // After a join the stored id is the default one, which no running thread has.
  return task_thread_id_.load() == std::this_thread::get_id();
}

ChildProcess* AutoAnnotationTask::ffmpeg() const {
  // The lock covers only the read of the pointer. The process stays valid after it because start()
  // sets it once and it lives as long as the task.
  MutexLock lock(&mu_);
  return ffmpeg_.get();
}

}  // namespace tessaro_protocol

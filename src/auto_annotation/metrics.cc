/*
 * Folds frame and upload events into one running window of figures and posts each finished window
 * to the API from a background thread. The record methods bump a counter under the collector's
 * lock, then fold a timing sample, where there is one, into averages that divide by those
 * counters. UploadLoop() waits on the stop event for one interval, after which UploadMetrics()
 * takes the window with pop(), converts its times to protobuf types and makes the call. The
 * uploader has its own lock, through which start(), stop(), the destructor and the upload thread
 * agree on who joins the thread and whether a call may be cancelled.
 */
#include "auto_annotation/metrics.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "sdk/message_text.h"
#include "tessaro_grpc/service.pb.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

constexpr int64_t kMicrosPerMilli = 1000;

// a / n rounded to the nearest integer, ties to even (n > 0).
int64_t DivRoundHalfEven(int64_t a, int64_t n) {
  // Division truncates toward zero, so a negative a leaves a negative remainder; correcting that
  // first lets one tie test serve both signs. For -5 / 2, q = -2 and r = -1 become q = -3 and r =
  // 1; twice equals n and -3 is odd, so the result is -2. For 5 / 2, q stays at the even 2.
  int64_t q = a / n;
  int64_t r = a % n;
  if (r < 0) {  // make the remainder non-negative: floor division
    r += n;
    --q;
  }
  const int64_t twice = 2 * r;
  if (twice > n || (twice == n && (q & 1) != 0)) ++q;
  return q;
}

// The running mean, maximum and latest value of one kind of sample.
void UpdateRunning(std::optional<Micros>& avg, std::optional<Micros>& max,
                   std::optional<Micros>& last, Micros sample, int64_t n) {
  last = sample;
  // An empty max marks the first sample of a window. avg and max are set together, so this one
  // test covers both dereferences below.
  if (!max) {
    max = sample;
    avg = sample;
    return;
  }
  max = std::max(*max, sample);
  // Moves the average by its distance to the sample divided by n, so no sum is kept; n must
  // already count this sample. With an average of 100, a sample of 103 and n = 2, the step 1.5
  // rounds to 2 and gives 102. Each step rounds to a whole microsecond, so the result can differ
  // slightly from the exact mean.
  avg = *avg + Micros(DivRoundHalfEven((sample - *avg).count(), std::max<int64_t>(n, 1)));
}

std::optional<google::protobuf::UInt64Value> FrameTimeProto(std::optional<Micros> frame_time) {
  if (!frame_time) return std::nullopt;
  google::protobuf::UInt64Value value;
  // Whole milliseconds of the exact microsecond count, as annotations have
  // them: going through seconds as a double loses one for times like 1.001 s.
  const int64_t micros = frame_time->count();
  // A frame time never precedes the stream's start; clamp rather than wrap.
  value.set_value(micros > 0 ? static_cast<uint64_t>(micros / kMicrosPerMilli) : 0);
  return value;
}

template <typename T, typename Setter>
void SetIf(const std::optional<T>& value, Setter mutable_field) {
  // The setter runs only when there is a value: calling a protobuf mutable accessor creates the
  // submessage, so an unknown figure would otherwise be sent as present but zero.
  if (value) *mutable_field() = *value;
}

}  // namespace

std::string SecondsStr(std::optional<Micros> duration) {
  if (!duration) return "N/A";
  return fmt::format("{:.3f}s", static_cast<double>(duration->count()) / 1e6);
}

std::optional<google::protobuf::Duration> DurationProto(std::optional<Micros> duration) {
  if (!duration) return std::nullopt;
  google::protobuf::Duration proto;
  // Seconds and nanos carry the same sign, as the type requires.
  proto.set_seconds(duration->count() / 1'000'000);
  // Both / and % truncate toward zero, which keeps the signs equal without a correction:
  // -1,500,000 us gives -1 s and -500,000,000 ns.
  proto.set_nanos(static_cast<int32_t>(duration->count() % 1'000'000 * 1000));
  return proto;
}

std::optional<google::protobuf::Timestamp> TimestampProto(std::optional<WallTime> timestamp) {
  if (!timestamp) return std::nullopt;
  const int64_t us = timestamp->time_since_epoch().count();
  int64_t seconds = us / 1'000'000;
  int64_t micros = us % 1'000'000;
  // Borrows one second for instants before the epoch: -1 us splits into 0 s and -1 us, then
  // becomes -1 s and 999,999 us.
  if (micros < 0) {  // nanos are never negative in a Timestamp
    micros += 1'000'000;
    --seconds;
  }
  google::protobuf::Timestamp proto;
  proto.set_seconds(seconds);
  proto.set_nanos(static_cast<int32_t>(micros * 1000));
  return proto;
}

// Rounds to the nearest microsecond, since a double of seconds can lie just below the intended
// value and truncation would lose one.
WallTime WallNow(Clock& clock) { return WallTime(Micros(std::llround(clock.WallSeconds() * 1e6))); }

std::string TaskMetrics::current_frame_drop_chance_str() const {
  return fmt::format("{:.2f}%", current_frame_drop_chance * 100);
}

std::optional<google::protobuf::UInt64Value> TaskMetrics::start_frame_time_proto() const {
  return FrameTimeProto(start_frame_time);
}

std::optional<google::protobuf::UInt64Value> TaskMetrics::end_frame_time_proto() const {
  return FrameTimeProto(end_frame_time);
}

// --- MetricsCollector ---

MetricsCollector::MetricsCollector(const PendingQueueView& upload_executor,
                                   std::shared_ptr<Clock> clock)
    : upload_executor_(upload_executor), clock_(std::move(clock)) {
  // Needs no lock, as no other thread can know the collector during construction.
  m_.start_time = WallNow(*clock_);
}

void MetricsCollector::record_frame_processed(Micros frame_time, Micros delay) {
  MutexLock lock(&mu_);
  // Must come before UpdateStreamDelay(), which divides by the counts and expects this frame to be
  // among them.
  ++m_.frames_processed;
  UpdateFrameTime(frame_time);
  UpdateStreamDelay(delay);
}

void MetricsCollector::record_frame_dropped(Micros frame_time) {
  MutexLock lock(&mu_);
  // A dropped frame brings no delay sample but still extends the window's frame time range.
  ++m_.frames_dropped;
  UpdateFrameTime(frame_time);
}

void MetricsCollector::record_frame_skipped(Micros frame_time, Micros delay) {
  MutexLock lock(&mu_);
  ++m_.frames_skipped;
  UpdateFrameTime(frame_time);
  UpdateStreamDelay(delay);
}

void MetricsCollector::record_annotations_uploaded(int64_t count, Micros latency) {
  MutexLock lock(&mu_);
  m_.annotations_uploaded += count;
  // Latency is averaged per batch, not per annotation, so this count has to be raised before
  // UpdateUploadLatency() runs.
  ++m_.batches_uploaded;
  UpdateUploadLatency(latency);
}

void MetricsCollector::record_annotations_failed(int64_t count, Micros latency) {
  MutexLock lock(&mu_);
  m_.annotations_failed += count;
  ++m_.batches_failed;
  UpdateUploadLatency(latency);
}

void MetricsCollector::record_batch_dropped(int64_t count) {
  MutexLock lock(&mu_);
  m_.annotations_dropped += count;
  ++m_.batches_dropped;
}

void MetricsCollector::update_frame_drop_chance(double frame_drop_chance) {
  MutexLock lock(&mu_);
  m_.current_frame_drop_chance = frame_drop_chance;
}

TaskMetrics MetricsCollector::pop() {
  TaskMetrics snapshot;
  WallTime now;
  {
    MutexLock lock(&mu_);
    // Read under the lock, together with the copy and the reset, so each event lands in exactly
    // one window and this window's end is the next one's start.
    now = WallNow(*clock_);
    snapshot = m_;
    ResetCumulativeMetrics(now);
  }
  // Outside mu_: the executor's lock is never taken while holding ours.
  snapshot.upload_queue_size = upload_executor_.PendingQueueSize();
  snapshot.end_time = now;
  return snapshot;
}

void MetricsCollector::UpdateFrameTime(Micros frame_time) {
  // First and last are in order of recording, not smallest and largest: a frame recorded late with
  // an earlier time still becomes the end.
  if (!m_.start_frame_time) m_.start_frame_time = frame_time;
  m_.end_frame_time = frame_time;
}

void MetricsCollector::UpdateStreamDelay(Micros delay) {
  // Dropped frames stay out of the divisor because they contribute no delay sample.
  UpdateRunning(m_.avg_stream_delay, m_.max_stream_delay, m_.last_stream_delay, delay,
                m_.frames_processed + m_.frames_skipped);
}

void MetricsCollector::UpdateUploadLatency(Micros latency) {
  // Failed batches count here since they report a latency too; dropped batches do not.
  UpdateRunning(m_.avg_upload_latency, m_.max_upload_latency, m_.last_upload_latency, latency,
                m_.batches_uploaded + m_.batches_failed);
}

void MetricsCollector::ResetCumulativeMetrics(WallTime new_start_time) {
  // Starting from a default value empties the optional timings, so the next sample seeds a new
  // average instead of blending with the old window.
  TaskMetrics fresh;
  fresh.current_frame_drop_chance = m_.current_frame_drop_chance;
  fresh.upload_queue_size = m_.upload_queue_size;
  fresh.start_time = new_start_time;
  m_ = fresh;
}

// --- MetricsUploader ---

MetricsUploader::MetricsUploader(MetricsCollector& metrics_collector,
                                 tessaro_protocol::BaseClient& client, std::string input_id,
                                 std::string task_id, std::string model_version_id,
                                 Duration upload_interval, TaskLogger& logger,
                                 std::shared_ptr<Clock> clock)
    : mc_(metrics_collector),
      client_(client),
      input_id_(std::move(input_id)),
      task_id_(std::move(task_id)),
      model_version_id_(std::move(model_version_id)),
      upload_interval_(upload_interval),
      logger_(logger),
      clock_(std::move(clock)),
      stop_event_(clock_) {}

MetricsUploader::~MetricsUploader() {
  stop_event_.set();
  MutexLock lock(&mu_);
  // Nothing to wait for if the thread was never started or has already been joined.
  if (!thread_.joinable()) return;
  if (!clock_->WaitFor(lock.native(), finished_cv_, kDestructorGrace,
                       [&]() TESSARO_REQUIRES(mu_) { return finished_; })) {
    // The final upload is stuck: the members it uses are about to go away.
    cancelled_ = true;
    // The context lives on the upload thread's stack. Holding mu_ keeps the pointer valid, because
    // UploadMetrics() clears it under the same lock before the context is destroyed.
    if (in_flight_ != nullptr) in_flight_->TryCancel();
  }
  if (!thread_.joinable()) return;  // joined by a stop() meanwhile
  // The handle is moved out under the lock, so only one caller joins, and joined after unlocking:
  // the upload thread needs mu_ to clear in_flight_ and set finished_, and joining with it held
  // would deadlock.
  std::thread thread = std::move(thread_);
  lock.Unlock();
  thread.join();
}

void MetricsUploader::start() {
  MutexLock lock(&mu_);
  if (thread_.joinable() && !finished_) return;
  if (thread_.joinable()) thread_.join();  // ended already: returns at once
  // Cleared before the thread exists; a stop request left from an earlier run would end the new
  // loop after a single upload.
  stop_event_.clear();
  // The new thread cannot set this back to true before start() releases mu_, so even a very short
  // run is recorded in the right order.
  finished_ = false;
  thread_ = std::thread([this] { UploadLoop(); });
}

void MetricsUploader::stop(bool wait, Duration timeout) {
  stop_event_.set();
  // Without waiting, the handle stays in thread_ for a later stop(), start() or the destructor to
  // join.
  if (!wait) return;
  MutexLock lock(&mu_);
  if (!thread_.joinable()) return;
  if (!clock_->WaitFor(lock.native(), finished_cv_, timeout,
                       [&]() TESSARO_REQUIRES(mu_) { return finished_; })) {
    // On timeout the thread keeps running with its stop request set and remains joinable.
    return;
  }
  // A concurrent stop() may have taken the thread while this one waited.
  if (!thread_.joinable()) return;
  std::thread thread = std::move(thread_);
  lock.Unlock();
  thread.join();
}

bool MetricsUploader::is_running() const {
  MutexLock lock(&mu_);
  return thread_.joinable() && !finished_;
}

void MetricsUploader::UploadLoop() {
  while (!stop_event_.wait(upload_interval_)) UploadMetricsLogged();
  // The loop ends once the stop event is set, so this posts what was gathered since the last
  // pop().
  UploadMetricsLogged();
  MutexLock lock(&mu_);
  // Set only after the final upload, so whoever waits on finished_ also waits for that upload.
  finished_ = true;
  finished_cv_.notify_all();
}

void MetricsUploader::UploadMetricsLogged() {
  // An exception leaving the thread's function would terminate the process; catching it here also
  // lets the loop go on to the next interval.
  try {
    UploadMetrics();
  } catch (const std::exception&) {
    logger_.exception("Failed to upload task metrics");
  }
}

void MetricsUploader::UploadMetrics() {
  const TaskMetrics metrics = mc_.pop();
  const FrameTime frame_time{metrics.end_frame_time};
  // Checked first so that the long message is not formatted when debug logging is off.
  if (logger_.IsEnabledFor(TaskLogger::Level::kDebug)) {
    logger_.debug(
        frame_time,
        fmt::format("task metrics: frames_processed={}, frames_dropped={}, frames_skipped={}, "
                    "annotations_uploaded={}, annotations_failed={}, annotations_dropped={}, "
                    "avg_upload_latency={}, max_upload_latency={}, last_upload_latency={}, "
                    "avg_stream_delay={}, max_stream_delay={}, last_stream_delay={}, "
                    "upload_queue_size={}, current_frame_drop_chance={}",
                    metrics.frames_processed, metrics.frames_dropped, metrics.frames_skipped,
                    metrics.annotations_uploaded, metrics.annotations_failed,
                    metrics.annotations_dropped, metrics.avg_upload_latency_str(),
                    metrics.max_upload_latency_str(), metrics.last_upload_latency_str(),
                    metrics.avg_stream_delay_str(), metrics.max_stream_delay_str(),
                    metrics.last_stream_delay_str(), metrics.upload_queue_size,
                    metrics.current_frame_drop_chance_str()));
  }

  tessaro_grpc::PostRunnerReplicaTaskMetricsRequest request;
  *request.mutable_user_app_id() = client_.user_app_id();
  auto* m = request.mutable_runner_replica_task_metrics();
  m->set_task_id(task_id_);
  SetIf(metrics.start_time_proto(), [m] { return m->mutable_start_time(); });
  SetIf(metrics.end_time_proto(), [m] { return m->mutable_end_time(); });
  SetIf(metrics.start_frame_time_proto(), [m] { return m->mutable_start_frame_time(); });
  SetIf(metrics.end_frame_time_proto(), [m] { return m->mutable_end_frame_time(); });
  m->set_frames_processed(static_cast<uint64_t>(metrics.frames_processed));
  m->set_frames_dropped(static_cast<uint64_t>(metrics.frames_dropped));
  m->set_frames_skipped(static_cast<uint64_t>(metrics.frames_skipped));
  m->set_annotations_uploaded(static_cast<uint64_t>(metrics.annotations_uploaded));
  // The API has no field of its own for dropped annotations.
  m->set_annotations_failed(
      static_cast<uint64_t>(metrics.annotations_failed + metrics.annotations_dropped));
  SetIf(metrics.avg_upload_latency_proto(), [m] { return m->mutable_avg_upload_latency(); });
  SetIf(metrics.max_upload_latency_proto(), [m] { return m->mutable_max_upload_latency(); });
  SetIf(metrics.last_upload_latency_proto(), [m] { return m->mutable_last_upload_latency(); });
  SetIf(metrics.avg_stream_delay_proto(), [m] { return m->mutable_avg_stream_delay(); });
  SetIf(metrics.max_stream_delay_proto(), [m] { return m->mutable_max_stream_delay(); });
  SetIf(metrics.last_stream_delay_proto(), [m] { return m->mutable_last_stream_delay(); });
  m->set_upload_queue_size(static_cast<uint64_t>(metrics.upload_queue_size));
  m->set_current_frame_drop_chance(metrics.current_frame_drop_chance);

  std::shared_ptr<tessaro_protocol::ApiStub> stub = client_.Stub();
  grpc::ClientContext context;
  const auto& auth = client_.auth_helper().metadata();
  if (!auth.empty()) context.AddMetadata(auth[0].first, auth[0].second);
  tessaro_grpc::BaseResponse response;
  {
    MutexLock lock(&mu_);
    // The check and the publishing of the context share one critical section. The destructor
    // therefore either finds a context to cancel, or has set cancelled_ before this point and no
    // call is made.
    if (cancelled_) throw RuntimeError("Metrics upload cancelled: the uploader is going away");
    in_flight_ = &context;
  }
  // Made without mu_, since the call can block for long and the destructor needs the lock to
  // cancel it.
  grpc::Status status = stub->PostRunnerReplicaTaskMetrics(&context, request, &response);
  {
    MutexLock lock(&mu_);
    // Withdrawn before any throw below can unwind the context.
    in_flight_ = nullptr;
  }
  if (!status.ok()) throw GrpcError(status);
  // A call can succeed at the gRPC level and still be refused by the API; that is logged as a
  // warning here, while a gRPC failure is thrown to UploadMetricsLogged().
  if (response.status().code() != tessaro_grpc::SUCCESS) {
    logger_.warning(frame_time, "Failed to upload task metrics: %s",
                    MessageText(response.status()));
  }
}

}  // namespace tessaro_protocol

// Metrics of an auto-annotation task: what happened to its frames and
// annotation batches over a reporting window, and the thread that reports
// each window to the API.
//
// MetricsCollector counts events into the current window; pop() ends the
// window and starts the next one at the same wall-clock instant, so windows
// are contiguous. MetricsUploader takes a snapshot every upload interval,
// logs it and posts it with PostRunnerReplicaTaskMetrics.
#ifndef TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_METRICS_H_
#define TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_METRICS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/client_context.h>

#include "auto_annotation/task_logger.h"
#include "common/clock.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "sdk/client_base.h"
#include "tessaro_grpc/resources.pb.h"
#include "utils/event.h"
#include "utils/thread_pool_executor_limited_deque.h"

namespace tessaro_protocol {

// Time spans of the metrics have microsecond resolution.
using Micros = std::chrono::microseconds;
// A wall-clock instant, to the microsecond.
using WallTime = std::chrono::sys_time<std::chrono::microseconds>;

// "N/A" for none, else the length in seconds with three decimals and "s".
std::string SecondsStr(std::optional<Micros> duration);
// None for none, else a Duration of the same length.
std::optional<google::protobuf::Duration> DurationProto(std::optional<Micros> duration);
// None for none, else the instant as seconds and nanoseconds since the epoch.
std::optional<google::protobuf::Timestamp> TimestampProto(std::optional<WallTime> timestamp);
// The wall-clock time of `clock`, to the microsecond.
WallTime WallNow(Clock& clock);

// Metrics of one window: a plain value.
struct TaskMetrics {
  int64_t frames_processed = 0;
  int64_t frames_dropped = 0;
  int64_t frames_skipped = 0;
  int64_t annotations_uploaded = 0;
  int64_t annotations_failed = 0;
  int64_t annotations_dropped = 0;
  int64_t batches_uploaded = 0;
  int64_t batches_failed = 0;
  int64_t batches_dropped = 0;
  std::optional<Micros> avg_upload_latency;
  std::optional<Micros> max_upload_latency;
  std::optional<Micros> last_upload_latency;
  std::optional<Micros> avg_stream_delay;
  std::optional<Micros> max_stream_delay;
  std::optional<Micros> last_stream_delay;
  int64_t upload_queue_size = 0;
  double current_frame_drop_chance = 0.0;
  std::optional<Micros> start_frame_time;
  std::optional<Micros> end_frame_time;
  std::optional<WallTime> start_time;
  std::optional<WallTime> end_time;

  std::string avg_upload_latency_str() const { return SecondsStr(avg_upload_latency); }
  std::string max_upload_latency_str() const { return SecondsStr(max_upload_latency); }
  std::string last_upload_latency_str() const { return SecondsStr(last_upload_latency); }
  std::string avg_stream_delay_str() const { return SecondsStr(avg_stream_delay); }
  std::string max_stream_delay_str() const { return SecondsStr(max_stream_delay); }
  std::string last_stream_delay_str() const { return SecondsStr(last_stream_delay); }
  auto avg_upload_latency_proto() const { return DurationProto(avg_upload_latency); }
  auto max_upload_latency_proto() const { return DurationProto(max_upload_latency); }
  auto last_upload_latency_proto() const { return DurationProto(last_upload_latency); }
  auto avg_stream_delay_proto() const { return DurationProto(avg_stream_delay); }
  auto max_stream_delay_proto() const { return DurationProto(max_stream_delay); }
  auto last_stream_delay_proto() const { return DurationProto(last_stream_delay); }
  // The drop chance in percent with two decimals: "25.00%".
  std::string current_frame_drop_chance_str() const;
  // Frame times in whole milliseconds of the exact time, floored (0 for a
  // negative time).
  std::optional<google::protobuf::UInt64Value> start_frame_time_proto() const;
  std::optional<google::protobuf::UInt64Value> end_frame_time_proto() const;
  auto start_time_proto() const { return TimestampProto(start_time); }
  auto end_time_proto() const { return TimestampProto(end_time); }
};

// Thread-safe metrics collector for one task.
//
// Threads: the frame-reading thread, the upload worker, the thread that
// triggers a drop in the upload executor, and the uploader thread (pop).
// `mu_` guards the current window; it is never held while calling into the
// upload executor, so the executor's callbacks may call in here.
class MetricsCollector {
 public:
  // `upload_executor` is not owned and must outlive the collector. The
  // first window starts now on `clock`.
  explicit MetricsCollector(const PendingQueueView& upload_executor,
                            std::shared_ptr<Clock> clock = DefaultClock());

  MetricsCollector(const MetricsCollector&) = delete;
  MetricsCollector& operator=(const MetricsCollector&) = delete;

  // A frame passed on for prediction.
  void record_frame_processed(Micros frame_time, Micros delay) TESSARO_EXCLUDES(mu_);
  // A frame dropped because of the frame drop chance.
  void record_frame_dropped(Micros frame_time) TESSARO_EXCLUDES(mu_);
  // A frame skipped because of excessive delay.
  void record_frame_skipped(Micros frame_time, Micros delay) TESSARO_EXCLUDES(mu_);
  // A successful annotation batch upload.
  void record_annotations_uploaded(int64_t count, Micros latency) TESSARO_EXCLUDES(mu_);
  // A failed annotation batch upload.
  void record_annotations_failed(int64_t count, Micros latency) TESSARO_EXCLUDES(mu_);
  // A batch dropped from the full upload queue.
  void record_batch_dropped(int64_t count) TESSARO_EXCLUDES(mu_);
  // The latest frame drop chance (kept across windows).
  void update_frame_drop_chance(double frame_drop_chance) TESSARO_EXCLUDES(mu_);

  // The current window's metrics, with `end_time` now and the executor's
  // pending queue length; a new window starts at the same instant. Counts
  // and timings restart; the frame drop chance is kept.
  TaskMetrics pop() TESSARO_EXCLUDES(mu_);

 private:
  void UpdateFrameTime(Micros frame_time) TESSARO_REQUIRES(mu_);
  void UpdateStreamDelay(Micros delay) TESSARO_REQUIRES(mu_);
  void UpdateUploadLatency(Micros latency) TESSARO_REQUIRES(mu_);
  void ResetCumulativeMetrics(WallTime new_start_time) TESSARO_REQUIRES(mu_);

  const PendingQueueView& upload_executor_;
  const std::shared_ptr<Clock> clock_;
  Mutex mu_;
  TaskMetrics m_ TESSARO_GUARDED_BY(mu_);
};

// Uploads a metrics snapshot every `upload_interval` from a thread of its
// own: the first one interval after start(), each later one an interval
// after the previous upload finished, and a final one after stop(), so the
// last partial window is reported too. A failed upload is logged as "Failed
// to upload task metrics" and its figures are lost; the schedule goes on.
//
// The call carries the client's credentials (the first pair of its auth
// metadata) and no deadline, like the other calls of the task.
//
// Threads: start() and stop() may be called from any thread; the uploader
// thread is the only one that pops and posts. `mu_` guards the thread
// handle and `finished_`. The uploader owns its thread: stop() joins it when
// it ends within the timeout, a later start() or the destructor joins it
// otherwise. The destructor stops the thread, gives it `kDestructorGrace`
// on the clock to finish its final upload, then cancels a call that is
// still in flight (and any that would follow) and joins.
class MetricsUploader {
 public:
  static constexpr Duration kDefaultStopTimeout = std::chrono::seconds(10);
  static constexpr Duration kDestructorGrace = std::chrono::seconds(10);

  // `metrics_collector`, `client` and `logger` are not owned and must
  // outlive the uploader. `input_id` and `model_version_id` are kept for
  // the owner's reference; they are not part of the upload.
  MetricsUploader(MetricsCollector& metrics_collector, tessaro_protocol::BaseClient& client,
                  std::string input_id, std::string task_id, std::string model_version_id,
                  Duration upload_interval, TaskLogger& logger,
                  std::shared_ptr<Clock> clock = DefaultClock());
  ~MetricsUploader();

  MetricsUploader(const MetricsUploader&) = delete;
  MetricsUploader& operator=(const MetricsUploader&) = delete;

  // Starts the upload thread; does nothing while it is running.
  void start() TESSARO_EXCLUDES(mu_);
  // Asks the thread to make its final upload and end. With `wait`, waits
  // for that at most `timeout` on the clock, then returns either way.
  void stop(bool wait = true, Duration timeout = kDefaultStopTimeout) TESSARO_EXCLUDES(mu_);

  // Whether the upload thread exists and has not ended.
  bool is_running() const TESSARO_EXCLUDES(mu_);

  const std::string& input_id() const { return input_id_; }
  const std::string& task_id() const { return task_id_; }
  const std::string& model_version_id() const { return model_version_id_; }

 private:
  void UploadLoop() TESSARO_EXCLUDES(mu_);
  // Uploads one snapshot; logs instead of throwing.
  void UploadMetricsLogged() TESSARO_EXCLUDES(mu_);
  void UploadMetrics() TESSARO_EXCLUDES(mu_);

  MetricsCollector& mc_;
  tessaro_protocol::BaseClient& client_;
  const std::string input_id_;
  const std::string task_id_;
  const std::string model_version_id_;
  const Duration upload_interval_;
  TaskLogger& logger_;
  const std::shared_ptr<Clock> clock_;
  Event stop_event_;

  mutable Mutex mu_;
  std::condition_variable finished_cv_;
  std::thread thread_ TESSARO_GUARDED_BY(mu_);
  bool finished_ TESSARO_GUARDED_BY(mu_) = true;    // the thread has ended (or none)
  bool cancelled_ TESSARO_GUARDED_BY(mu_) = false;  // refuse further calls
  grpc::ClientContext* in_flight_ TESSARO_GUARDED_BY(mu_) = nullptr;
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_METRICS_H_

// Aggregate logging of the frames an auto-annotation task drops, skips and
// processes: at most two warnings per flush instead of a line per frame.
//
// A flush happens when `log_interval_seconds` has passed since the last one
// (checked on each event) or when the frame drop chance moves by more than
// 0.01 from one event to the next. Every event is also forwarded to the
// task's MetricsCollector, after the counting and flushing.
//
// Threads: a FrameLogger has no lock; all its calls come from the task's
// frame-reading thread. The TaskLogger and MetricsCollector it uses are safe
// for concurrent use and must outlive it.
#ifndef TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_FRAME_LOGGER_H_
#define TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_FRAME_LOGGER_H_

#include <chrono>
#include <memory>

#include "auto_annotation/metrics.h"
#include "auto_annotation/task_logger.h"
#include "common/clock.h"

namespace tessaro_protocol {

class FrameLogger {
 public:
  // `logger` and `metrics_collector` (optional) are not owned.
  explicit FrameLogger(TaskLogger& logger, double log_interval_seconds = 1.0,
                       MetricsCollector* metrics_collector = nullptr,
                       std::shared_ptr<Clock> clock = DefaultClock());

  FrameLogger(const FrameLogger&) = delete;
  FrameLogger& operator=(const FrameLogger&) = delete;

  // A frame dropped at random under `frame_drop_chance`.
  void drop(Micros frame_time, double frame_drop_chance);
  // A frame skipped because the stream was `delay` behind real time.
  void skip(Micros frame_time, Micros delay, double frame_drop_chance);
  // A frame passed on for prediction.
  void process(Micros frame_time, Micros delay, double frame_drop_chance);
  // Logs the counts gathered since the last flush (drops and skips; the
  // processed frames only count toward the total) and resets them.
  void flush();

  double log_interval_seconds() const { return log_interval_seconds_; }

 private:
  bool FlushIfFrameDropChanceChanged(double frame_drop_chance);
  bool FlushIfTimePassed();

  TaskLogger& logger_;
  const double log_interval_seconds_;
  MetricsCollector* const metrics_collector_;
  const std::shared_ptr<Clock> clock_;

  int64_t dropped_count_ = 0;
  int64_t skipped_count_ = 0;
  int64_t processed_count_ = 0;
  Micros last_frame_time_{0};
  double last_drop_frame_chance_ = 0.0;
  Duration last_flush_time_;       // monotonic
  double last_drop_chance_ = 0.0;  // drop chance of the latest drop
  Micros last_skip_delay_{0};      // delay of the latest skip
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_FRAME_LOGGER_H_

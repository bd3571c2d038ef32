/*
 * Counts frame events and sums them up in occasional warnings. drop(), skip() and process() update
 * the counters, test the two flush triggers and then inform the metrics collector; flush() logs,
 * resets the counters and restarts the interval. No timer is involved, so counts left after the
 * last event wait for an explicit flush().
 */
#include "auto_annotation/frame_logger.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace tessaro_protocol {

FrameLogger::FrameLogger(TaskLogger& logger, double log_interval_seconds,
                         MetricsCollector* metrics_collector, std::shared_ptr<Clock> clock)
    : logger_(logger),
      log_interval_seconds_(log_interval_seconds),
      metrics_collector_(metrics_collector),
      clock_(std::move(clock)),
      last_flush_time_(clock_->MonotonicNow()) {}

void FrameLogger::drop(Micros frame_time, double frame_drop_chance) {
  // Drops counted under the previous chance are reported under it.
  FlushIfFrameDropChanceChanged(frame_drop_chance);
  last_frame_time_ = frame_time;
  // Stored after the flush above, which still prints the old value: after ten drops at 0.20, one
  // at 0.50 first logs ten at 20.00%, then counts as the first of the next batch.
  last_drop_chance_ = frame_drop_chance;
  ++dropped_count_;
  FlushIfTimePassed();
  if (metrics_collector_ != nullptr) metrics_collector_->record_frame_dropped(frame_time);
}

void FrameLogger::skip(Micros frame_time, Micros delay, double frame_drop_chance) {
  last_frame_time_ = frame_time;
  last_skip_delay_ = delay;
  ++skipped_count_;
  // Unlike in drop(), the event is already counted, so a change of chance reports it in the batch
  // it closes. The time test is left out after a flush, which has just restarted the interval.
  if (!FlushIfFrameDropChanceChanged(frame_drop_chance)) FlushIfTimePassed();
  if (metrics_collector_ != nullptr) metrics_collector_->record_frame_skipped(frame_time, delay);
}

void FrameLogger::process(Micros frame_time, Micros delay, double frame_drop_chance) {
  last_frame_time_ = frame_time;
  ++processed_count_;
  if (!FlushIfFrameDropChanceChanged(frame_drop_chance)) FlushIfTimePassed();
  if (metrics_collector_ != nullptr) {
    metrics_collector_->record_frame_processed(frame_time, delay);
  }
}

void FrameLogger::flush() {
  // Taken before any reset, so both warnings share one total: 3 drops, 2 skips and 5 processed
  // frames give "3 out of 10" and "2 out of 10".
  const int64_t total = processed_count_ + dropped_count_ + skipped_count_;
  const FrameTime frame_time{last_frame_time_};
  if (dropped_count_ > 0) {
    logger_.warning(frame_time, "dropped %d out of %d packets due to frame drop chance of %s%%",
                    dropped_count_, total, fmt::format("{:.2f}", last_drop_chance_ * 100));
    dropped_count_ = 0;
  }
  if (skipped_count_ > 0) {
    logger_.warning(frame_time, "skipped %d out of %d packets due to excessive delay of %ss",
                    skipped_count_, total,
                    fmt::format("{:.3f}", static_cast<double>(last_skip_delay_.count()) / 1e6));
    skipped_count_ = 0;
  }
  // Reset even when nothing was logged, so that later totals cover only their own batch.
  processed_count_ = 0;
  last_flush_time_ = clock_->MonotonicNow();
}

bool FrameLogger::FlushIfFrameDropChanceChanged(double frame_drop_chance) {
  const double old = last_drop_frame_chance_;
  // Updated on every call, so a slow drift never adds up to a change.
  last_drop_frame_chance_ = frame_drop_chance;
  // The stored chance starts at 0.0, so a first event above 0.01 triggers a flush.
  if (std::abs(old - frame_drop_chance) <= 0.01) return false;
  flush();
  return true;
}

bool FrameLogger::FlushIfTimePassed() {
  // An interval of zero makes this flush on every call.
  if (ToSeconds(clock_->MonotonicNow() - last_flush_time_) < log_interval_seconds_) return false;
  flush();
  return true;
}

}  // namespace tessaro_protocol

/*
 * Runs a feedback loop from queue length to drop chance. adjust() reads the queue at most once per
 * interval and passes the length through the PID controller; the negated, limited output is what
 * get() returns until the next update. Both take the same mutex, as they may run on different
 * threads.
 */
#include "auto_annotation/frame_drop_chance.h"

#include <algorithm>
#include <cmath>

#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

constexpr double kThresholdShare = 0.1;

// The target queue length, after checking that the capacity leaves room
// for a meaningful range of errors.
double CheckedThreshold(int max_queue_size) {
  if (max_queue_size <= 0) throw ValueError("max_queue_size must be positive.");
  const double threshold = max_queue_size * kThresholdShare;
  // A capacity of 1 leaves 0.9 and is refused; 2 leaves 1.8 and passes.
  if (max_queue_size - threshold < 1) {
    throw ValueError("queue_remaining_capacity must be greater than or equal with 1");
  }
  return threshold;
}

}  // namespace

// Members are initialized in declaration order, so the clock and the threshold must stay declared
// before the last update time and the PID controller, which are computed from them.
FrameDropChanceController::FrameDropChanceController(const PendingQueueView& executor,
                                                     Duration update_interval,
                                                     std::shared_ptr<Clock> clock)
    : executor_(executor),
      updated_interval_(update_interval),
      clock_(std::move(clock)),
      queue_size_threshold_(CheckedThreshold(executor.max_queue_size())),
      last_time_updated_(clock_->MonotonicNow()),
      pid_controller_(InitPidController(
          /*min_error=*/-(executor.max_queue_size() - queue_size_threshold_),
          /*max_error=*/queue_size_threshold_)) {}

// For a capacity of 500 the errors run from -450 to 50, so kp is 0.4 / 450, ki 0.095 / 450 and kd
// 0.2 / 500.
PIDController FrameDropChanceController::InitPidController(double min_error, double max_error) {
  const double max_abs_error = std::max(std::abs(min_error), std::abs(max_error));
  const double kp = 0.4 / max_abs_error;
  const double kd = 0.2 / (max_error - min_error);
  const double ki = 0.095 / max_abs_error;
  // Dividing the integral limits by ki keeps ki times the integral within [-0.8, 0.1] at any
  // capacity.
  return PIDController({.kp = kp,
                        .ki = ki,
                        .kd = kd,
                        .integral_decay_rate = 0.1,
                        .integral_min = -0.8 / ki,
                        .integral_max = 0.1 / ki});
}

std::optional<double> FrameDropChanceController::adjust() {
  MutexLock lock(&mu_);
  // Returning here, before the queue is read, also spares early calls the executor's lock.
  if (GetTimeSinceLastUpdate() < updated_interval_) return std::nullopt;
  AdjustBasedOnQueueSize(executor_.PendingQueueSize());
  return current_value_;
}

double FrameDropChanceController::get() const {
  MutexLock lock(&mu_);
  return current_value_;
}

Duration FrameDropChanceController::GetTimeSinceLastUpdate() const {
  return clock_->MonotonicNow() - last_time_updated_;
}

void FrameDropChanceController::AdjustBasedOnQueueSize(int current_size) {
  const double output = pid_controller_.compute(/*setpoint=*/queue_size_threshold_,
                                                /*measured_value=*/current_size);
  // A queue above the threshold makes the error negative, hence the sign change.
  Set(-output);
}

void FrameDropChanceController::Set(double new_value) {
  current_value_ = std::min(std::max(new_value, kMinValue), kMaxValue);
  last_time_updated_ = clock_->MonotonicNow();
}

}  // namespace tessaro_protocol

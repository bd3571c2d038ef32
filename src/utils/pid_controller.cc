/*
 * Turns a series of measurements into control outputs from the error, its decaying sum and its
 * rate of change. Each compute() builds on the integral and error the previous one stored.
 */
#include "utils/pid_controller.h"

#include <algorithm>
#include <cmath>

#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

// Runs the constructor's checks before any member is initialised, so that a
// refused controller is never half-built.
const PIDController::Params& Checked(const PIDController::Params& p) {
  if (p.kp < 0) throw ValueError("Proportional gain (kp) must be non-negative.");
  if (p.ki < 0) throw ValueError("Integral gain (ki) must be non-negative.");
  if (p.kd < 0) throw ValueError("Derivative gain (kd) must be non-negative.");
  if (p.integral_decay_rate < 0) throw ValueError("Integral decay rate must be non-negative.");
  // Negated so that a NaN bound is refused too.
  if (!(p.integral_min < p.integral_max)) {
    throw ValueError("integral_min must be less than integral_max.");
  }
  return p;
}

}  // namespace

PIDController::PIDController(double kp, double ki, double kd, double integral_decay_rate,
                             double integral_min, double integral_max)
    : PIDController(Params{kp, ki, kd, integral_decay_rate, integral_min, integral_max}) {}

PIDController::PIDController(const Params& params)
    : kp_(Checked(params).kp),
      ki_(params.ki),
      kd_(params.kd),
      integral_decay_rate_(params.integral_decay_rate),
      integral_min_(params.integral_min),
      integral_max_(params.integral_max) {}

double PIDController::compute(double setpoint, double measured_value, double dt) {
  if (!(dt > 0)) throw ValueError("Time step (dt) must be greater than 0.");
  const double error = setpoint - measured_value;
  // The old sum fades with elapsed time: at rate 0.5 and dt 2, exp(-1) keeps about 37% of it; rate
  // 0 keeps it all.
  double integral = integral_ * std::exp(-integral_decay_rate_ * dt);
  integral += error * dt;
  // Bounding the sum that is carried over keeps a long-lasting error from building up an excess
  // that later takes long to unwind.
  integral = std::max(integral_min_, std::min(integral, integral_max_));
  const double derivative = (error - prev_error_) / dt;
  const double output = kp_ * error + ki_ * integral + kd_ * derivative;
  // Stored last, so a refused dt leaves the state as it was.
  integral_ = integral;
  prev_error_ = error;
  return output;
}

}  // namespace tessaro_protocol

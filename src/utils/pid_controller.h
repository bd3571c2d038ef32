// A discrete proportional-integral-derivative controller whose integral term
// decays exponentially over time and is clamped to a range.
//
// Each compute() takes a setpoint, a measured value and the time step since
// the previous call, and returns
//   kp * error + ki * integral + kd * (error - previous error) / dt
// where error = setpoint - measured value and the integral is first decayed
// by exp(-integral_decay_rate * dt), then increased by error * dt, then
// clamped to [integral_min, integral_max]. The newest contribution is thus
// not decayed in the call that adds it, and the clamp limits wind-up as well
// as the integral's share of the output.
//
// Thread-safety: none. The owner serialises every call (the frame drop
// chance controller calls it under its own mutex).
#ifndef TESSARO_PROTOCOL_INTERNAL_UTILS_PID_CONTROLLER_H_
#define TESSARO_PROTOCOL_INTERNAL_UTILS_PID_CONTROLLER_H_

#include <limits>

namespace tessaro_protocol {

class PIDController {
 public:
  // Constructor arguments by name.
  struct Params {
    double kp = 0.0;
    double ki = 0.0;
    double kd = 0.0;
    double integral_decay_rate = 0.0;
    double integral_min = -std::numeric_limits<double>::infinity();
    double integral_max = std::numeric_limits<double>::infinity();
  };

  // Throws ValueError, for the first check that fails, in this order:
  // "Proportional gain (kp) must be non-negative.",
  // "Integral gain (ki) must be non-negative.",
  // "Derivative gain (kd) must be non-negative.",
  // "Integral decay rate must be non-negative.",
  // "integral_min must be less than integral_max."
  PIDController(double kp, double ki, double kd, double integral_decay_rate = 0.0,
                double integral_min = -std::numeric_limits<double>::infinity(),
                double integral_max = std::numeric_limits<double>::infinity());
  explicit PIDController(const Params& params);

  // Returns the control output. Throws ValueError "Time step (dt) must be
  // greater than 0." for `dt` <= 0, leaving the state unchanged.
  double compute(double setpoint, double measured_value, double dt = 1.0);

  double kp() const { return kp_; }
  double ki() const { return ki_; }
  double kd() const { return kd_; }
  double integral_decay_rate() const { return integral_decay_rate_; }
  double integral_min() const { return integral_min_; }
  double integral_max() const { return integral_max_; }
  // The controller's state: the clamped integral and the last error.
  double integral() const { return integral_; }
  double prev_error() const { return prev_error_; }

 private:
  const double kp_;
  const double ki_;
  const double kd_;
  const double integral_decay_rate_;
  const double integral_min_;
  const double integral_max_;
  double integral_ = 0.0;
  double prev_error_ = 0.0;
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_UTILS_PID_CONTROLLER_H_

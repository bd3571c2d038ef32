#include "utils/pid_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PIDControllerTest, ConstructorChecksInOrder) {
  struct Case {
    PIDController::Params params;
    const char* message;
  };
  const Case cases[] = {
      {{-1, -1, -1, -1, 1, 0}, "Proportional gain (kp) must be non-negative."},
      {{0, -1, -1, -1, 1, 0}, "Integral gain (ki) must be non-negative."},
      {{0, 0, -1, -1, 1, 0}, "Derivative gain (kd) must be non-negative."},
      {{0, 0, 0, -0.5, 1, 0}, "Integral decay rate must be non-negative."},
      {{0, 0, 0, 0, 1, 0}, "integral_min must be less than integral_max."},
      {{0, 0, 0, 0, 2, 2}, "integral_min must be less than integral_max."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      PIDController pid(c.params);
      ADD_FAILURE() << "constructor must refuse";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Zero gains and decay are fine; the limits default to the whole line.
  PIDController zeros(0, 0, 0);
  EXPECT_EQ(zeros.integral_min(), -kInf);
  EXPECT_EQ(zeros.integral_max(), kInf);
  EXPECT_EQ(zeros.integral(), 0.0);
  EXPECT_EQ(zeros.prev_error(), 0.0);
}

TEST(PIDControllerTest, CombinesTheThreeTermsWithTheTimeStep) {
  PIDController pid(/*kp=*/1.0, /*ki=*/0.5, /*kd=*/0.25);
  // First call: previous error 0, so the derivative is error / dt.
  // error 6, integral 6, derivative 6: 6 + 3 + 1.5.
  EXPECT_DOUBLE_EQ(pid.compute(10, 4), 10.5);
  // error 2, integral 6 + 2*2 = 10, derivative (2 - 6) / 2 = -2: 2 + 5 - 0.5.
  EXPECT_DOUBLE_EQ(pid.compute(10, 8, /*dt=*/2.0), 6.5);
  EXPECT_DOUBLE_EQ(pid.integral(), 10.0);
  EXPECT_DOUBLE_EQ(pid.prev_error(), 2.0);
}

TEST(PIDControllerTest, DecaysTheIntegralBeforeAddingTheNewError) {
  PIDController pid(/*kp=*/0, /*ki=*/1, /*kd=*/0, /*integral_decay_rate=*/0.5);
  EXPECT_DOUBLE_EQ(pid.compute(1, 0), 1.0);  // the newest error is not decayed
  // Zero error: the remaining integral shrinks by exp(-0.5 * dt) per call.
  EXPECT_DOUBLE_EQ(pid.compute(0, 0), std::exp(-0.5));
  EXPECT_DOUBLE_EQ(pid.compute(0, 0, 2.0), std::exp(-0.5) * std::exp(-1.0));

  PIDController no_decay(0, 1, 0);
  no_decay.compute(3, 0);
  EXPECT_DOUBLE_EQ(no_decay.compute(0, 0), 3.0);
  EXPECT_DOUBLE_EQ(no_decay.compute(0, 0), 3.0);
}

TEST(PIDControllerTest, ClampsTheStoredIntegralEvenWhenKiIsZero) {
  PIDController pid(0, 1, 0, 0, /*integral_min=*/-1, /*integral_max=*/2);
  EXPECT_DOUBLE_EQ(pid.compute(5, 0), 2.0);
  EXPECT_DOUBLE_EQ(pid.compute(5, 0), 2.0);  // no wind-up beyond the limit
  EXPECT_DOUBLE_EQ(pid.compute(-4, 0), -1.0);

  PIDController ignores_integral(/*kp=*/1, /*ki=*/0, 0, 0, -1, 2);
  EXPECT_DOUBLE_EQ(ignores_integral.compute(5, 0), 5.0);
  EXPECT_DOUBLE_EQ(ignores_integral.integral(), 2.0);
}

TEST(PIDControllerTest, RefusesANonPositiveTimeStepAndKeepsItsState) {
  PIDController pid(1, 1, 1);
  pid.compute(3, 1);
  for (double dt : {0.0, -1.0}) {
    try {
      pid.compute(100, 0, dt);
      ADD_FAILURE() << "dt " << dt << " must be refused";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Time step (dt) must be greater than 0.");
    }
    EXPECT_DOUBLE_EQ(pid.integral(), 2.0);
    EXPECT_DOUBLE_EQ(pid.prev_error(), 2.0);
  }
}

}  // namespace
}  // namespace tessaro_protocol

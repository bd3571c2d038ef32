// Turns the length of an upload queue into a probability of dropping video
// frames, so that a livestream sheds load when uploads fall behind instead
// of letting the backlog grow.
//
// The controller watches the pending-queue length of an executor, feeds it
// to a PIDController whose setpoint is 10% of the queue capacity Q, and
// keeps the negated output between 0.0 and 0.9 as the drop chance. The gains
// follow from the range of possible errors, from -0.9 Q (full queue) to
// 0.1 Q (empty queue): a full queue alone contributes 0.4 through the
// proportional term, the integral contributes between -0.1 and +0.8, and the
// derivative 0.2 for every change of the queue length by Q between two
// updates. With Q = 500 and 500 pending tasks, the first update gives 0.675.
//
// Threads: adjust() runs on the upload executor's worker at the start of
// every upload; get() runs on the frame-reading thread for every frame.
// `mu_` guards the drop chance, the time of the last update and the PID
// state. Lock order: adjust() holds `mu_` while it reads the executor's
// queue length (which takes the executor's lock), so nothing that holds the
// executor's lock may call into this controller.
#ifndef TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_FRAME_DROP_CHANCE_H_
#define TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_FRAME_DROP_CHANCE_H_

#include <chrono>
#include <memory>
#include <optional>

#include "common/clock.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "utils/pid_controller.h"
#include "utils/thread_pool_executor_limited_deque.h"

namespace tessaro_protocol {

class FrameDropChanceController {
 public:
  static constexpr Duration kDefaultUpdateInterval = std::chrono::seconds(1);
  static constexpr double kMinValue = 0.0;
  static constexpr double kMaxValue = 0.9;

  // `executor` is not owned and must outlive the controller. Throws
  // ValueError "max_queue_size must be positive." when its capacity is 0 or
  // less, and "queue_remaining_capacity must be greater than or equal with
  // 1" when 90% of it is below 1 (a capacity of 1).
  explicit FrameDropChanceController(const PendingQueueView& executor,
                                     Duration update_interval = kDefaultUpdateInterval,
                                     std::shared_ptr<Clock> clock = DefaultClock());

  FrameDropChanceController(const FrameDropChanceController&) = delete;
  FrameDropChanceController& operator=(const FrameDropChanceController&) = delete;

  // Updates the drop chance from the current queue length if at least
  // `update_interval` has passed since the last update (or construction),
  // and returns the new value; otherwise changes nothing and returns
  // nothing. The PID runs with a time step of 1.0 whatever time has passed.
  std::optional<double> adjust() TESSARO_EXCLUDES(mu_);

  // The current drop chance, in [0.0, 0.9]; 0.0 until the first update.
  double get() const TESSARO_EXCLUDES(mu_);

  double queue_size_threshold() const { return queue_size_threshold_; }
  Duration updated_interval() const { return updated_interval_; }

 private:
  static PIDController InitPidController(double min_error, double max_error);
  Duration GetTimeSinceLastUpdate() const TESSARO_REQUIRES(mu_);
  void AdjustBasedOnQueueSize(int current_size) TESSARO_REQUIRES(mu_);
  void Set(double new_value) TESSARO_REQUIRES(mu_);

  const PendingQueueView& executor_;
  const Duration updated_interval_;
  const std::shared_ptr<Clock> clock_;
  const double queue_size_threshold_;

  mutable Mutex mu_;
  double current_value_ TESSARO_GUARDED_BY(mu_) = 0.0;  // within [kMinValue, kMaxValue]
  Duration last_time_updated_ TESSARO_GUARDED_BY(mu_);  // monotonic
  PIDController pid_controller_ TESSARO_GUARDED_BY(mu_);
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_FRAME_DROP_CHANCE_H_

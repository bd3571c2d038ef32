#include "auto_annotation/frame_drop_chance.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/fake_clock.h"
#include "support/sync.h"
#include "support/wait.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

using tessaro_protocol::testing::FakeClock;
using tessaro_protocol::testing::Gate;
using tessaro_protocol::testing::WaitUntil;
using Executor = ThreadPoolExecutorLimitedDeque<int>;

// An upload executor whose one worker is held, so that its pending queue
// holds exactly what the test puts there.
class HeldExecutor {
 public:
  HeldExecutor(int max_queue_size, std::shared_ptr<FakeClock> clock)
      : executor_({.max_workers = 1, .max_queue_size = max_queue_size, .clock = clock}) {
    executor_.Submit([this](int&) { gate_.Wait(); }, 0);
    EXPECT_TRUE(WaitUntil([&] { return executor_.running_count() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return executor_.PendingQueueSize() == 0; }));
  }
  ~HeldExecutor() { gate_.Open(); }

  void Fill(int n) {
    for (int i = 0; i < n; ++i) executor_.Submit([](int&) {}, i);
  }
  Executor& executor() { return executor_; }

 private:
  Gate gate_;  // declared first: outlives the executor, which waits for the held task
  Executor executor_;
};

// Only for capacities that no real executor accepts.
class FixedCapacity : public PendingQueueView {
 public:
  explicit FixedCapacity(int capacity) : capacity_(capacity) {}
  int max_queue_size() const override { return capacity_; }
  int PendingQueueSize() const override { return 0; }
  bool is_shutdown() const override { return false; }

 private:
  int capacity_;
};

TEST(FrameDropChanceControllerTest, RefusesCapacitiesWithoutRoomForControl) {
  auto clock = std::make_shared<FakeClock>();
  struct Case {
    int capacity;
    const char* message;
  };
  for (const Case& c :
       {Case{0, "max_queue_size must be positive."}, Case{-5, "max_queue_size must be positive."},
        Case{1, "queue_remaining_capacity must be greater than or equal with 1"}}) {
    SCOPED_TRACE(c.capacity);
    FixedCapacity view(c.capacity);
    try {
      FrameDropChanceController controller(view, Seconds(1), clock);
      ADD_FAILURE() << "constructor must refuse";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  Executor capacity_one({.max_workers = 1, .max_queue_size = 1, .clock = clock});
  EXPECT_THROW(FrameDropChanceController(capacity_one, Seconds(1), clock), ValueError);
  Executor capacity_two({.max_workers = 1, .max_queue_size = 2, .clock = clock});
  FrameDropChanceController accepted(capacity_two, Seconds(1), clock);
  EXPECT_DOUBLE_EQ(accepted.queue_size_threshold(), 0.2);
}

TEST(FrameDropChanceControllerTest, AFullQueueOf500GivesTheWorkedExampleOnce) {
  auto clock = std::make_shared<FakeClock>();
  HeldExecutor held(500, clock);
  held.Fill(500);
  FrameDropChanceController controller(held.executor(), Seconds(1), clock);
  EXPECT_EQ(controller.queue_size_threshold(), 50.0);

  // Not before the interval has passed since construction.
  clock->AdvanceSeconds(0.5);
  EXPECT_EQ(controller.adjust(), std::nullopt);
  EXPECT_EQ(controller.get(), 0.0);

  clock->AdvanceSeconds(0.5);
  // error -450, integral -450, derivative -450: -0.4 - 0.095 - 0.18.
  std::optional<double> value = controller.adjust();
  ASSERT_TRUE(value.has_value());
  EXPECT_NEAR(*value, 0.675, 1e-12);
  EXPECT_NEAR(controller.get(), 0.675, 1e-12);

  // Too soon again: nothing changes, including the PID state, so the next
  // update is the second update of a full queue.
  EXPECT_EQ(controller.adjust(), std::nullopt);
  EXPECT_NEAR(controller.get(), 0.675, 1e-12);
  clock->AdvanceSeconds(1);
  // integral -450 e^-0.1 - 450; derivative 0.
  const double integral = -450 * std::exp(-0.1) - 450;
  EXPECT_NEAR(*controller.adjust(), 0.4 - 0.095 / 450 * integral, 1e-12);
}

TEST(FrameDropChanceControllerTest, StaysWithinZeroAndNinetyPercent) {
  auto clock = std::make_shared<FakeClock>();
  struct Case {
    int capacity;
    int pending;
    double first_update;
  };
  // A queue at the threshold gives 0; an empty one would go negative; a
  // full one climbs until it is held at 0.9.
  for (const Case& c : {Case{10, 1, 0.0}, Case{10, 0, 0.0}, Case{500, 500, 0.675}}) {
    SCOPED_TRACE(::testing::Message() << c.capacity << "/" << c.pending);
    HeldExecutor held(c.capacity, clock);
    held.Fill(c.pending);
    FrameDropChanceController controller(held.executor(), Seconds(1), clock);
    clock->AdvanceSeconds(1);
    EXPECT_NEAR(*controller.adjust(), c.first_update, 1e-12);
    double last = 0;
    for (int i = 0; i < 100; ++i) {
      clock->AdvanceSeconds(1);
      last = *controller.adjust();
      EXPECT_GE(last, 0.0);
      EXPECT_LE(last, 0.9);
    }
    if (c.pending == c.capacity) {
      EXPECT_DOUBLE_EQ(last, 0.9);
    }
    if (c.pending == 0) {
      EXPECT_EQ(last, 0.0);
    }
  }
}

}  // namespace
}  // namespace tessaro_protocol

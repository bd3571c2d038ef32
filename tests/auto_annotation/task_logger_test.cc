/*
 * Checks how task log lines are worded and when they are written. DurationText renders a time
 * span, TaskLogger puts the task id and an optional frame time in front of each message, and
 * FrameLogger counts dropped, skipped and processed frames and reports them as summary warnings
 * through a TaskLogger. The tests read the results back from a LogCapture. A FakeClock decides
 * when a reporting interval has passed, so the expected lines do not depend on real time.
 */
#include "auto_annotation/task_logger.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auto_annotation/duration_text.h"
#include "auto_annotation/frame_logger.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "utils/thread_pool_executor_limited_deque.h"

namespace tessaro_protocol {
namespace {

using std::chrono::microseconds;
using tessaro_protocol::logging::Level;
using tessaro_protocol::testing::FakeClock;
using tessaro_protocol::testing::LogCapture;

// Rounds instead of truncating: a product such as 74 * 0.04 may land just beside 2.96 in binary
// and still has to give 2960000.
microseconds Us(double seconds) { return microseconds(std::llround(seconds * 1e6)); }

// Keeps the order of capture, which the ElementsAre checks depend on.
std::vector<std::string> Messages(const LogCapture& capture, Level level) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

// The forms match Python's str(timedelta): six fraction digits appear only when the fraction is
// not zero, and days are rounded down. Minus one second is thus -1 day plus 86399 seconds, or
// 23:59:59.
TEST(DurationTextTest, RendersLikeOperatorsReadIt) {
  struct Case {
    microseconds in;
    const char* want;
  } cases[] = {
      {Us(0), "0:00:00"},
      {Us(5), "0:00:05"},
      {Us(83.5), "0:01:23.500000"},
      {Us(300), "0:05:00"},
      {Us(301.5), "0:05:01.500000"},
      {Us(42.4), "0:00:42.400000"},
      {microseconds(1), "0:00:00.000001"},
      {Us(86400), "1 day, 0:00:00"},
      {Us(2 * 86400 + 3723.25), "2 days, 1:02:03.250000"},
      {Us(-1), "-1 day, 23:59:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.in), c.want) << c.in.count();
}

// The prefix holds the first six characters of the id, or all of a shorter one. An empty FrameTime
// adds nothing to it.
TEST(TaskLoggerTest, PrefixesTaskIdAndOptionalFrameTime) {
  LogCapture capture;
  TaskLogger log(tessaro_protocol::logging::GetLogger(), "a1b2c3d4e5");
  log.info("Cleaning up auto-annotation task");
  log.warning(FrameTime{Us(83.5)}, "late by %d frames", 3);
  log.info(FrameTime{std::nullopt}, "no frame");
  TaskLogger short_id(tessaro_protocol::logging::GetLogger(), "abc");
  short_id.error("boom %s", "here");

  EXPECT_THAT(
      Messages(capture, Level::kInfo),
      ::testing::ElementsAre("[a1b2c3] Cleaning up auto-annotation task", "[a1b2c3] no frame"));
  EXPECT_THAT(Messages(capture, Level::kWarning),
              ::testing::ElementsAre("[a1b2c3 0:01:23.500000] late by 3 frames"));
  EXPECT_THAT(Messages(capture, Level::kError), ::testing::ElementsAre("[abc] boom here"));
}

TEST(TaskLoggerTest, WorksAsAnSdkLoggerAndDefersLevelChecks) {
  LogCapture capture;
  TaskLogger log(tessaro_protocol::logging::GetLogger(), "a1b2c3d4e5");
  // Calls through the base class must pick up the prefix too, since SDK code knows only the Logger
  // type.
  tessaro_protocol::logging::Logger& as_sdk = log;
  try {
    // Really thrown, so that exception() is called while an exception is being handled.
    throw std::runtime_error("bad");
  } catch (const std::exception&) {
    as_sdk.exception("Failed to upload task metrics");
  }
  ASSERT_FALSE(Messages(capture, Level::kError).empty());
  EXPECT_THAT(Messages(capture, Level::kError)[0],
              ::testing::StartsWith("[a1b2c3] Failed to upload task metrics"));

  // Changed on the underlying logger after log was made, so log has to ask for the level at each
  // call instead of remembering it.
  tessaro_protocol::logging::GetLogger().SetLevel(Level::kWarning);
  EXPECT_FALSE(log.IsEnabledFor(Level::kInfo));
  log.info("hidden");
  EXPECT_FALSE(capture.Contains("hidden"));
  // GetLogger() gives the shared logger, so the raised level would otherwise carry over into later
  // tests.
  tessaro_protocol::logging::GetLogger().SetLevel(Level::kDebug);
}

class FrameLoggerTest : public ::testing::Test {
 protected:
  // Stands still unless a test advances it, so no interval runs out in the tests that leave it
  // alone.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  LogCapture capture_;
  TaskLogger log_{tessaro_protocol::logging::GetLogger(), "a1b2c3d4e5"};
};

TEST_F(FrameLoggerTest, FlushWritesTheTwoAggregateWarnings) {
  FrameLogger frames(log_, 1.0, nullptr, clock_);
  for (int i = 0; i < 3; ++i) frames.drop(Us(1 + i), 0.25);  // first call flushes nothing
  frames.skip(Us(10), Us(31.2), 0.25);
  // Three drops, one skip, these 95 frames and the one at 42.4 s add up to the 100 packets in the
  // warnings, which carry the time of the last frame.
  for (int i = 0; i < 95; ++i) frames.process(Us(11 + i * 0.1), Us(0.1), 0.25);
  frames.process(Us(42.4), Us(0.1), 0.25);
  frames.flush();
  // The first drop's 0.0 -> 0.25 change flushed an empty logger: no lines.
  EXPECT_THAT(Messages(capture_, Level::kWarning),
              ::testing::ElementsAre(
                  "[a1b2c3 0:00:42.400000] dropped 3 out of 100 packets due to frame drop "
                  "chance of 25.00%",
                  "[a1b2c3 0:00:42.400000] skipped 1 out of 100 packets due to excessive delay "
                  "of 31.200s"));
  frames.flush();  // counters were reset: nothing more
  EXPECT_EQ(Messages(capture_, Level::kWarning).size(), 2u);
}

TEST_F(FrameLoggerTest, DropChanceChangeFlushesBeforeADropAndAfterOtherFrames) {
  // An interval of 1000 s with a still clock leaves the change in drop chance as the only cause of
  // a flush.
  FrameLogger frames(log_, 1000.0, nullptr, clock_);
  frames.drop(Us(1), 0.0);
  frames.drop(Us(2), 0.01);  // a change of exactly 0.01: no flush
  EXPECT_TRUE(Messages(capture_, Level::kWarning).empty());
  frames.drop(Us(3), 0.5);  // flushes the two earlier drops first
  EXPECT_THAT(Messages(capture_, Level::kWarning),
              ::testing::ElementsAre("[a1b2c3 0:00:02] dropped 2 out of 2 packets due to frame "
                                     "drop chance of 1.00%"));
  frames.skip(Us(4), Us(2), 0.1);  // counted first, then flushed with the drop
  // The drop at 3 s and the skip at 4 s make the two packets. The line shows 50.00%, the chance in
  // force before the change to 0.1.
  EXPECT_THAT(Messages(capture_, Level::kWarning),
              ::testing::ElementsAre(
                  ::testing::_,
                  "[a1b2c3 0:00:04] dropped 1 out of 2 packets due to frame drop chance of 50.00%",
                  "[a1b2c3 0:00:04] skipped 1 out of 2 packets due to excessive delay of "
                  "2.000s"));
}

TEST_F(FrameLoggerTest, FlushesOncePerIntervalAndForwardsToMetrics) {
  ThreadPoolExecutorLimitedDeque<int> executor({.max_workers = 1, .max_queue_size = 4});
  MetricsCollector metrics(executor, clock_);
  FrameLogger frames(log_, 1.0, &metrics, clock_);
  // One frame every 40 ms for 3 s, every third one dropped.
  for (int i = 0; i < 75; ++i) {
    // 25 steps of 40 ms make exactly one second, so the flushes fall on frames 24, 49 and 74. The
    // drop chance stays at 0.0 and causes none.
    clock_->Advance(std::chrono::milliseconds(40));
    if (i % 3 == 0) {
      frames.drop(Us(i * 0.04), 0.0);
    } else {
      frames.process(Us(i * 0.04), Us(0.5), 0.0);
    }
  }
  // One line per flush: frames were dropped in each interval but none skipped.
  EXPECT_EQ(Messages(capture_, Level::kWarning).size(), 3u);
  const TaskMetrics m = metrics.pop();
  EXPECT_EQ(m.frames_dropped, 25);
  EXPECT_EQ(m.frames_processed, 50);
  // Frame 0 was dropped, so dropped frames count towards the time range as well.
  EXPECT_EQ(m.start_frame_time, Us(0));
  EXPECT_EQ(m.end_frame_time, Us(74 * 0.04));
  EXPECT_EQ(m.avg_stream_delay, Us(0.5));
}

}  // namespace
}  // namespace tessaro_protocol

/*
 * Feeds FramePacer::Decide() made-up clock and frame times and checks the action and delay it
 * returns. On a livestream a packet may first be dropped at random; otherwise its delay is the
 * clock time since the first considered packet minus the media time since it, and that delay
 * selects process, skip or stop. A fixed-size video bypasses both steps. The pacer keeps its
 * reference between calls, so the order of packets matters. The last tests cover
 * FrameTimeFromPts(), which turns stream timestamps into frame times.
 */
#include "auto_annotation/frame_pacer.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auto_annotation/duration_text.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {

// Readable failure messages: "skip 0:00:38.500000".
void PrintTo(const FramePacer::Decision& decision, std::ostream* os) {
  // Indexed by the numeric value of the action, so the names must keep the order of the enum. The
  // function sits outside the unnamed namespace because GoogleTest looks it up in the namespace of
  // the printed type.
  constexpr const char* kNames[] = {"drop", "process", "skip", "stop"};
  *os << kNames[static_cast<int>(decision.action)] << " " << DurationText(decision.delay);
}

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using Action = FramePacer::Action;
using Decision = FramePacer::Decision;

constexpr Duration kSyncInterval = seconds(60);
// A delay above 30 s gives skip and one above 300 s gives stop; a delay equal to a limit still
// gets the milder action.
constexpr Duration kSkipDelay = seconds(30);
constexpr Duration kStopDelay = seconds(300);

// A random source for cases where randomness must not matter.
FramePacer::RandomSource FailingRandom() {
  return [] {
    ADD_FAILURE() << "the random source was consulted";
    return 0.0;
  };
}

// By default a draw fails the test, so callers that use a positive drop chance on a livestream
// pass their own source.
FramePacer Livestream(FramePacer::RandomSource random = FailingRandom()) {
  return FramePacer(/*is_livestream=*/true, kSyncInterval, kSkipDelay, kStopDelay,
                    std::move(random));
}

struct Packet {
  Duration clock;  // packet_time
  Duration frame;  // frame_time
};

TEST(FramePacerTest, FixedSizeVideoProcessesEveryFrameWithZeroDelay) {
  FramePacer pacer(/*is_livestream=*/false, kSyncInterval, kSkipDelay, kStopDelay, FailingRandom());
  // Far behind and then far ahead of real time, even with a drop chance.
  const Packet packets[] = {{seconds(1000), seconds(0)},
                            {seconds(2000), seconds(1)},
                            {seconds(9000), seconds(2)},
                            {seconds(9001), seconds(5000)}};
  // By livestream rules the third packet would be 8000 - 2 = 7998 s late and give stop; here it is
  // processed with delay 0. The chance of 0.9 must not even draw a number.
  for (const Packet& p : packets) {
    EXPECT_EQ(pacer.Decide(p.clock, p.frame, 0.0), (Decision{Action::kProcess, microseconds(0)}));
    EXPECT_EQ(pacer.Decide(p.clock, p.frame, 0.9), (Decision{Action::kProcess, microseconds(0)}));
  }
}

TEST(FramePacerTest, RandomSourceIsNotConsultedAtZeroDropChance) {
  FramePacer pacer = Livestream(FailingRandom());
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(pacer.Decide(seconds(i), seconds(i), 0.0).action, Action::kProcess);
  }
}

TEST(FramePacerTest, DropsWhenTheRandomNumberIsBelowTheChance) {
  // 0.00, 0.01, ..., 0.99 over and over: exactly half are below 0.5, and 0.5
  // itself is not.
  int next = 0;
  // One draw per packet keeps next in step with i, which the check on (i % 100) below relies on.
  // Clock and frame advance equally, so the delay is 0 and nothing is skipped.
  FramePacer pacer = Livestream([&next] { return (next++ % 100) / 100.0; });
  int dropped = 0;
  for (int i = 0; i < 1000; ++i) {
    const Decision decision = pacer.Decide(seconds(i), seconds(i), 0.5);
    if (decision.action == Action::kDrop) {
      ++dropped;
      EXPECT_EQ(decision.delay, microseconds(0));
      EXPECT_LT((i % 100) / 100.0, 0.5) << "packet " << i;
    } else {
      EXPECT_EQ(decision.action, Action::kProcess);
    }
  }
  EXPECT_EQ(dropped, 500);
}

TEST(FramePacerTest, DefaultRandomSourceDropsAboutHalfAtOneHalf) {
  FramePacer pacer(/*is_livestream=*/true, kSyncInterval, kSkipDelay, kStopDelay);
  int dropped = 0;
  // The standard deviation is sqrt(10,000 x 0.5 x 0.5) = 50, so the bounds lie 500 either side of
  // 5000.
  constexpr int kPackets = 10'000;
  for (int i = 0; i < kPackets; ++i) {
    if (pacer.Decide(seconds(i), seconds(i), 0.5).action == Action::kDrop) ++dropped;
  }
  // Ten standard deviations either side.
  EXPECT_GT(dropped, 4'500);
  EXPECT_LT(dropped, 5'500);
}

TEST(FramePacerTest, DefaultRandomSourceStaysWithinZeroToOne) {
  FramePacer::RandomSource random = FramePacer::DefaultRandomSource();
  for (int i = 0; i < 10'000; ++i) {
    const double value = random();
    ASSERT_GE(value, 0.0);
    ASSERT_LT(value, 1.0);
  }
}

TEST(FramePacerTest, DroppedPacketsLeaveThePacingStateUntouched) {
  // Decides the same packets as `reference` would without the drops.
  bool drop_next = true;
  // Captured by reference so that the test can switch between a draw of 0.0, which drops at a
  // chance of 0.5, and 0.99, which does not.
  FramePacer pacer = Livestream([&drop_next] { return drop_next ? 0.0 : 0.99; });
  FramePacer reference = Livestream();

  // A dropped first packet does not become the reference.
  EXPECT_EQ(pacer.Decide(seconds(0), seconds(0), 0.5).action, Action::kDrop);
  // Had the dropped packet at (0, 0) become the reference, the next one at (100, 10) would be 90 s
  // late instead of 0.
  drop_next = false;
  const Packet packets[] = {{seconds(100), seconds(10)},
                            {seconds(105), seconds(12)},
                            {seconds(200), seconds(100)},
                            {seconds(230), seconds(105)}};
  for (const Packet& p : packets) {
    EXPECT_EQ(pacer.Decide(p.clock, p.frame, 0.5), reference.Decide(p.clock, p.frame, 0.0));
    // A late packet dropped in between changes neither the delay nor the
    // reference.
    drop_next = true;
    // If considered, a packet 400 s later would exceed the stop limit; the draw comes first, so it
    // is just dropped.
    EXPECT_EQ(pacer.Decide(p.clock + seconds(400), p.frame, 0.5).action, Action::kDrop);
    drop_next = false;
  }
  // 131 s of clock time since the first considered packet, 96 s of media.
  EXPECT_EQ(pacer.Decide(seconds(231), seconds(106), 0.5), (Decision{Action::kSkip, seconds(35)}));
}

TEST(FramePacerTest, ThresholdsAreStrict) {
  const struct {
    Duration delay;
    Decision expected;
  } cases[] = {
      {seconds(0), {Action::kProcess, seconds(0)}},
      {seconds(30), {Action::kProcess, seconds(30)}},
      {seconds(30) + microseconds(1), {Action::kSkip, seconds(30) + microseconds(1)}},
      {seconds(300), {Action::kSkip, seconds(300)}},
      {seconds(300) + microseconds(1), {Action::kStop, seconds(300) + microseconds(1)}},
      {seconds(-100), {Action::kProcess, seconds(-100)}},
      // Clock readings count to the nearest microsecond.
      {seconds(30) + std::chrono::nanoseconds(499), {Action::kProcess, seconds(30)}},
      {seconds(30) + std::chrono::nanoseconds(501), {Action::kSkip, seconds(30) + microseconds(1)}},
  };
  for (const auto& c : cases) {
    // Each case needs a new pacer, because the reference set by the first packet would carry over
    // to the next case.
    FramePacer pacer = Livestream();
    ASSERT_EQ(pacer.Decide(seconds(1000), seconds(10), 0.0),
              (Decision{Action::kProcess, seconds(0)}));
    // Ten seconds of media, taken ten seconds plus the delay later.
    EXPECT_EQ(pacer.Decide(seconds(1010) + c.delay, seconds(20), 0.0), c.expected)
        << "delay " << DurationText(std::chrono::floor<microseconds>(c.delay));
  }
}

TEST(FramePacerTest, WorkedExample) {
  FramePacer pacer = Livestream();
  EXPECT_EQ(pacer.Decide(seconds(1000), seconds(10), 0.0),
            (Decision{Action::kProcess, seconds(0)}));
  // 40.5 s of clock minus 2 s of media gives 38.5 s, between the two limits.
  EXPECT_EQ(pacer.Decide(seconds(1040) + milliseconds(500), seconds(12), 0.0),
            (Decision{Action::kSkip, seconds(38) + milliseconds(500)}));
  // 320 s of clock minus 3 s of media gives 317 s, measured from the first packet and not from the
  // skipped one.
  EXPECT_EQ(pacer.Decide(seconds(1320), seconds(13), 0.0), (Decision{Action::kStop, seconds(317)}));
}

TEST(FramePacerTest, DelayStaysContinuousWhileTheReferenceMoves) {
  // Whenever the reference moves it carries its delay along, so a packet's
  // delay is always the clock time since the first packet minus the media
  // time since it, whatever the sync interval.
  const Duration sync_intervals[] = {seconds(0), seconds(60), seconds(3), seconds(1'000'000)};
  for (const Duration sync_interval : sync_intervals) {
    FramePacer pacer(/*is_livestream=*/true, sync_interval, kSkipDelay, kStopDelay,
                     FailingRandom());
    // A fixed seed and a plain modulus give the same sequence with any standard library; the
    // standard distributions may differ between them.
    std::mt19937_64 engine(42);
    const Duration first_clock = seconds(5000);
    const Duration first_frame = seconds(-7);
    Duration clock = first_clock;
    Duration frame = first_frame;
    for (int i = 0; i < 2000; ++i) {
      // Frames 40 ms apart, read between 0 and 80 ms apart, now and then
      // after a pause.
      const Decision decision = pacer.Decide(clock, frame, 0.0);
      const Duration expected = (clock - first_clock) - (frame - first_frame);
      ASSERT_EQ(decision.delay, expected) << "packet " << i;
      ASSERT_EQ(decision.action, Action::kProcess) << "packet " << i;
      frame += milliseconds(40);
      // 0 to 80,000 µs, on average the 40 ms between frames, so the delay drifts little; the three
      // 5 s pauses before the last decision add about 15 s, which stays below the 30 s skip limit.
      clock += microseconds(engine() % 80'001);
      if (i % 500 == 499) clock += seconds(5);
    }
  }
}

TEST(FramePacerTest, StreamFasterThanRealTimeNeverSkips) {
  FramePacer pacer = Livestream();
  for (int i = 0; i < 1000; ++i) {
    // One second of media every tenth of a second.
    const Decision decision = pacer.Decide(milliseconds(100) * i, seconds(i), 0.0);
    // The delay reaches -899.1 s at the last packet, so its size alone must not trigger a skip or
    // stop.
    ASSERT_EQ(decision, (Decision{Action::kProcess, milliseconds(-900) * i}));
  }
}

TEST(FramePacerTest, LateFramesAreSkippedUntilTheStreamCatchesUp) {
  FramePacer pacer = Livestream();
  EXPECT_EQ(pacer.Decide(seconds(0), seconds(0), 0.0).action, Action::kProcess);
  // A 40 s stall; skipped frames keep the measure running.
  EXPECT_EQ(pacer.Decide(seconds(41), seconds(1), 0.0), (Decision{Action::kSkip, seconds(40)}));
  EXPECT_EQ(pacer.Decide(seconds(42), seconds(7), 0.0), (Decision{Action::kSkip, seconds(35)}));
  // 43 - 13 = 30 s is equal to the skip limit and not above it, so processing resumes.
  EXPECT_EQ(pacer.Decide(seconds(43), seconds(13), 0.0), (Decision{Action::kProcess, seconds(30)}));
}

TEST(FramePacerFrameTimeTest, RoundsToTheNearestMicrosecond) {
  const struct {
    int64_t pts;
    TimeBase time_base;
    Duration expected;
  } cases[] = {
      {0, {1, 81920}, microseconds(0)},
      {81920, {1, 81920}, seconds(1)},
      {1, {1, 81920}, microseconds(12)},  // 12.20703125 µs
      {3, {1, 81920}, microseconds(37)},  // 36.62109375 µs
      {-3, {1, 81920}, microseconds(-37)},
      {128, {1, 81920}, microseconds(1562)},  // 1562.5 µs: ties go to even
      {384, {1, 81920}, microseconds(4688)},  // 4687.5 µs
      {-128, {1, 81920}, microseconds(-1562)},
      {1, {1, 2'000'000}, microseconds(0)},
      {3, {1, 2'000'000}, microseconds(2)},
      {-1, {1, 2'000'000}, microseconds(0)},
      {-3, {1, 2'000'000}, microseconds(-2)},
      {1, {1001, 30000}, microseconds(33'367)},  // 33366.67 µs
      {3, {1001, 30000}, microseconds(100'100)},
      {90'000LL * 3600 * 24 * 365, {1, 90'000}, seconds(3600 * 24 * 365)},
      {1'234'567'891, {1, 1'000'000'000}, microseconds(1'234'568)},
      // The largest frame times a Duration holds.
      {9'223'372'036'854'775, {1, 1'000'000}, microseconds(9'223'372'036'854'775)},
      {-9'223'372'036'854'775, {1, 1'000'000}, microseconds(-9'223'372'036'854'775)},
  };
  for (const auto& c : cases) {
    // The expected time is pts x num / den seconds. With 1/2,000,000, a pts of 1 is 0.5 µs and
    // goes to 0, while 3 is 1.5 µs and goes to 2; negative values mirror this.
    EXPECT_EQ(FrameTimeFromPts(c.pts, c.time_base), c.expected)
        << c.pts << " x " << c.time_base.num << "/" << c.time_base.den;
  }
}

TEST(FramePacerFrameTimeTest, OutOfRangeFrameTimeThrows) {
  // A Duration holds up to 9,223,372,036,854,775 whole microseconds in each direction, so the
  // first two cases lie one past the ends. The extreme pts values with the largest int as
  // numerator have products too big for 64 bits and must throw, not wrap around.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t pts;
    TimeBase time_base;
  } cases[] = {
      {9'223'372'036'854'776, {1, 1'000'000}},
      {-9'223'372'036'854'776, {1, 1'000'000}},
      {kMax, {1, 81920}},
      {kMin, {1, 81920}},
      {kMax, {1, 1'000'000'000}},  // 9223372036854775.807 µs rounds up
      {kMax, {std::numeric_limits<int>::max(), 1}},
      {kMin, {std::numeric_limits<int>::max(), 1}},
  };
  for (const auto& c : cases) {
    try {
      FrameTimeFromPts(c.pts, c.time_base);
      ADD_FAILURE() << "no error for " << c.pts << " x " << c.time_base.num << "/"
                    << c.time_base.den;
    } catch (const RuntimeError& e) {
      EXPECT_THAT(e.message(), HasSubstr("is out of range"));
    }
  }
}

TEST(FramePacerFrameTimeTest, NonPositiveTimeBaseThrows) {
  const TimeBase time_bases[] = {{1, 0}, {0, 1}, {-1, 1}, {1, -1}, {-1, -1}};
  for (const TimeBase& time_base : time_bases) {
    try {
      // A pts of 1 is small, so the error can only come from the time base. {-1, -1} has a
      // positive quotient and is still refused: each part must be positive.
      FrameTimeFromPts(1, time_base);
      ADD_FAILURE() << "no error for " << time_base.num << "/" << time_base.den;
    } catch (const RuntimeError& e) {
      EXPECT_THAT(e.message(), HasSubstr("invalid time base"));
    }
  }
}

}  // namespace
}  // namespace tessaro_protocol

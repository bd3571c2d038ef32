/*
 * Checks when a batcher releases items: a full batch at once, a partial one after an interval or
 * by force, and nullopt otherwise. The tests add items, move a fake clock by hand and compare what
 * get() returns.
 */
#include "utils/batcher.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace tessaro_protocol {
namespace {

using tessaro_protocol::testing::FakeClock;
using Ints = std::vector<int>;

TEST(BatcherTest, APartialBatchLeavesOnceTheIntervalFromTheFirstGetHasPassed) {
  auto clock = std::make_shared<FakeClock>();
  Batcher<int> batcher(3, Seconds(1), clock);
  clock->AdvanceSeconds(10);  // time before the first get() does not count
  batcher.add({1, 2});
  // Starts the interval: half a second later is still too early, a full second is due.
  EXPECT_EQ(batcher.get(), std::nullopt);
  clock->AdvanceSeconds(0.5);
  EXPECT_EQ(batcher.get(), std::nullopt);
  clock->AdvanceSeconds(0.5);
  EXPECT_EQ(batcher.get(), Ints({1, 2}));
  // The release restarts the interval, even with nothing left.
  clock->AdvanceSeconds(1);
  EXPECT_EQ(batcher.get(), Ints{});
}

TEST(BatcherTest, FullBatchesLeaveAtOnceAndForceDrainsTheRest) {
  auto clock = std::make_shared<FakeClock>();
  Batcher<int> batcher(3, Seconds(1), clock);
  batcher.add({1, 2, 3, 4, 5});
  batcher.add({6, 7});
  EXPECT_EQ(batcher.get(), Ints({1, 2, 3}));
  // A batch may span add() calls: 4 and 5 came with the first, 6 with the second.
  EXPECT_EQ(batcher.get(), Ints({4, 5, 6}));
  EXPECT_EQ(batcher.get(), std::nullopt);
  EXPECT_EQ(batcher.get(/*force=*/true), Ints({7}));
  EXPECT_EQ(batcher.get(/*force=*/true), Ints{});
  EXPECT_EQ(batcher.size(), 0u);
}

TEST(BatcherTest, PeekLastShowsTheNewestItemWithoutRemovingIt) {
  Batcher<std::string> batcher(2, Seconds(1), std::make_shared<FakeClock>());
  EXPECT_EQ(batcher.peek_last(), nullptr);
  batcher.add({"a", "b", "c"});
  ASSERT_NE(batcher.peek_last(), nullptr);
  EXPECT_EQ(*batcher.peek_last(), "c");
  EXPECT_EQ(batcher.size(), 3u);
  EXPECT_EQ(batcher.get(), (std::vector<std::string>{"a", "b"}));
  // get() took from the front, so the newest item is unchanged.
  EXPECT_EQ(*batcher.peek_last(), "c");
}

TEST(BatcherTest, BatchSizeZeroReleasesAnEmptyBatchEveryTime) {
  Batcher<int> batcher(0, Seconds(1), std::make_shared<FakeClock>());
  batcher.add({1});
  EXPECT_EQ(batcher.get(), Ints{});
  // Zero items already fill a batch of size 0, so the queued 1 stays where it is.
  EXPECT_EQ(batcher.get(), Ints{});
  EXPECT_EQ(batcher.size(), 1u);
}

}  // namespace
}  // namespace tessaro_protocol

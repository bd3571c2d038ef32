/*
 * Checks that ids made by four threads at once are distinct, 32 lower-case hex digits long, and
 * carry the version and variant digits of a random UUID.
 */
#include "common/uuid.h"

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessaro_protocol {
namespace {

TEST(UuidTest, VersionFourHexAndUniqueAcrossThreads) {
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // Made before the lock is taken, so that the threads really generate ids concurrently; the
        // mutex guards just the set.
        std::string id = NewUuidHex();
        std::lock_guard lock(mu);
        seen.insert(std::move(id));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(seen.size(), 4000u);  // threads seeded alike would collide
  for (const std::string& id : seen) {
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4') << id;                                          // version
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;  // variant
  }
}

}  // namespace
}  // namespace tessaro_protocol

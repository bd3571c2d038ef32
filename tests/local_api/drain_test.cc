// A runner that stops drains: it reports not ready, takes no more work,
// finishes the items it holds, and gives back, with an error the local API
// retries on, what it could not finish within its drain limit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "harness.h"
#include "local_api/hub_internal.h"
#include "support/scoped_env.h"
#include "support/wait.h"
#include "tessaro_protocol/common/health_flags.h"

namespace tessaro_local::testing {
namespace {

using internal::IsFinal;
using tessaro_protocol::HealthFlags;
using tessaro_protocol::testing::ScopedEnv;
using tessaro_protocol::testing::WaitUntil;

ItemInfo GetItem(Client& client, const std::string& id) {
  ItemInfo item;
  EXPECT_TRUE(client.Get(id, &item).ok());
  return item;
}

TEST_F(LocalApiTest, AStoppingRunnerFinishesTheItemsItHoldsAndLosesNone) {
  StartServer();
  StartRunner();
  const ItemInfo held = client_->Submit(tessaro_grpc::UNARY_UNARY, {"hold-1"});
  ASSERT_TRUE(aborts_->WaitForHeld("hold-1"));  // in the model, not only handed out
  HealthFlags::is_ready = true;

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    StopRunner();
    stopped = true;
  });
  // Not ready at once, while the item it holds still runs.
  ASSERT_TRUE(WaitUntil([] { return !HealthFlags::is_ready; }));
  const ItemInfo later = client_->Submit(tessaro_grpc::UNARY_UNARY, {"later"});
  EXPECT_FALSE(stopped);
  EXPECT_EQ(GetItem(*client_, held.item_id()).state(), RUNNING);

  aborts_->Release("hold-1");
  stopper.join();
  // The server ends the item as gRPC closes the runner's call.
  EXPECT_TRUE(client_->WaitForState(held.item_id(), SUCCEEDED));
  EXPECT_EQ(GetItem(*client_, held.item_id()).output_count(), 1);
  // An item on its way to the runner as it stopped was either served in the
  // drain or went back to the queue: never lost.
  ItemInfo after;
  ASSERT_TRUE(WaitUntil([&] {
    after = GetItem(*client_, later.item_id());
    return after.state() == QUEUED || IsFinal(after.state());
  }));
  EXPECT_TRUE(after.state() == QUEUED || after.state() == SUCCEEDED) << after.DebugString();
  EXPECT_EQ(after.output_count(), after.state() == QUEUED ? 0 : 1);
}

// Past the drain limit, an item with nothing posted goes back to the queue
// for the next runner; one that posted outputs already fails with the
// runner's reason. Both are aborted in the model.
TEST_F(LocalApiTest, ItemsPastTheDrainLimitAreHandedBackOrFailWithTheReason) {
  ScopedEnv env;
  env.Set("TESSARO_DRAIN_TIMEOUT_SEC", "0.05");
  StartServer();
  StartRunner();
  const ItemInfo predict = client_->Submit(tessaro_grpc::UNARY_UNARY, {"block"});
  const ItemInfo generate = client_->Submit(tessaro_grpc::UNARY_STREAMING, {"block"});
  ASSERT_TRUE(aborts_->WaitForHeld("block"));
  ASSERT_TRUE(WaitUntil([&] { return GetItem(*client_, generate.item_id()).output_count() == 1; }));

  StopRunner();
  EXPECT_TRUE(aborts_->WaitFor(predict.item_id()));
  EXPECT_TRUE(aborts_->WaitFor(generate.item_id()));
  const ItemInfo queued = GetItem(*client_, predict.item_id());
  EXPECT_EQ(queued.state(), QUEUED);
  EXPECT_EQ(queued.output_count(), 0);
  const ItemInfo failed = GetItem(*client_, generate.item_id());
  EXPECT_EQ(failed.state(), FAILED);
  EXPECT_NE(failed.error().find("drain limit"), std::string::npos) << failed.error();
  EXPECT_EQ(failed.output_count(), 2);  // its first, then the runner's error output

  // The next runner is handed the item.
  RawRunnerCall next(server_->address(), "next");
  std::optional<tessaro_grpc::RunnerItem> taken = next.TakeItem();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id(), predict.item_id());
}

}  // namespace
}  // namespace tessaro_local::testing

// When the local API commits what it stores: before anyone outside learns
// of it, and soon after when nobody is told of it at all.
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "local_api/sqlite_db.h"
#include "support/wait.h"

namespace tessaro_local::testing {
namespace {

// The outputs of `item_id` committed to the database at `path`, as a
// connection of its own sees them (it sees nothing uncommitted).
int64_t CommittedOutputs(const std::string& path, const std::string& item_id) {
  SqliteDb db(path);
  SqliteStatement count = db.Prepare("SELECT COUNT(*) FROM outputs WHERE item_id = ?");
  count.Bind(1, item_id);
  count.Step();
  return count.ColumnInt(0);
}

TEST_F(LocalApiTest, AnOutputIsCommittedBeforeAFollowerSeesItAndSoonWhenNobodyFollows) {
  ScopedTempDir dir("local-api-commit");
  StartServer(dir.path().string());
  const std::string database = dir.path().string() + "/local_api.db";

  // Followed: the event leaves only once the output is committed.
  const ItemInfo followed = client_->Submit(tessaro_grpc::UNARY_STREAMING, {"x"});
  RawRunnerCall runner(server_->address(), "raw-runner");
  ASSERT_TRUE(runner.TakeItem());
  grpc::ClientContext context;
  FollowItemRequest follow;
  follow.set_item_id(followed.item_id());
  auto events = client_->stub().FollowItem(&context, follow);
  ItemEvent event;
  ASSERT_TRUE(events->Read(&event));  // the item's state first
  ASSERT_TRUE(runner.Post(TextOutputPost(followed.item_id(), "seen")));
  while (events->Read(&event) && !event.has_output()) {
  }
  ASSERT_TRUE(event.has_output());
  EXPECT_EQ(CommittedOutputs(database, followed.item_id()), 1);
  EXPECT_TRUE(runner.Finish().ok());
  while (events->Read(&event)) {
  }

  // Nobody follows: the output is committed all the same, after a moment.
  const ItemInfo unfollowed = client_->Submit(tessaro_grpc::UNARY_STREAMING, {"y"});
  RawRunnerCall second(server_->address(), "raw-runner");
  ASSERT_TRUE(second.TakeItem());
  ASSERT_TRUE(second.Post(TextOutputPost(unfollowed.item_id(), "unseen")));
  EXPECT_TRUE(tessaro_protocol::testing::WaitUntil(
      [&] { return CommittedOutputs(database, unfollowed.item_id()) == 1; }));
  EXPECT_TRUE(second.Finish().ok());
}

}  // namespace
}  // namespace tessaro_local::testing

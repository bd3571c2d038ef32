// When the local API commits what it stores: before anyone outside learns
// of it, and soon after when nobody is told of it at all.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

// The state of `item_id` as committed to the database at `path`; -1 when
// no item of that id is committed.
int64_t CommittedState(const std::string& path, const std::string& item_id) {
  SqliteDb db(path);
  SqliteStatement state = db.Prepare("SELECT state FROM items WHERE id = ?");
  state.Bind(1, item_id);
  return state.Step() ? state.ColumnInt(0) : -1;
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

// A client waiting for the item's end holds its outputs, so they may wait
// for a commit; a second client that follows the item gets them only once
// they are committed.
TEST_F(LocalApiTest, AFollowerJoiningLateGetsOnlyCommittedOutputs) {
  ScopedTempDir dir("local-api-commit");
  StartServer(dir.path().string());
  const std::string database = dir.path().string() + "/local_api.db";

  RawRunnerCall runner(server_->address(), "raw-runner");
  Answer answer;
  std::thread waiter([&] {
    answer = SubmitAndWait(server_->address(), "waited", tessaro_grpc::UNARY_STREAMING, {"x"});
  });
  ASSERT_TRUE(runner.TakeItem());
  ASSERT_TRUE(runner.Post(TextOutputPost("waited", "held")));

  // Follows the item afresh until its output is there; on the first
  // follow that shows it, the output must be committed already.
  int64_t committed_when_seen = -1;
  EXPECT_TRUE(tessaro_protocol::testing::WaitUntil([&] {
    grpc::ClientContext context;
    FollowItemRequest follow;
    follow.set_item_id("waited");
    auto events = client_->stub().FollowItem(&context, follow);
    ItemEvent event;
    bool output = events->Read(&event) && events->Read(&event) && event.has_output();
    if (output) committed_when_seen = CommittedOutputs(database, "waited");
    context.TryCancel();
    events->Finish();
    return output;
  }));
  EXPECT_EQ(committed_when_seen, 1);

  EXPECT_TRUE(runner.Finish().ok());
  waiter.join();
  EXPECT_TRUE(answer.status.ok()) << answer.status.error_message();
  EXPECT_EQ(answer.response.outputs_size(), 1);
}

// A client that submits and waits is told nothing until the item's end, so
// the item's first commit may wait for that end; but an item no runner
// takes is committed soon all the same, and the answer finds all of the
// item committed.
TEST_F(LocalApiTest, AWaitingSubmitIsCommittedSoonAndWhollyBeforeItsAnswer) {
  ScopedTempDir dir("local-api-commit");
  StartServer(dir.path().string());
  const std::string database = dir.path().string() + "/local_api.db";

  Answer answer;
  std::thread waiter([&] {
    answer = SubmitAndWait(server_->address(), "queued", tessaro_grpc::UNARY_UNARY, {"x"});
  });
  EXPECT_TRUE(tessaro_protocol::testing::WaitUntil(
      [&] { return CommittedState(database, "queued") == QUEUED; }));

  RawRunnerCall runner(server_->address(), "raw-runner");
  ASSERT_TRUE(runner.TakeItem());
  ASSERT_TRUE(runner.Post(TextOutputPost("queued", "done")));
  EXPECT_TRUE(runner.Finish().ok());
  waiter.join();
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
  EXPECT_EQ(answer.response.item().state(), SUCCEEDED);
  EXPECT_EQ(CommittedState(database, "queued"), SUCCEEDED);
  EXPECT_EQ(CommittedOutputs(database, "queued"), 1);
}

}  // namespace
}  // namespace tessaro_local::testing

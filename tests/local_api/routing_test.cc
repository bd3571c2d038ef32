// Items routed to a runner id: only that runner's work calls take them, they
// wait while it is away, and the route survives a restart of the server.
#include <gtest/gtest.h>

#include "harness.h"

namespace tessaro_local::testing {
namespace {

ItemInfo SubmitFor(Client& client, const std::string& runner_id, const std::string& input) {
  SubmitItemRequest request;
  request.set_method_type(tessaro_grpc::UNARY_UNARY);
  request.set_for_runner_id(runner_id);
  *request.add_inputs() = TextInput(input);
  ItemInfo item;
  EXPECT_TRUE(client.Submit(request, &item).ok());
  return item;
}

// runner id -> (queued, served), from the server's list of queues.
std::map<std::string, std::pair<int, bool>> Queues(Client& client) {
  grpc::ClientContext context;
  ListRunnersResponse response;
  EXPECT_TRUE(client.stub().ListRunners(&context, ListRunnersRequest(), &response).ok());
  std::map<std::string, std::pair<int, bool>> queues;
  for (const RunnerQueue& q : response.queues()) queues[q.runner_id()] = {q.queued(), q.served()};
  return queues;
}

TEST_F(LocalApiTest, RoutedItemsGoOnlyToTheirRunnerAndKeepTheirRouteOverARestart) {
  ScopedTempDir dir("local-api-routing");
  StartServer(dir.path().string());
  const ItemInfo for_image = SubmitFor(*client_, "image", "frame");
  EXPECT_EQ(for_image.state(), QUEUED);
  EXPECT_EQ(for_image.for_runner_id(), "image");

  RawRunnerCall text(server_->address(), "text");
  ASSERT_TRUE(client_->WaitForRunner("text", 1, /*control=*/false));
  const ItemInfo for_text = SubmitFor(*client_, "text", "hello");
  auto taken = text.TakeItem();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id(), for_text.item_id());

  // A waiting call of another runner passes the routed item by and takes
  // the next item for any runner.
  RawRunnerCall idle_text(server_->address(), "text");
  ASSERT_TRUE(client_->WaitForRunner("text", 2, /*control=*/false));
  EXPECT_EQ(Queues(*client_)["image"], std::make_pair(1, false));
  const ItemInfo for_any = SubmitFor(*client_, "", "anyone");
  taken = idle_text.TakeItem();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id(), for_any.item_id());
  idle_text.Cancel();
  idle_text.Finish();
  text.Cancel();
  text.Finish();
  ASSERT_TRUE(client_->WaitForNoRunnerCalls());

  StopServer();
  StartServer(dir.path().string());
  ItemInfo info;
  ASSERT_TRUE(client_->Get(for_image.item_id(), &info).ok());
  EXPECT_EQ(info.state(), QUEUED);
  EXPECT_EQ(info.for_runner_id(), "image");
  RawRunnerCall other(server_->address(), "text");
  ASSERT_TRUE(client_->WaitForRunner("text", 1, /*control=*/false));
  RawRunnerCall image(server_->address(), "image");
  taken = image.TakeItem();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id(), for_image.item_id());
  EXPECT_EQ(Queues(*client_)["image"], std::make_pair(0, true));
  other.Cancel();
  other.Finish();
  image.Cancel();
  image.Finish();
}

}  // namespace
}  // namespace tessaro_local::testing

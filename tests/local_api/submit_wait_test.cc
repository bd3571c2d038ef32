// SubmitItem with `wait`: one call that answers once the item is over.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace tessaro_local::testing {
namespace {

// Collects the output texts in order and checks their indexes on the way: before each push the
// vector's size is the index expected next, so events numbered 0, 1, 2 pass, while a gap, a repeat
// or a swap fails.
std::vector<std::string> Texts(const SubmitItemResponse& response) {
  std::vector<std::string> texts;
  for (const ItemEvent& event : response.outputs()) {
    EXPECT_EQ(event.output_index(), static_cast<int>(texts.size()));
    texts.push_back(OutputText(event.output()));
  }
  return texts;
}

// The rows run in order against one server, and the last depends on the first: it submits the id
// "predict" again and must get ALREADY_EXISTS because the first row has already used it.
TEST_F(LocalApiTest, SubmitWithWaitAnswersOnceTheItemIsOverWithItsOutputs) {
  StartServer();
  StartRunner();
  ASSERT_TRUE(client_->WaitForRunner("runner-1", /*work_calls=*/2, /*control=*/true));
  struct Case {
    std::string item_id;
    tessaro_grpc::RunnerMethodType type;
    std::vector<std::string> inputs;
    bool cancel;  // cancelled by another client once it runs
    grpc::StatusCode code;
    ItemState state;
    std::vector<std::string> outputs;
  };
  const Case cases[] = {
      {"predict",
       tessaro_grpc::UNARY_UNARY,
       {"a", "b"},
       false,
       grpc::StatusCode::OK,
       SUCCEEDED,
       {"a,b"}},
      {"generate",
       tessaro_grpc::UNARY_STREAMING,
       {"g0", "g1"},
       false,
       grpc::StatusCode::OK,
       SUCCEEDED,
       {"g0", "g1"}},
      // The model holds the item until it hears of the cancellation.
      {"cancelled",
       tessaro_grpc::UNARY_UNARY,
       {"block"},
       true,
       grpc::StatusCode::OK,
       CANCELLED,
       {}},
      {"refused",
       tessaro_grpc::RUNNER_METHOD_TYPE_UNSPECIFIED,
       {"x"},
       false,
       grpc::StatusCode::INVALID_ARGUMENT,
       ITEM_STATE_UNSPECIFIED,
       {}},
      {"predict",
       tessaro_grpc::UNARY_UNARY,
       {"again"},
       false,
       grpc::StatusCode::ALREADY_EXISTS,
       ITEM_STATE_UNSPECIFIED,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item_id);
    Answer answer;
    // The call blocks until the item is over, so it needs a thread of its own while this one
    // cancels. `answer` is read only after the join, which keeps the two threads from racing on
    // it.
    std::thread waiter(
        [&] { answer = SubmitAndWait(server_->address(), c.item_id, c.type, c.inputs); });
    if (c.cancel) {
      // Cancelling before the model holds the item could hit one that is still queued. The checks
      // in this block are EXPECT, not ASSERT: an early return would destroy a joinable thread and
      // end the process.
      EXPECT_TRUE(aborts_->WaitForHeld("block"));
      ItemInfo cancelled;
      EXPECT_TRUE(client_->Cancel(c.item_id, &cancelled).ok());
    }
    waiter.join();
    ASSERT_EQ(answer.status.error_code(), c.code) << answer.status.error_message();
    // A refused call is judged by its status code alone.
    if (c.code != grpc::StatusCode::OK) continue;
    EXPECT_EQ(answer.response.item().item_id(), c.item_id);
    EXPECT_EQ(answer.response.item().state(), c.state);
    EXPECT_EQ(Texts(answer.response), c.outputs);
    EXPECT_EQ(answer.response.item().output_count(), static_cast<int>(c.outputs.size()));
  }
}

}  // namespace
}  // namespace tessaro_local::testing

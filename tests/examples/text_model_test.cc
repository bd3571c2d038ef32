// The example text model: its text helpers, and the model serving predict,
// generate, stream and a cancellation through the in-process fake API.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/abort.h"
#include "runner/settings.h"
#include "support/echo_runner.h"
#include "support/runner_api.h"
#include "support/scoped_env.h"
#include "text_model/item_cancellations.h"
#include "text_model/text_model.h"

namespace text_model {
namespace {

using std::chrono::milliseconds;
using tessaro_grpc::PostRunnerItemOutputsRequest;
using tessaro_protocol::testing::RunnerApi;
using tessaro_protocol::testing::Work;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Counts are in code points, not bytes: "héllo wörld" has 11, though its UTF-8 form takes 13
// bytes. Reversing keeps the whitespace, while splitting drops it, and runs or outer blanks yield
// no empty words.
TEST(TextHelpersTest, ReverseCountAndSplitWorkOnCodePoints) {
  struct Case {
    std::string text;
    std::string reversed;
    size_t count;
    std::vector<std::string_view> words;
  };
  for (const Case& c : {
           Case{"", "", 0, {}},
           Case{"ab c", "c ba", 4, {"ab", "c"}},
           // Two-, three- and four-byte characters stay whole.
           Case{"héllo wörld", "dlröw olléh", 11, {"héllo", "wörld"}},
           Case{" €1\t\n🙂x  ", "  x🙂\n\t1€ ", 9, {"€1", "🙂x"}},
       }) {
    EXPECT_EQ(ReverseCodePoints(c.text), c.reversed) << c.text;
    EXPECT_EQ(CountCodePoints(c.text), c.count) << c.text;
    EXPECT_EQ(SplitWords(c.text), c.words) << c.text;
  }
}

// The library may run the abort callback just before the worker that took
// the item begins serving it: the cancellation must not be lost.
TEST(ItemCancellationsTest, ACancellationBeforeTheItemBeginsStillCancelsIt) {
  ItemCancellations cancellations;
  cancellations.Cancel("early");
  cancellations.Cancel("early");  // repeated: idempotent
  {
    ItemCancellations::Scope scope = cancellations.Begin("early");
    EXPECT_TRUE(scope.token().cancelled());
    // False means that the sleep was cut short. With an uncancelled token this line would hold the
    // test for a minute.
    EXPECT_FALSE(scope.token().SleepFor(std::chrono::seconds(60)));
  }
  // Remembered once: the id served again later starts uncancelled.
  EXPECT_FALSE(cancellations.Begin("early").token().cancelled());
  // Only the most recent ones are remembered.
  for (size_t i = 0; i <= ItemCancellations::kRememberedCancellations; ++i) {
    // The loop runs one time more than the number remembered, so the oldest entry, "gone-0", is
    // pushed out and "gone-1" is the oldest one kept.
    cancellations.Cancel("gone-" + std::to_string(i));
  }
  EXPECT_FALSE(cancellations.Begin("gone-0").token().cancelled());
  EXPECT_TRUE(cancellations.Begin("gone-1").token().cancelled());
  EXPECT_FALSE(cancellations.Begin("").token().cancelled());
}

// A well-formed prefix is "sleep:", digits, then whitespace or the end of the text; that one
// separator is removed with it. Otherwise the delay is zero and the text comes back whole: in
// "sleep:12ab c" the digits run into letters, so nothing is taken off.
TEST(TextHelpersTest, SlowPrefixIsReadOnlyWhenWellFormed) {
  struct Case {
    std::string text;
    int delay_ms;
    std::string rest;
  };
  for (const Case& c : {
           Case{"sleep:250 a b", 250, "a b"},
           Case{"sleep:7", 7, ""},
           Case{"sleep:0\tx", 0, "x"},
           Case{"sleep:12ab c", 0, "sleep:12ab c"},
           Case{"sleep:-5 c", 0, "sleep:-5 c"},
           Case{"sleep: 5", 0, "sleep: 5"},
           Case{"asleep:5 c", 0, "asleep:5 c"},
       }) {
    const SlowText slow = ParseSlowText(c.text);
    EXPECT_EQ(slow.delay, milliseconds(c.delay_ms)) << c.text;
    EXPECT_EQ(slow.text, c.rest) << c.text;
  }
}

// Builds an item with one text input per string, with ids "in-0", "in-1" and so on. The stream
// case also uses it for a later chunk, which repeats the id of the item it continues.
RunnerItem TextItem(const std::string& id, tessaro_grpc::RunnerMethodType type,
                    const std::vector<std::string>& texts) {
  RunnerItem item = tessaro_protocol::testing::Item(id, type, 0);
  for (size_t i = 0; i < texts.size(); ++i) {
    tessaro_grpc::Input* input = item.mutable_post_model_outputs_request()->add_inputs();
    input->set_id("in-" + std::to_string(i));
    input->mutable_data()->mutable_text()->set_raw(texts[i]);
  }
  return item;
}

// Returns a reference into the post, so the post must outlive it. The post must hold at least one
// item output, as the first is taken unchecked.
const tessaro_grpc::MultiOutputResponse& Response(const PostRunnerItemOutputsRequest& posted) {
  return posted.runner_item_outputs(0).multi_output_response();
}

// Runs a TextModel on its own thread against the in-process fake API. A test calls Start once,
// then plays the server through api_; the destructor stops the runner, also when an assertion has
// left the test early.
class TextModelApiTest : public ::testing::Test {
 protected:
  TextModelApiTest() {
    env_.Unset("TESSARO_MAX_BATCH_SIZE");
    // The abort state belongs to the process, not to a runner, so it is reset before and after a
    // test to keep cancellations from leaking into the next one.
    tessaro_protocol::internal::ResetAbortStateForTesting();
  }
  ~TextModelApiTest() override {
    // Joinable only if Start ran. The runner must be told to stop before the join, which would
    // otherwise wait for a loop that goes on; and destroying a thread still joinable would end the
    // process.
    if (loop_.joinable()) {
      runner_->stop();
      loop_.join();
    }
    // The runner goes while api_, a member destroyed after this body, is still there. The shared
    // settings and abort state are put back after it.
    runner_.reset();
    tessaro_protocol::MutableRunnerSettingsForTesting().control_channel_enable = false;
    tessaro_protocol::testing::DrainAborts();
    tessaro_protocol::internal::ResetAbortStateForTesting();
  }

  void Start(bool control) {
    // Set before the runner is built and its thread starts, so that the loop doesn't run while the
    // setting is being written.
    tessaro_protocol::MutableRunnerSettingsForTesting().control_channel_enable = control;
    tessaro_protocol::RunnerOptions options = tessaro_protocol::testing::TestRunnerOptions();
    options.base_url = api_.api().address();
    // With a single poll, a new work call shows that the worker is free again. The cancellation
    // test relies on this.
    options.num_parallel_polls = 1;
    runner_ = std::make_unique<TextModel>(std::move(options));
    loop_ = std::thread([this] { runner_->start(); });
  }

  tessaro_protocol::testing::ScopedEnv env_;
  RunnerApi api_;
  std::unique_ptr<TextModel> runner_;
  std::thread loop_;
};

TEST_F(TextModelApiTest, PredictGenerateAndStreamPostWhatTheModelMakes) {
  struct Case {
    std::string name;
    RunnerItem item;
    // Responses sent after the item itself; empty except for the stream case, which sends one more
    // input and then the end of the stream.
    std::vector<tessaro_grpc::MultiRunnerItemResponse> chunks;
    // Per post: the text of each output.
    std::vector<std::vector<std::string>> texts;
  };
  // The grouping of the expected texts is what tells the methods apart. Predict makes one post
  // with an output per input, generate makes a post per word across its inputs, and stream makes
  // one post for each batch of inputs it receives.
  const std::vector<Case> cases = {
      {"predict",
       TextItem("p-1", tessaro_grpc::UNARY_UNARY, {"héllo, wörld", "sleep:1 abc"}),
       {},
       {{"dlröw ,olléh", "cba"}}},
      {"generate",
       TextItem("g-1", tessaro_grpc::UNARY_STREAMING, {"the quick\tbrown\n fox", " jumps "}),
       {},
       {{"the"}, {"quick"}, {"brown"}, {"fox"}, {"jumps"}}},
      {"stream",
       TextItem("s-1", tessaro_grpc::STREAMING_STREAMING, {"one", "uno"}),
       {Work({TextItem("s-1", tessaro_grpc::STREAMING_STREAMING, {"two"})}),
        Work({}, tessaro_grpc::RUNNER_STREAM_END)},
       {{"one", "uno"}, {"two"}}},
  };
  Start(/*control=*/false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PostRunnerItemOutputsRequest> posted =
        api_.Serve(c.item, RunnerApi::Kind::kWork, c.chunks);
    std::vector<std::vector<std::string>> texts;
    for (const PostRunnerItemOutputsRequest& post : posted) {
      EXPECT_EQ(post.runner_item_id(), c.item.id());
      EXPECT_EQ(Response(post).status().code(), tessaro_grpc::SUCCESS);
      std::vector<std::string>& post_texts = texts.emplace_back();
      for (const tessaro_grpc::Output& output : Response(post).outputs()) {
        post_texts.push_back(output.data().text().raw());
      }
    }
    EXPECT_EQ(texts, c.texts);
    // The size check keeps posted[0] from being read when nothing was posted, a failure that the
    // comparison above has already reported.
    if (c.name == "predict" && posted.size() == 1) {
      // The count rides in int_value, without the slow-mode prefix.
      const auto& outputs = Response(posted[0]).outputs();
      // "héllo, wörld" has 5 + 1 + 1 + 5 = 12 code points. The other input counts as "abc", so 3.
      EXPECT_EQ(outputs[0].data().int_value(), 12);
      EXPECT_EQ(outputs[1].data().int_value(), 3);
      EXPECT_EQ(outputs[1].input().id(), "in-1");
    }
  }

  // An input without text fails, naming itself; the others still get their
  // outputs.
  RunnerItem no_text = TextItem("bad-1", tessaro_grpc::UNARY_UNARY, {"fine"});
  // This input gets an id but no data, and the id is what the error text must name.
  no_text.mutable_post_model_outputs_request()->add_inputs()->set_id("picture");
  const std::vector<PostRunnerItemOutputsRequest> posted = api_.Serve(no_text);
  ASSERT_EQ(posted.size(), 1u);
  const auto& outputs = Response(posted[0]).outputs();
  ASSERT_EQ(outputs.size(), 2);
  EXPECT_EQ(outputs[0].data().text().raw(), "enif");
  EXPECT_EQ(outputs[1].status().code(), tessaro_grpc::FAILURE);
  EXPECT_THAT(outputs[1].status().description(), HasSubstr("input 'picture' has no text"));
}

TEST_F(TextModelApiTest, ACancellationStopsASlowGeneratePromptly) {
  // 300 words at 200 ms each: a minute of work unless the cancellation
  // reaches the model.
  std::string text = "sleep:200";
  // Each word brings its own leading space, and the first of these also ends the "sleep:200"
  // prefix, so the words start at "w0".
  for (int i = 0; i < 300; ++i) text += " w" + std::to_string(i);
  Start(/*control=*/true);
  std::shared_ptr<tessaro_protocol::testing::FakeCall> control =
      api_.Next(RunnerApi::Kind::kControl);
  ASSERT_NE(control, nullptr);
  std::shared_ptr<tessaro_protocol::testing::FakeCall> work = api_.Next(RunnerApi::Kind::kWork);
  ASSERT_NE(work, nullptr);
  work->Send(Work({TextItem("slow-1", tessaro_grpc::UNARY_STREAMING, {text})}));
  // Waiting for the first word proves that generate is under way, so the cancellation hits a
  // running item and not one that has yet to begin.
  std::optional<PostRunnerItemOutputsRequest> first = work->NextRequest();
  ASSERT_TRUE(first);
  EXPECT_EQ(Response(*first).outputs(0).data().text().raw(), "w0");

  tessaro_grpc::MultiRunnerItemResponse notice;
  // The notice as a whole is a success; the cancellation stands in the status of the item that it
  // lists.
  notice.mutable_status()->set_code(tessaro_grpc::SUCCESS);
  RunnerItem* cancelled = notice.add_runner_items();
  cancelled->set_id("slow-1");
  cancelled->mutable_processing_info()->mutable_status()->set_code(
      tessaro_grpc::RUNNER_ITEM_CANCELLED);
  // Taken before the notice is sent, so the limit below includes its delivery.
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(control->Send(notice));

  // The runner cancels the call whether or not the model listens; what
  // shows that generate ended is the worker coming back for more work
  // instead of draining a minute of words.
  EXPECT_TRUE(work->WaitForHalfClose(milliseconds(5000)));
  work->Finish(grpc::Status::OK);
  EXPECT_NE(api_.Next(RunnerApi::Kind::kWork), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(5));
  // Five seconds at 200 ms a word make about 25 posts. The limit of 30 leaves some room, yet is
  // far below the 300 of a full run.
  EXPECT_LT(work->requests().size(), 30u);
}

}  // namespace
}  // namespace text_model

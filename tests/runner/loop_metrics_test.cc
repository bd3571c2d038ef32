// The runner's own metrics as its workers serve items: each item counted
// once by method and outcome, with its durations, and the gauges back where
// they started once the item is done.
#include <map>
#include <thread>

#include "runner/loop_test_fixture.h"
#include "runner/runner_metrics.h"
#include "support/metric_values.h"
#include "tessaro_protocol/common/logging.h"
#include "tessaro_protocol/common/metrics.h"

namespace tessaro_protocol::internal {
namespace {

using tessaro_protocol::testing::Item;
using tessaro_protocol::testing::MetricValue;
using tessaro_protocol::testing::Work;

// The series an item touches, read together so that a case can compare
// before and after.
struct Snapshot {
  std::map<std::string, double> values;

  static Snapshot Take(const std::string& method, const std::string& outcome) {
    const prometheus::Labels item = {{"method", method}, {"outcome", outcome}};
    Snapshot s;
    s.values["items"] = MetricValue("tessaro_runner_items_total", item);
    s.values["durations"] = MetricValue("tessaro_runner_item_duration_seconds_count", item);
    s.values["first_outputs"] =
        MetricValue("tessaro_runner_item_first_output_seconds_count", {{"method", method}});
    s.values["polls"] = MetricValue("tessaro_runner_polls_total", {{"result", "item"}});
    s.values["cancellations"] =
        MetricValue("tessaro_runner_cancellations_total", {{"phase", "while_running"}});
    s.values["sent"] = MetricValue("tessaro_runner_sent_bytes_total");
    s.values["received"] = MetricValue("tessaro_runner_received_bytes_total");
    s.values["in_flight"] = MetricValue("tessaro_runner_items_in_flight");
    s.values["work_streams"] =
        MetricValue("tessaro_runner_stream_connected", {{"connection", "work"}});
    return s;
  }
  double Delta(const Snapshot& before, const std::string& key) const {
    return values.at(key) - before.values.at(key);
  }
};

TEST_F(LoopTest, EachItemIsCountedOnceByMethodAndOutcome) {
  struct Case {
    std::string name;
    RunnerItem item;
    std::string method;
    std::string outcome;
    std::string predict_error;     // the model raises this
    int abort_before_output = -1;  // the item is cancelled before this output
    bool has_first_output;
  };
  for (const Case& c : {
           Case{"predict", Item("m-p", tessaro_grpc::UNARY_UNARY), "predict", "ok", "", -1, false},
           Case{"raising predict", Item("m-e", tessaro_grpc::UNARY_UNARY), "predict", "error",
                "model exploded", -1, false},
           Case{"generate", Item("m-g", tessaro_grpc::UNARY_STREAMING), "generate", "ok", "", -1,
                true},
           Case{"cancelled generate", Item("m-c", tessaro_grpc::UNARY_STREAMING), "generate",
                "cancelled", "", 1, true},
       }) {
    SCOPED_TRACE(c.name);
    ResetAbortStateForTesting();
    const Snapshot before = Snapshot::Take(c.method, c.outcome);
    std::vector<PostRunnerItemOutputsRequest> posted;
    ScriptedApi api;
    api.Add(Serve(Work({c.item}), &posted));
    RunnerOptions options = Options();
    options.base_url = api.api().address();
    ScriptedRunner runner(options, Hooks());
    runner.predict_error = c.predict_error;
    runner.abort_before_output = c.abort_before_output;
    RunUntilScriptsDone(api, runner, 1);
    const Snapshot after = Snapshot::Take(c.method, c.outcome);

    EXPECT_EQ(after.Delta(before, "items"), 1);
    EXPECT_EQ(after.Delta(before, "durations"), 1);
    EXPECT_EQ(after.Delta(before, "first_outputs"), c.has_first_output ? 1 : 0);
    EXPECT_EQ(after.Delta(before, "polls"), 1);
    EXPECT_EQ(after.Delta(before, "cancellations"), c.abort_before_output >= 0 ? 1 : 0);
    EXPECT_GT(after.Delta(before, "sent"), 0);
    EXPECT_GT(after.Delta(before, "received"), 0);
    EXPECT_EQ(after.values.at("in_flight"), before.values.at("in_flight"));
    EXPECT_EQ(after.values.at("work_streams"), before.values.at("work_streams"));
  }
}

// An output that carries a failure status is the model telling the client
// it failed: the item counts as an error though nothing raised.
TEST_F(LoopTest, AnOutputWithAFailureStatusCountsTheItemAsAnError) {
  class FailingRunner : public ScriptedRunner {
   public:
    using ScriptedRunner::ScriptedRunner;
    RunnerItemOutput runner_item_predict(const RunnerItem&) override {
      RunnerItemOutput out;
      out.mutable_multi_output_response()->mutable_status()->set_code(tessaro_grpc::FAILURE);
      return out;
    }
  };
  const prometheus::Labels error = {{"method", "predict"}, {"outcome", "error"}};
  const double before = MetricValue("tessaro_runner_items_total", error);
  std::vector<PostRunnerItemOutputsRequest> posted;
  api_.Add(Serve(Work({Item("fails", tessaro_grpc::UNARY_UNARY)}), &posted));
  FailingRunner runner(Options(), Hooks());
  RunUntilScriptsDone(api_, runner, 1);
  EXPECT_EQ(MetricValue("tessaro_runner_items_total", error) - before, 1);
}

// A cancellation for an item no worker has is counted as before its start;
// a burst of them and concurrent scrapes hold no worker up.
TEST_F(LoopTest, CancellationBurstsAndScrapesDoNotHoldUpWorkers) {
  const double before_start =
      MetricValue("tessaro_runner_cancellations_total", {{"phase", "before_start"}});
  constexpr int kCancellations = 10000;
  constexpr int kItems = 20;
  // Two workers serve calls at once: each call posts into its own list.
  std::vector<std::vector<PostRunnerItemOutputsRequest>> posted(kItems);
  for (int i = 0; i < kItems; ++i) {
    api_.Add(
        Serve(Work({Item("busy-" + std::to_string(i), tessaro_grpc::UNARY_UNARY)}), &posted[i]));
  }
  // The runner's series exist from the first runner on; this test may be
  // the first thing its process runs.
  RunnerMetrics::Get();
  std::atomic<bool> done{false};
  std::vector<std::thread> scrapers;
  for (int i = 0; i < 4; ++i) {
    scrapers.emplace_back([&] {
      while (!done)
        EXPECT_NE(metrics::Scrape().find("tessaro_runner_items_total"), std::string::npos);
    });
  }
  // Two lines a cancellation would only slow the burst down.
  auto& logger = tessaro_protocol::logging::GetLogger();
  const logging::Level level = logger.level();
  logger.SetLevel(logging::Level::kWarning);
  std::thread canceller([&] {
    for (int i = 0; i < kCancellations; ++i) TriggerAbort(nullptr, "gone-" + std::to_string(i));
  });
  StartRunner(/*polls=*/2);
  EXPECT_TRUE(api_.WaitForScripts(kItems));
  canceller.join();
  done = true;
  for (std::thread& scraper : scrapers) scraper.join();
  tessaro_protocol::testing::DrainAborts();
  logger.SetLevel(level);
  for (const auto& call_posts : posted) EXPECT_EQ(call_posts.size(), 1u);
  EXPECT_EQ(
      MetricValue("tessaro_runner_cancellations_total", {{"phase", "before_start"}}) - before_start,
      kCancellations);
}

}  // namespace
}  // namespace tessaro_protocol::internal

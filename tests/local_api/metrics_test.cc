// The local API's own metrics, read over HTTP from its metrics port while
// scripted and real runners work through a known set of items. The
// registry is the process's: other tests of this binary add to the counters
// and the histogram, so every value is compared with a scrape before.
#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "metrics_scrape.h"

namespace tessaro_local::testing {
namespace {

constexpr char kQueued[] = "tessaro_local_api_items_queued";
constexpr char kRunning[] = "tessaro_local_api_items_running";
constexpr char kRunners[] = "tessaro_local_api_runners_connected";
constexpr char kPickups[] = "tessaro_local_api_pickup_latency_seconds_count";
constexpr char kPickupSeconds[] = "tessaro_local_api_pickup_latency_seconds_sum";
const std::string kSucceeded = R"(tessaro_local_api_items_total{state="succeeded"})";
const std::string kFailed = R"(tessaro_local_api_items_total{state="failed"})";
const std::string kCancelled = R"(tessaro_local_api_items_total{state="cancelled"})";

// What the metrics moved by since a scrape.
struct Moved {
  double queued = 0;
  double running = 0;
  double runners = 0;
  double succeeded = 0;
  double failed = 0;
  double cancelled = 0;
  double pickups = 0;

  bool operator==(const Moved&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Moved& m) {
  return out << "{queued " << m.queued << ", running " << m.running << ", runners " << m.runners
             << ", succeeded " << m.succeeded << ", failed " << m.failed << ", cancelled "
             << m.cancelled << ", pickups " << m.pickups << "}";
}

Moved Since(const Samples& before, const Samples& after) {
  return {Delta(before, after, kQueued),  Delta(before, after, kRunning),
          Delta(before, after, kRunners), Delta(before, after, kSucceeded),
          Delta(before, after, kFailed),  Delta(before, after, kCancelled),
          Delta(before, after, kPickups)};
}

ServerOptions WithMetrics(const std::string& data_dir = "") {
  ServerOptions options;
  options.data_dir = data_dir;
  options.metrics_port = 0;
  return options;
}

double SecondsBetween(std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

tessaro_grpc::PostRunnerItemOutputsRequest Result(const std::string& item_id,
                                                  tessaro_grpc::StatusCode code) {
  tessaro_grpc::PostRunnerItemOutputsRequest post;
  post.set_runner_item_id(item_id);
  post.mutable_status()->set_code(code);
  post.add_runner_item_outputs();
  return post;
}

// Items queued with no runner, taken by scripted runners (one of them with
// a control call as well), handed back by a runner that goes away, ended
// every way an item ends: each step moves each metric by a known amount.
TEST_F(LocalApiTest, MetricsFollowAKnownWorkloadExactly) {
  StartServer(WithMetrics());
  const int port = server_->metrics_port();
  ASSERT_GT(port, 0);
  const Samples base = Scrape(port);

  const auto submitting = std::chrono::steady_clock::now();
  const ItemInfo a = client_->Submit(tessaro_grpc::UNARY_UNARY, {"a"});
  const ItemInfo b = client_->Submit(tessaro_grpc::UNARY_UNARY, {"b"});
  const ItemInfo c = client_->Submit(tessaro_grpc::UNARY_UNARY, {"c"});
  const ItemInfo d = client_->Submit(tessaro_grpc::UNARY_UNARY, {"d"});
  const auto submitted = std::chrono::steady_clock::now();
  EXPECT_EQ(Since(base, Scrape(port)), (Moved{.queued = 4}));

  ItemInfo cancelled;
  ASSERT_TRUE(client_->Cancel(d.item_id(), &cancelled).ok());
  EXPECT_EQ(Since(base, Scrape(port)), (Moved{.queued = 3, .cancelled = 1}));

  // One runner with a control call and a work call, and a second runner:
  // two runners, two items running.
  RawRunnerCall control(server_->address(), "control-raw");
  ASSERT_TRUE(client_->WaitForRunner("raw", 0, /*control=*/true));
  const auto taking = std::chrono::steady_clock::now();
  RawRunnerCall work(server_->address(), "raw");
  auto taken = work.TakeItem();
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->id(), a.item_id());
  auto other = std::make_unique<RawRunnerCall>(server_->address(), "other");
  taken = other->TakeItem();
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->id(), b.item_id());
  const auto took = std::chrono::steady_clock::now();
  const Samples running = Scrape(port);
  EXPECT_EQ(Since(base, running),
            (Moved{.queued = 1, .running = 2, .runners = 2, .cancelled = 1, .pickups = 2}));
  // Each waited from its submission to its runner's call, in seconds.
  const double waited = Delta(base, running, kPickupSeconds);
  EXPECT_GE(waited, 2 * SecondsBetween(submitted, taking));
  EXPECT_LE(waited, 2 * SecondsBetween(submitting, took));

  // The second runner goes away before posting anything: its item goes
  // back to the queue, and a new call of it takes the item again.
  other->Cancel();
  other->Finish();
  ASSERT_TRUE(client_->WaitForState(b.item_id(), QUEUED));
  EXPECT_EQ(Since(base, Scrape(port)),
            (Moved{.queued = 2, .running = 1, .runners = 1, .cancelled = 1, .pickups = 2}));
  other = std::make_unique<RawRunnerCall>(server_->address(), "other");
  taken = other->TakeItem();
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->id(), b.item_id());

  // One item succeeds, one fails; their work calls end, the control call
  // stays.
  work.Post(Result(a.item_id(), tessaro_grpc::SUCCESS));
  EXPECT_TRUE(work.Finish().ok());
  ASSERT_TRUE(client_->WaitForState(a.item_id(), SUCCEEDED));
  other->Post(Result(b.item_id(), tessaro_grpc::FAILURE));
  other->Finish();
  ASSERT_TRUE(client_->WaitForState(b.item_id(), FAILED));
  EXPECT_EQ(
      Since(base, Scrape(port)),
      (Moved{
          .queued = 1, .runners = 1, .succeeded = 1, .failed = 1, .cancelled = 1, .pickups = 3}));

  // The last item is cancelled while it runs.
  RawRunnerCall last(server_->address(), "raw");
  taken = last.TakeItem();
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->id(), c.item_id());
  ASSERT_TRUE(client_->Cancel(c.item_id(), &cancelled).ok());
  last.Cancel();
  last.Finish();
  control.Cancel();
  control.Finish();
  ASSERT_TRUE(client_->WaitForNoRunnerCalls());
  EXPECT_EQ(Since(base, Scrape(port)),
            (Moved{.succeeded = 1, .failed = 1, .cancelled = 2, .pickups = 4}));
}

// A restarted server counts the items it queues again from its store, and
// the server that stopped no longer counts anything.
TEST_F(LocalApiTest, MetricsCountTheItemsARestartedServerQueuesAgain) {
  ScopedTempDir dir("local-api-test");
  StartServer(WithMetrics(dir.path().string()));
  const Samples base = Scrape(server_->metrics_port());
  RawRunnerCall holder(server_->address(), "raw");
  const ItemInfo held = client_->Submit(tessaro_grpc::UNARY_UNARY, {"held"});
  ASSERT_TRUE(holder.TakeItem());
  const ItemInfo first = client_->Submit(tessaro_grpc::UNARY_UNARY, {"first"});
  const ItemInfo second = client_->Submit(tessaro_grpc::UNARY_UNARY, {"second"});
  EXPECT_EQ(Since(base, Scrape(server_->metrics_port())),
            (Moved{.queued = 2, .running = 1, .runners = 1, .pickups = 1}));

  StopServer();
  StartServer(WithMetrics(dir.path().string()));
  // The held item failed as the server started.
  EXPECT_EQ(Since(base, Scrape(server_->metrics_port())),
            (Moved{.queued = 2, .failed = 1, .pickups = 1}));

  StartRunner();
  EXPECT_TRUE(client_->WaitForState(first.item_id(), SUCCEEDED));
  EXPECT_TRUE(client_->WaitForState(second.item_id(), SUCCEEDED));
  StopRunner();
  ASSERT_TRUE(client_->WaitForNoRunnerCalls());
  EXPECT_EQ(Since(base, Scrape(server_->metrics_port())),
            (Moved{.succeeded = 2, .failed = 1, .pickups = 3}));
}

}  // namespace
}  // namespace tessaro_local::testing

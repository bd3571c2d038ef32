// The runner's own metrics as its workers serve items: each item counted
// once by method and outcome, with its durations, and the gauges back where
// they started once the item is done.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

#include "runner/loop_test_fixture.h"
#include "runner/runner_metrics.h"
#include "support/metric_values.h"
#include "tessaro_protocol/common/logging.h"
#include "tessaro_protocol/common/metrics.h"
#include "tessaro_protocol/service/health.h"

namespace tessaro_protocol::internal {
namespace {

using tessaro_protocol::testing::Item;
using tessaro_protocol::testing::MetricValue;
using tessaro_protocol::testing::Work;

// How a round of scrapes sent all at once ended.
struct ScrapeRound {
  int answered = 0;     // a whole 200 answer with the runner's series
  int turned_away = 0;  // closed without an answer: beyond the server's limit
  int broken = 0;       // anything else: a cut or wrong answer
  int unfinished = 0;   // still open when the round's time was up
};

// Opens `count` connections to the probe server at once, asks each for
// /metrics and reads until the server closes them, within `limit`.
ScrapeRound ScrapeAtOnce(int port, int count, std::chrono::seconds limit) {
  const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
  struct Connection {
    int fd = -1;
    size_t sent = 0;
    std::string received;
    bool done = false;
  };
  std::vector<Connection> connections(count);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ScrapeRound round;
  auto end = [&](Connection& c) {
    close(c.fd);
    c.done = true;
    if (c.received.empty()) {
      ++round.turned_away;
    } else if (c.received.rfind("HTTP/1.0 200 OK", 0) == 0 &&
               c.received.find("tessaro_runner_items_total") != std::string::npos) {
      ++round.answered;
    } else {
      ++round.broken;
    }
  };
  for (Connection& c : connections) {
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    EXPECT_GE(c.fd, 0) << "socket: errno " << errno;
    connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<pollfd> polled;
  std::vector<Connection*> open;
  while (std::chrono::steady_clock::now() < deadline) {
    polled.clear();
    open.clear();
    for (Connection& c : connections) {
      if (c.done) continue;
      const short events = c.sent < request.size() ? POLLOUT : POLLIN;
      polled.push_back({c.fd, events, 0});
      open.push_back(&c);
    }
    if (open.empty()) break;
    poll(polled.data(), polled.size(), 100);
    for (size_t i = 0; i < polled.size(); ++i) {
      Connection& c = *open[i];
      if (polled[i].revents == 0) continue;
      if (c.sent < request.size()) {
        const ssize_t n =
            send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
          c.sent += static_cast<size_t>(n);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
          end(c);  // refused or closed before the request went out
        }
        continue;
      }
      char buffer[64 * 1024];
      const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        c.received.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        end(c);
      }
    }
  }
  for (Connection& c : connections) {
    if (c.done) continue;
    close(c.fd);
    ++round.unfinished;
  }
  return round;
}

// Raises the soft limit of open files to `descriptors`; false when the hard
// limit is lower.
bool RaiseOpenFileLimit(rlim_t descriptors) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= descriptors) return true;
  if (limit.rlim_max < descriptors) return false;
  limit.rlim_cur = descriptors;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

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

// Scrapes over HTTP, a thousand at once and round after round, and a stop
// among them: the probe server answers what it can take from its own thread
// and turns the rest away, so that the workers serve every item, the stop
// returns, and no scrape is left hanging or cut short.
TEST_F(LoopTest, AThousandConcurrentScrapesAndAStopHoldUpNoWorker) {
  constexpr int kScrapes = 1000;
  constexpr int kItems = 20;
  if (!RaiseOpenFileLimit(kScrapes + 512)) {
    GTEST_SKIP() << "this process may not open " << kScrapes + 512 << " files";
  }
  std::vector<std::vector<PostRunnerItemOutputsRequest>> posted(kItems);
  for (int i = 0; i < kItems; ++i) {
    api_.Add(
        Serve(Work({Item("scraped-" + std::to_string(i), tessaro_grpc::UNARY_UNARY)}), &posted[i]));
  }
  RunnerMetrics::Get();  // the runner's series, even in a process that starts here
  HealthServerThread health = start_health_server_thread(0, "127.0.0.1");
  std::atomic<bool> stopped{false};
  std::vector<ScrapeRound> rounds;  // written by the scraper, read after its join
  std::thread scraper([&] {
    // Until the stop has returned, and one round after it.
    for (bool last = false; !last;) {
      last = stopped;
      rounds.push_back(ScrapeAtOnce(health.port(), kScrapes, std::chrono::seconds(30)));
    }
  });
  StartRunner(/*polls=*/2);
  EXPECT_TRUE(api_.WaitForScripts(kItems));
  StopRunner();
  stopped = true;
  scraper.join();
  health.Stop();
  for (const auto& call_posts : posted) EXPECT_EQ(call_posts.size(), 1u);
  ASSERT_GE(rounds.size(), 2u);
  for (const ScrapeRound& round : rounds) {
    EXPECT_EQ(round.unfinished, 0);
    EXPECT_EQ(round.broken, 0);
    EXPECT_GT(round.answered, 0);
    EXPECT_EQ(round.answered + round.turned_away, kScrapes);
  }
}

}  // namespace
}  // namespace tessaro_protocol::internal

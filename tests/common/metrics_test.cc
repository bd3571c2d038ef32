// The process's metrics registry: what model code may register, and the
// text a scrape serves.
#include "tessaro_protocol/common/metrics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/metrics_internal.h"
#include "support/command.h"
#include "support/metric_values.h"
#include "support/temp_dir.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol::metrics {
namespace {

using tessaro_protocol::testing::MetricValue;

TEST(MetricsTest, RegistrationRefusesBadNamesAndTypeConflictsAtOnce) {
  // The "another type" case needs this name to be held by a counter already: asking for a gauge of
  // the same name then reports the conflict, where a fresh name would simply be registered.
  RegisterCounter("metrics_test_taken_total", "A counter.");
  struct Case {
    std::string what;
    std::function<void()> register_it;
    // Part of the text the error must carry; it is matched as a substring, so other words may
    // stand around it.
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"a name with a dash", [] { RegisterCounter("bad-name_total", "x"); },
            "Invalid metric name 'bad-name_total'"},
           {"a name starting with a digit", [] { RegisterGauge("9lives", "x"); },
            "Invalid metric name '9lives'"},
           {"a reserved name", [] { RegisterGauge("__reserved", "x"); },
            "Invalid metric name '__reserved'"},
           {"an empty name", [] { RegisterHistogram("", "x"); }, "Invalid metric name ''"},
           {"another type", [] { RegisterGauge("metrics_test_taken_total", "x"); },
            "Metric metrics_test_taken_total is already registered as a counter, not a gauge"},
           {"a process metric's name", [] { RegisterGauge("process_open_fds", "x"); },
            "Metric process_open_fds is the library's own"},
           {"build info's name", [] { RegisterGauge("tessaro_runner_build_info", "x"); },
            "Metric tessaro_runner_build_info is the library's own"},
           {"no help", [] { RegisterGauge("metrics_test_helpless", ""); },
            "Metric metrics_test_helpless needs a help text"},
           {"a bad label name",
            [] {
              CheckLabelNames({"ok", "not-ok"});
            },
            "Invalid label name 'not-ok'"},
           {"a label twice",
            [] {
              CheckLabelNames({"a", "a"});
            },
            "Label name 'a' is given twice"},
           {"no buckets", [] { CheckBuckets({}); }, "A histogram needs at least one bucket bound"},
           {"falling buckets",
            [] {
              CheckBuckets({1, 0.5});
            },
            "Bucket bounds must strictly increase: 1 then 0.5"},
       }) {
    SCOPED_TRACE(c.what);
    try {
      c.register_it();
      // Reached only when the call did not throw. The failure is not fatal, so the remaining cases
      // still run; an exception other than ValueError would end the test at that case.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(MetricsTest, RegisteringAgainReturnsTheSameFamily) {
  auto& first = RegisterCounter("metrics_test_again_total", "Registered twice.");
  auto& second = RegisterCounter("metrics_test_again_total", "Registered twice.");
  EXPECT_EQ(&first, &second);
  first.Add({{"kind", "a"}}).Increment(2);
  second.Add({{"kind", "a"}}).Increment(3);
  // Both increments used kind="a" and so meet in one series: 2 + 3 = 5. Separate families would
  // not add up.
  EXPECT_EQ(MetricValue("metrics_test_again_total", {{"kind", "a"}}), 5);
}

TEST(MetricsTest, DurationBucketsCanBeReplacedButNotByABadList) {
  // A copy of its own, so it keeps the original bounds while the setting changes below; it serves
  // both the comparison and the restore.
  const std::vector<double> defaults = DurationBuckets();
  EXPECT_EQ(defaults.front(), 0.001);
  EXPECT_EQ(defaults.back(), 300);
  // Equal neighbours do not strictly increase, so 0.1 twice is refused, and the next check shows
  // that a refused list leaves the bounds in force untouched.
  EXPECT_THROW(SetDurationBuckets({0.1, 0.1}), ValueError);
  EXPECT_EQ(DurationBuckets(), defaults);
  SetDurationBuckets({0.5, 1});
  EXPECT_EQ(DurationBuckets(), (std::vector<double>{0.5, 1}));
  // The bounds outlive this test, and the scrape test below builds its histogram from
  // DurationBuckets(), so they are put back.
  SetDurationBuckets(defaults);
}

// The text is what Prometheus's own checker accepts, with the process
// metrics, the build's identity and model code's own series in it.
TEST(MetricsTest, AScrapePassesPromtoolAndCarriesProcessAndBuildInfo) {
  RegisterCounter("metrics_test_tokens_total", "Tokens produced.")
      .Add({{"kind", "output"}})
      .Increment(7);
  RegisterHistogram("metrics_test_latency_seconds", "Latency.")
      .Add({}, DurationBuckets())
      .Observe(0.2);
  // Sets the front label that the build info line below expects, so it has to come before
  // Scrape().
  internal::SetFront("cpp");
  const std::string text = Scrape();
  for (const std::string& expected :
       {std::string("metrics_test_tokens_total{kind=\"output\"} 7"),
        std::string("metrics_test_latency_seconds_count 1"),
        "tessaro_runner_build_info{front=\"cpp\",version=\"" + std::string(Version()) + "\"} 1",
        std::string("process_cpu_seconds_total "), std::string("process_resident_memory_bytes "),
        std::string("process_open_fds "), std::string("process_max_fds "),
        std::string("process_start_time_seconds ")}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  tessaro_protocol::testing::ScopedTempDir dir;
  const std::string path = (dir.path() / "scrape.txt").string();
  const std::string log = (dir.path() / "promtool.log").string();
  {
    // The inner block ends the stream's life, which flushes and closes the file before promtool
    // reads it.
    std::ofstream out(path);
    out << text;
  }
  // With sh -c, the argument after the script becomes $0, and the quotes around it keep a path
  // with spaces one word. promtool reads the text from standard input; the log is read back only
  // if the check fails.
  EXPECT_NO_THROW(tessaro_protocol::testing::RunCommand(
      {"sh", "-c", "promtool check metrics < \"$0\"", path}, log))
      << tessaro_protocol::testing::ReadWholeFile(log);
}

}  // namespace
}  // namespace tessaro_protocol::metrics

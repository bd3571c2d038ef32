/*
 * Checks how frame and upload events turn into windows of metrics, and how these windows reach the
 * API. Events recorded on a collector add up until pop() closes the window and opens the next one;
 * the uploader pops once per interval and once more when it stops, then sends the result to an
 * in-process fake API. Time comes from a fake clock that stands still until a test advances it, so
 * window bounds and means can be compared exactly. Because the uploader runs on its own thread,
 * tests wait until it is blocked on the clock before they advance or stop it.
 */
#include "auto_annotation/metrics.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_api.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace tessaro_protocol {
namespace {

using std::chrono::microseconds;
using tessaro_protocol::testing::FakeApi;
using tessaro_protocol::testing::FakeClock;
using tessaro_protocol::testing::LogCapture;

// Rounds to the nearest microsecond instead of truncating, so a decimal such as 0.2, which is not
// exact in binary, still gives exactly 200000.
microseconds Us(double seconds) { return microseconds(std::llround(seconds * 1e6)); }

class MetricsCollectorTest : public ::testing::Test {
 protected:
  // The members are built in this order because the collector takes the executor and the clock.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(1.8e9);
  // With a single worker, one blocked task is enough to keep later ones in the queue.
  ThreadPoolExecutorLimitedDeque<int> executor_{{.max_workers = 1, .max_queue_size = 8}};
  MetricsCollector mc_{executor_, clock_};
};

TEST_F(MetricsCollectorTest, RunningMeansMaximaAndLatest) {
  // The second argument is the delay. Delays of 1, 3 and 2 s give a mean of 2, a maximum of 3 and
  // a last value of 2; the skipped frame counts towards them, while a dropped frame has no delay
  // to give.
  mc_.record_frame_processed(Us(1), Us(1));
  mc_.record_frame_processed(Us(2), Us(3));
  mc_.record_frame_skipped(Us(1.5), Us(2));
  mc_.record_frame_dropped(Us(4));
  // Latencies 1 us, 2 us: the step of 0.5 us rounds half to even (to 0), so
  // the mean stays at 1 us.
  mc_.record_annotations_uploaded(5, microseconds(1));
  mc_.record_annotations_failed(3, microseconds(2));
  // A dropped batch adds its 7 annotations and one batch, but no latency.
  mc_.record_batch_dropped(7);
  mc_.update_frame_drop_chance(0.675);

  const TaskMetrics m = mc_.pop();
  EXPECT_EQ(m.frames_processed, 2);
  EXPECT_EQ(m.frames_skipped, 1);
  EXPECT_EQ(m.frames_dropped, 1);
  EXPECT_EQ(m.avg_stream_delay, Us(2));
  EXPECT_EQ(m.max_stream_delay, Us(3));
  EXPECT_EQ(m.last_stream_delay, Us(2));
  EXPECT_EQ(m.start_frame_time, Us(1));
  EXPECT_EQ(m.end_frame_time, Us(4));  // the latest, not the largest
  EXPECT_EQ(m.annotations_uploaded, 5);
  EXPECT_EQ(m.annotations_failed, 3);
  EXPECT_EQ(m.annotations_dropped, 7);
  EXPECT_EQ(m.batches_uploaded, 1);
  EXPECT_EQ(m.batches_failed, 1);
  EXPECT_EQ(m.batches_dropped, 1);
  EXPECT_EQ(m.avg_upload_latency, microseconds(1));
  EXPECT_EQ(m.max_upload_latency, microseconds(2));
  // The last latency is 2 us, which vanishes at three decimals.
  EXPECT_EQ(m.last_upload_latency_str(), "0.000s");
  EXPECT_EQ(m.current_frame_drop_chance_str(), "67.50%");
  EXPECT_EQ(m.start_frame_time_proto()->value(), 1000u);
  EXPECT_EQ(m.avg_stream_delay_proto()->seconds(), 2);
}

TEST_F(MetricsCollectorTest, FrameTimesAreWholeMillisecondsOfTheExactTime) {
  struct Case {
    int64_t frame_time_us;
    uint64_t millis;
  };
  // 1.001 s and 1.003 s are not exact in binary: seconds x 1000 lands just
  // below the whole millisecond.
  for (const Case& c : std::vector<Case>{{1'001'000, 1001},
                                         {1'003'000, 1003},
                                         {1'001'999, 1001},
                                         {999, 0},
                                         {0, 0},
                                         {123'456'789'999, 123'456'789},
                                         {-1'500, 0}}) {
    // Popping in each round leaves an empty window for the next case, so the single frame is both
    // the start and the end. Fractions of a millisecond are cut off (1'001'999 us gives 1001), and
    // a negative time gives 0.
    mc_.record_frame_processed(microseconds(c.frame_time_us), microseconds(0));
    const TaskMetrics m = mc_.pop();
    EXPECT_EQ(m.start_frame_time_proto()->value(), c.millis) << c.frame_time_us << " us";
    EXPECT_EQ(m.end_frame_time_proto()->value(), c.millis) << c.frame_time_us << " us";
  }
}

TEST_F(MetricsCollectorTest, PopStartsTheNextWindowAtTheSameInstant) {
  mc_.record_frame_processed(Us(1), Us(1));
  mc_.update_frame_drop_chance(0.3);
  // 5.25 is exact in binary, so it splits into 5 s and 250'000'000 ns with no rounding error.
  clock_->AdvanceSeconds(5.25);
  const TaskMetrics first = mc_.pop();
  EXPECT_EQ(first.end_time_proto()->seconds(), 1'800'000'005);
  EXPECT_EQ(first.end_time_proto()->nanos(), 250'000'000);
  clock_->AdvanceSeconds(5);
  const TaskMetrics second = mc_.pop();
  // Adjacent windows share their boundary, so no time is lost or counted twice.
  EXPECT_EQ(second.start_time, first.end_time);
  EXPECT_EQ(second.frames_processed, 0);
  EXPECT_FALSE(second.avg_stream_delay.has_value());
  EXPECT_FALSE(second.start_frame_time_proto().has_value());
  EXPECT_EQ(second.avg_stream_delay_str(), "N/A");
  // The drop chance is a current state, not a sum over the window: it survives the pop that resets
  // counts and delays.
  EXPECT_EQ(second.current_frame_drop_chance, 0.3);
}

TEST_F(MetricsCollectorTest, QueueSizeIsReadFromTheExecutor) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> running;
  executor_.Submit(
      [&](int&) {
        running.set_value();
        gate.wait();
      },
      0);
  // Once the first task runs it has left the queue, so the two submitted next are exactly the ones
  // counted; without this wait the size could be read as 3.
  running.get_future().wait();
  executor_.Submit([gate](int&) { gate.wait(); }, 1);
  executor_.Submit([gate](int&) { gate.wait(); }, 2);
  EXPECT_EQ(mc_.pop().upload_queue_size, 2);
  // The tasks block on the gate, so it has to open before the shutdown that waits for them.
  release.set_value();
  executor_.Shutdown(true, false);
}

TEST(MetricsConversionsTest, SecondsStrAndProtos) {
  EXPECT_EQ(SecondsStr(std::nullopt), "N/A");
  EXPECT_EQ(SecondsStr(Us(1.5)), "1.500s");
  EXPECT_FALSE(DurationProto(std::nullopt).has_value());
  // In a Duration both parts carry the same sign: -1.5 s is -1 s and -500'000'000 ns.
  EXPECT_EQ(DurationProto(Us(-1.5))->seconds(), -1);
  EXPECT_EQ(DurationProto(Us(-1.5))->nanos(), -500'000'000);
  // In a Timestamp the nanos count forward and are never negative: -0.5 s is -1 s plus 500'000'000
  // ns.
  EXPECT_EQ(TimestampProto(WallTime(Us(-0.5)))->seconds(), -1);
  EXPECT_EQ(TimestampProto(WallTime(Us(-0.5)))->nanos(), 500'000'000);
}

// The uploader is declared last, so it is destroyed before the collector, client, logger and clock
// it was given.
class MetricsUploaderTest : public ::testing::Test {
 protected:
  static constexpr Duration kInterval = std::chrono::seconds(5);

  // Lets one interval pass once the uploader waits for it.
  void NextInterval() {
    // Advancing before the uploader waits would use up the interval unseen, and its wait would
    // then start from the later time. A failed assertion here leaves just this helper, not the
    // calling test.
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    clock_->Advance(kInterval);
  }

  FakeApi api_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(1.8e9);
  LogCapture capture_;
  tessaro_protocol::BaseClient client_{
      {.user_id = "user", .app_id = "app", .base = api_.address(), .pat = "test-pat"}};
  ThreadPoolExecutorLimitedDeque<int> executor_{{.max_workers = 1, .max_queue_size = 8}};
  MetricsCollector mc_{executor_, clock_};
  // Log lines show the first six characters of the task id, hence the "[a1b2c3]" expected below.
  TaskLogger log_{tessaro_protocol::logging::GetLogger(), "a1b2c3d4e5"};
  MetricsUploader uploader_{mc_, client_, "input-1", "a1b2c3d4e5", "mv-1", kInterval, log_, clock_};
};

TEST_F(MetricsUploaderTest, EmptyWindowLeavesOptionalFieldsUnset) {
  uploader_.start();
  NextInterval();
  ASSERT_TRUE(api_.WaitForMetrics(1));
  const auto sent = api_.metrics_requests()[0];
  EXPECT_EQ(sent.request.user_app_id().user_id(), "user");
  EXPECT_EQ(sent.request.user_app_id().app_id(), "app");
  EXPECT_EQ(tessaro_protocol::testing::FindMetadata(sent.metadata, "authorization"),
            "Key test-pat");
  const auto& m = sent.request.runner_replica_task_metrics();
  EXPECT_EQ(m.task_id(), "a1b2c3d4e5");
  EXPECT_EQ(m.start_time().seconds(), 1'800'000'000);
  EXPECT_EQ(m.end_time().seconds(), 1'800'000'005);
  // With no frame or upload in the window, these fields are absent rather than zero, which would
  // read as a real measurement; plain counters are sent as 0.
  EXPECT_FALSE(m.has_start_frame_time());
  EXPECT_FALSE(m.has_end_frame_time());
  EXPECT_FALSE(m.has_avg_upload_latency());
  EXPECT_FALSE(m.has_max_upload_latency());
  EXPECT_FALSE(m.has_last_upload_latency());
  EXPECT_FALSE(m.has_avg_stream_delay());
  EXPECT_FALSE(m.has_max_stream_delay());
  EXPECT_FALSE(m.has_last_stream_delay());
  EXPECT_EQ(m.frames_processed(), 0u);
  EXPECT_EQ(m.annotations_failed(), 0u);
  EXPECT_TRUE(capture_.Contains(
      "[a1b2c3] task metrics: frames_processed=0, frames_dropped=0, frames_skipped=0, "
      "annotations_uploaded=0, annotations_failed=0, annotations_dropped=0, "
      "avg_upload_latency=N/A, max_upload_latency=N/A, last_upload_latency=N/A, "
      "avg_stream_delay=N/A, max_stream_delay=N/A, last_stream_delay=N/A, "
      "upload_queue_size=0, current_frame_drop_chance=0.00%"));
  uploader_.stop();
}

TEST_F(MetricsUploaderTest, MapsFieldsAndUploadsOnceMoreAfterStop) {
  uploader_.start();
  // The clock has not moved since the start, so all these events fall into the first window.
  mc_.record_frame_processed(Us(1.5), Us(1));
  mc_.record_frame_processed(Us(2), Us(2));
  mc_.record_frame_processed(Us(2.5), Us(3));
  mc_.record_annotations_uploaded(4, Us(0.2));
  mc_.record_annotations_failed(2, Us(0.4));
  mc_.record_batch_dropped(3);
  mc_.update_frame_drop_chance(0.675);
  NextInterval();
  ASSERT_TRUE(api_.WaitForMetrics(1));
  const auto m = api_.metrics_requests()[0].request.runner_replica_task_metrics();
  EXPECT_EQ(m.start_frame_time().value(), 1500u);
  EXPECT_EQ(m.end_frame_time().value(), 2500u);
  EXPECT_EQ(m.frames_processed(), 3u);
  EXPECT_EQ(m.annotations_uploaded(), 4u);
  EXPECT_EQ(m.annotations_failed(), 5u);  // failed plus dropped
  EXPECT_EQ(m.avg_stream_delay().seconds(), 2);
  EXPECT_EQ(m.max_stream_delay().seconds(), 3);
  EXPECT_EQ(m.last_stream_delay().seconds(), 3);
  // The mean of 0.2 s and 0.4 s is 0.3 s.
  EXPECT_EQ(m.avg_upload_latency().nanos(), 300'000'000);
  EXPECT_EQ(m.last_upload_latency().nanos(), 400'000'000);
  EXPECT_DOUBLE_EQ(m.current_frame_drop_chance(), 0.675);
  // Once frames were seen, the prefix also shows the latest frame time, here 2.5 s.
  EXPECT_TRUE(capture_.Contains("[a1b2c3 0:00:02.500000] task metrics: frames_processed=3"));
  EXPECT_TRUE(capture_.Contains("current_frame_drop_chance=67.50%"));

  ASSERT_TRUE(clock_->WaitForWaiters(1));
  mc_.record_frame_dropped(Us(3));
  // The clock is not advanced again, so the second request comes from the stop and not from an
  // interval. Its window has zero length and holds just the dropped frame.
  uploader_.stop(/*wait=*/true);
  EXPECT_FALSE(uploader_.is_running());
  const auto requests = api_.metrics_requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& last = requests[1].request.runner_replica_task_metrics();
  EXPECT_EQ(last.frames_dropped(), 1u);
  EXPECT_EQ(last.frames_processed(), 0u);
  EXPECT_EQ(last.start_time().seconds(), m.end_time().seconds());
  EXPECT_DOUBLE_EQ(last.current_frame_drop_chance(), 0.675);
}

TEST_F(MetricsUploaderTest, FailuresAreLoggedAndTheScheduleKept) {
  // First the call itself fails; later the call succeeds but the response carries a failure code.
  // Both must be logged without ending the upload loop.
  api_.set_metrics_reply(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"),
                         tessaro_grpc::SUCCESS);
  uploader_.start();
  NextInterval();
  ASSERT_TRUE(capture_.WaitFor("[a1b2c3] Failed to upload task metrics"));
  api_.set_metrics_reply(grpc::Status::OK, tessaro_grpc::FAILURE);
  NextInterval();
  ASSERT_TRUE(capture_.WaitFor("Failed to upload task metrics: "));
  EXPECT_TRUE(capture_.Contains(tessaro_protocol::logging::Level::kWarning,
                                "Failed to upload task metrics: "));
  uploader_.stop();
  // Two failed intervals plus the final upload of the stop.
  EXPECT_EQ(api_.metrics_requests().size(), 3u);
}

TEST_F(MetricsUploaderTest, StartIsIdempotentAndStopBeforeStartOnlySetsTheFlag) {
  uploader_.stop();  // nothing to join
  EXPECT_FALSE(uploader_.is_running());
  uploader_.start();
  // A second thread would show up as another waiter on the clock, and as another final upload
  // after the stop.
  uploader_.start();
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  EXPECT_EQ(clock_->waiters(), 1);
  uploader_.stop();
  EXPECT_EQ(api_.metrics_requests().size(), 1u);  // the final upload only
  uploader_.start();                              // restartable after the thread ended
  EXPECT_TRUE(uploader_.is_running());
  uploader_.stop();
  EXPECT_EQ(api_.metrics_requests().size(), 2u);
}

TEST_F(MetricsUploaderTest, ConcurrentWaitingStopsBothReturn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> uploads{0};
  api_.set_metrics_hook([&] {
    ++uploads;
    released.wait();
  });
  uploader_.start();
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  auto first = std::async(std::launch::async, [&] { uploader_.stop(/*wait=*/true); });
  // Once the final upload is held, the uploader thread no longer waits on the clock. The two
  // waiters expected below are therefore the two stop calls, not the uploader and one of them.
  ASSERT_TRUE(tessaro_protocol::testing::WaitUntil([&] { return uploads.load() == 1; }));
  auto second = std::async(std::launch::async, [&] { uploader_.stop(/*wait=*/true); });
  // Both wait for the final upload, which the API holds.
  ASSERT_TRUE(clock_->WaitForWaiters(2));
  release.set_value();
  // get() rethrows whatever the stop threw on its own thread, and returns once that call has
  // finished.
  EXPECT_NO_THROW(first.get());
  EXPECT_NO_THROW(second.get());
  EXPECT_FALSE(uploader_.is_running());
}

}  // namespace
}  // namespace tessaro_protocol

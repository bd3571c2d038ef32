/*
 * Checks the way of annotations from a batcher through the upload queue to a fake API, and what
 * each outcome leaves in metrics, log lines, the success event and the watchdog. A typical test
 * adds annotations to the batcher, calls SubmitReady, waits until the executor is idle and then
 * reads the recorded requests and counters. Tests that need a full queue hold the first upload
 * inside the API hook and release it later. Results that depend on time use the fake clock, which
 * the tests and hooks advance themselves, so latencies and deadlines can be compared exactly.
 */
#include "auto_annotation/annotation_upload.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auto_annotation/frame_annotations.h"
#include "support/fake_api.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tessaro_grpc::Annotation;
using tessaro_protocol::logging::Level;
using tessaro_protocol::testing::FakeApi;
using tessaro_protocol::testing::FakeClock;
using tessaro_protocol::testing::kFakeApiTimeout;
using tessaro_protocol::testing::LogCapture;

// Log lines show just the first six characters, so the tests below expect the prefix "[a1b2c3".
constexpr char kTaskId[] = "a1b2c3d4e5";
// Counts waiting batches, not the one being uploaded: with one upload held in the API, three more
// fit and the fifth batch meets a full queue.
constexpr int kQueueSize = 3;
constexpr Duration kWatchdogInterval = seconds(10);
// How long every annotations call takes on the fake clock.
constexpr Duration kCallTime = milliseconds(250);

// A predicted annotation with one frame per time in `frame_ms`.
Annotation Predicted(const std::string& id, std::vector<uint64_t> frame_ms = {}) {
  Annotation annotation;
  annotation.set_id(id);
  for (uint64_t ms : frame_ms) {
    // Times are in milliseconds, so 2500 shows up as 0:00:02.500000 in the log prefix.
    annotation.mutable_data()->add_frames()->mutable_frame_info()->set_time(ms);
  }
  return annotation;
}

// A notice, which has no frame.
Annotation Notice(const std::string& id) {
  Annotation annotation;
  annotation.set_id(id);
  *annotation.mutable_data()->mutable_metadata() = NoticeMetadata(kTaskCompletedNotice);
  return annotation;
}

// Ids run from prefix0 to prefix(count-1), which lets a test check order. The annotations have no
// frames, so log lines about such a batch carry no frame time.
std::vector<Annotation> PredictedBatch(const std::string& prefix, int count) {
  std::vector<Annotation> batch;
  for (int i = 0; i < count; ++i) batch.push_back(Predicted(prefix + std::to_string(i)));
  return batch;
}

std::vector<std::string> Ids(const tessaro_grpc::PostAnnotationsRequest& request) {
  std::vector<std::string> ids;
  for (const Annotation& annotation : request.annotations()) ids.push_back(annotation.id());
  return ids;
}

// The API's reply when it stored everything but the annotations at
// `refused` (indices into the request).
grpc::Status Reply(const tessaro_grpc::PostAnnotationsRequest& request,
                   tessaro_grpc::MultiAnnotationResponse* response,
                   const std::vector<int>& refused = {}) {
  // The overall status is SUCCESS even when some annotations are refused. A partial failure is
  // therefore visible only in the status of the single echoed annotations.
  response->mutable_status()->set_code(tessaro_grpc::SUCCESS);
  for (int i = 0; i < request.annotations_size(); ++i) {
    Annotation* echo = response->add_annotations();
    *echo = request.annotations(i);
    const bool is_refused = std::find(refused.begin(), refused.end(), i) != refused.end();
    echo->mutable_status()->set_code(is_refused ? tessaro_grpc::ANNOTATION_FAILED
                                                : tessaro_grpc::ANNOTATION_SUCCESS);
  }
  return grpc::Status::OK;
}

// One task's upload path, wired as the task wires it, against a fake API.
// The executor runs on real time; the upload time, the watchdog, the
// batcher and the metrics run on the fake clock.
class AnnotationUploadTest : public ::testing::Test {
 protected:
  AnnotationUploadTest() { client_.set_logger(&logger_); }

  ~AnnotationUploadTest() override {
    // Must come before the shutdown: an upload still held by HoldUploads would otherwise keep the
    // waiting Shutdown blocked until the hook's own timeout ran out.
    release_.set();
    // Queued jobs and callbacks call into the members below.
    executor_.Shutdown(/*wait=*/true);
  }

  // Makes every annotations call wait until release_ is set; entered_ tells
  // that the first one arrived.
  void HoldUploads() {
    api_.set_annotations_hook([this](const auto& request, auto* response) {
      entered_.set();
      // The wait is bounded, so a test that forgets the release gets slow instead of hanging. Once
      // release_ is set, later calls pass straight through.
      release_.wait(kFakeApiTimeout);
      return Reply(request, response);
    });
  }

  // Submits `annotations` as one batch.
  void Submit(std::vector<Annotation> annotations) {
    batcher_.add(std::move(annotations));
    // Exactly one batch is expected, so callers must pass between 1 and 128 annotations, the limit
    // of batcher_. A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_EQ(upload_.SubmitReady(batcher_, /*force=*/true), 1);
  }

  // The messages of every captured line at `level` that contain `text`.
  std::vector<std::string> Lines(Level level, const std::string& text) const {
    std::vector<std::string> lines;
    for (const auto& record : capture_.records()) {
      if (record.level == level && record.message.find(text) != std::string::npos) {
        lines.push_back(record.message);
      }
    }
    return lines;
  }

  // The declaration order matters. client_ needs the address of api_, and upload_ takes references
  // to the members above it, which are therefore constructed earlier and destroyed later.
  FakeApi api_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  LogCapture capture_;
  TaskLogger logger_{tessaro_protocol::logging::GetLogger(), kTaskId};
  tessaro_protocol::Inputs client_{"user", "app", "test-pat", api_.address()};
  Event stop_;
  Event success_;
  Event entered_;
  Event release_;
  // A promise takes a value once, so a test can observe one firing of the watchdog at most.
  std::promise<Duration> fired_;  // the fake time at which the watchdog fired
  Watchdog watchdog_{kWatchdogInterval, [this] { fired_.set_value(clock_->MonotonicNow()); },
                     clock_};
  // Takes the address of upload_ before upload_ is constructed, while upload_ in turn refers to
  // executor_. Because upload_ is also destroyed first, the fixture's destructor has to shut the
  // executor down before any member goes away.
  AnnotationUploadExecutor executor_{AnnotationUpload::ExecutorOptions(&upload_, kQueueSize)};
  MetricsCollector metrics_{executor_, clock_};
  // Stays empty except in the livestream test. It is declared before upload_, which is handed a
  // pointer to it, so it is destroyed after upload_.
  std::optional<FrameDropChanceController> frame_drop_chance_;
  AnnotationUpload upload_{{.logger = logger_,
                            .client = client_,
                            .executor = executor_,
                            .metrics_collector = metrics_,
                            .watchdog = watchdog_,
                            .stop = stop_,
                            .success = success_,
                            .clock = clock_}};
  // Releases batches of up to 128, with an interval of one second on the fake clock.
  Batcher<Annotation> batcher_{128, seconds(1), clock_};
};

struct SubmitCase {
  const char* name;
  int added;
  bool force;
  std::vector<int> batch_sizes;  // of the uploads, in order
  size_t left;                   // in the batcher
};

class AnnotationUploadSubmitTest : public AnnotationUploadTest,
                                   public ::testing::WithParamInterface<SubmitCase> {};

TEST_P(AnnotationUploadSubmitTest, SubmitsReleasedBatchesInOrder) {
  const SubmitCase& c = GetParam();
  batcher_.add(PredictedBatch("a", c.added));

  // SubmitReady returns how many batches it handed over, not how many annotations.
  EXPECT_EQ(upload_.SubmitReady(batcher_, c.force), static_cast<int>(c.batch_sizes.size()));
  EXPECT_EQ(batcher_.size(), c.left);
  executor_.WaitUntilIdle();

  const auto requests = api_.annotation_requests();
  ASSERT_EQ(requests.size(), c.batch_sizes.size());
  // Runs on across the requests, so the order is checked within and between batches: the second
  // request has to begin with "a128".
  int next = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::vector<std::string> ids = Ids(requests[i].request);
    ASSERT_EQ(static_cast<int>(ids.size()), c.batch_sizes[i]);
    for (const std::string& id : ids) EXPECT_EQ(id, "a" + std::to_string(next++));
  }
  EXPECT_EQ(metrics_.pop().batches_uploaded, static_cast<int64_t>(c.batch_sizes.size()));
}

// 300 annotations make two full batches of 128 with 44 left over. With force the 44 go out as a
// third batch; without it they stay in the batcher, since the fake clock has not moved and the
// interval has not passed.
INSTANTIATE_TEST_SUITE_P(
    AnnotationUpload, AnnotationUploadSubmitTest,
    ::testing::Values(SubmitCase{"ForceEmptiesTheBatcher", 300, true, {128, 128, 44}, 0},
                      SubmitCase{"WithinTheIntervalOnlyFullBatches", 300, false, {128, 128}, 44},
                      SubmitCase{"ForceOnEmptySubmitsNothing", 0, true, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The last two differ in where the failure shows: kResponseFails is a call that succeeds with a
// FAILURE status in the response body, kCallFails is a gRPC error with no usable response.
enum class Api { kStoresAll, kRefuses2And7, kResponseFails, kCallFails };

// One batch with the expected counts. The counts are of annotations; the number of batches
// uploaded or failed follows from whether they are above zero.
struct OutcomeCase {
  const char* name;
  int predicted;  // annotations of the batch that are not notices, first
  int notices;
  Api api;
  int64_t uploaded;
  int64_t failed;
  bool success;
  bool watchdog_reset;
};

class AnnotationUploadOutcomeTest : public AnnotationUploadTest,
                                    public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(AnnotationUploadOutcomeTest, RecordsTheOutcome) {
  const OutcomeCase& c = GetParam();
  api_.set_annotations_hook([this, api = c.api](const auto& request, auto* response) {
    // Advancing the clock inside the call gives the upload a measurable length, and puts its end
    // at 9.25 s in this test.
    clock_->Advance(kCallTime);
    switch (api) {
      case Api::kStoresAll:
        return Reply(request, response);
      case Api::kRefuses2And7:
        return Reply(request, response, {2, 7});
      case Api::kResponseFails:
        response->mutable_status()->set_code(tessaro_grpc::FAILURE);
        return grpc::Status::OK;
      case Api::kCallFails:
        break;
    }
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "api down");
  });
  std::vector<Annotation> batch = PredictedBatch("p", c.predicted);
  for (int i = 0; i < c.notices; ++i) batch.push_back(Notice("n" + std::to_string(i)));

  watchdog_.start();  // due at 10 s
  clock_->Advance(seconds(9));
  Submit(batch);
  executor_.WaitUntilIdle();

  const TaskMetrics m = metrics_.pop();
  EXPECT_EQ(m.annotations_uploaded, c.uploaded);
  // There is one batch per case and it counts as either uploaded or failed. With two of ten
  // annotations refused, it is failed and adds nothing to the uploaded figures.
  EXPECT_EQ(m.batches_uploaded, c.uploaded > 0 ? 1 : 0);
  EXPECT_EQ(m.annotations_failed, c.failed);
  EXPECT_EQ(m.batches_failed, c.failed > 0 ? 1 : 0);
  EXPECT_EQ(m.last_upload_latency, kCallTime);
  // Set only by a batch without failures that holds at least one prediction; a stored batch of
  // notices leaves it unset.
  EXPECT_EQ(success_.is_set(), c.success);

  // Without a reset the watchdog is due at 10 s and fires at 12.25 s. A
  // reset at 9.25 s makes it due at 19.25 s: move the clock on a second at
  // a time until it fires (how many steps that takes depends on when its
  // thread looks).
  std::future<Duration> fired_at = fired_.get_future();
  clock_->Advance(seconds(3));
  // Runs only in the cases with a reset. Up to 1000 rounds of 10 ms bound the loop to roughly ten
  // seconds of real time if the watchdog stays quiet.
  for (int i = 0; c.watchdog_reset && i < 1000; ++i) {
    if (fired_at.wait_for(milliseconds(10)) == std::future_status::ready) break;
    clock_->Advance(seconds(1));
  }
  ASSERT_EQ(fired_at.wait_for(kFakeApiTimeout), std::future_status::ready);
  if (c.watchdog_reset) {
    EXPECT_GE(fired_at.get(), seconds(19) + kCallTime);
  } else {
    // An exact time can be expected here because the clock stands still after the jump of three
    // seconds: 9 + 0.25 + 3 = 12.25 s.
    EXPECT_EQ(fired_at.get(), seconds(12) + kCallTime);
  }

  const std::vector<std::string> errors = Lines(Level::kError, "failed to upload annotations");
  // Only the failed call logs an error. Refusals reported in a response are counted in the
  // metrics, but produce no such line.
  if (c.api == Api::kCallFails) {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::StartsWith("[a1b2c3] failed to upload annotations\n"));
    EXPECT_THAT(errors[0], ::testing::HasSubstr("api down"));  // the trace
  } else {
    EXPECT_THAT(errors, ::testing::IsEmpty());
  }
}

// Any reply resets the watchdog, even a FAILURE response, because it shows that the API answers.
// Only the failed call leaves the old deadline in place. In the partial case 2 of 10 are counted
// as failed and the 8 stored ones are not counted as uploaded.
INSTANTIATE_TEST_SUITE_P(
    AnnotationUpload, AnnotationUploadOutcomeTest,
    ::testing::Values(
        OutcomeCase{"AllStored", 3, 0, Api::kStoresAll, 3, 0, true, true},
        OutcomeCase{"PartialFailureCountsOnlyTheFailed", 10, 0, Api::kRefuses2And7, 0, 2, false,
                    true},
        OutcomeCase{"FailedResponseFailsTheBatch", 3, 0, Api::kResponseFails, 0, 3, false, true},
        OutcomeCase{"NoticesOnlyLeaveSuccessAlone", 0, 2, Api::kStoresAll, 2, 0, false, true},
        OutcomeCase{"PredictionAmongNoticesSetsSuccess", 1, 2, Api::kStoresAll, 3, 0, true, true},
        OutcomeCase{"FailedCallFailsTheBatchWithoutReset", 4, 0, Api::kCallFails, 0, 4, false,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

struct FrameTimeCase {
  const char* name;
  std::vector<Annotation> batch;
  // Empty when no annotation in the batch has a frame, which is distinct from a newest frame at
  // time zero.
  std::optional<Duration> max_frame_time;
};

class AnnotationUploadFrameTimeTest : public ::testing::TestWithParam<FrameTimeCase> {};

TEST_P(AnnotationUploadFrameTimeTest, IsTheNewestFrameTime) {
  EXPECT_EQ(AnnotationsBatchMaxFrameTime(GetParam().batch), GetParam().max_frame_time);
}

// The newest time need not belong to the last annotation or to the first frame: 1000, 2500 and
// 2000 give 2500 ms, and one annotation with frames at 300 and 7000 gives 7 s.
INSTANTIATE_TEST_SUITE_P(
    AnnotationUpload, AnnotationUploadFrameTimeTest,
    ::testing::Values(
        FrameTimeCase{"Empty", {}, std::nullopt},
        FrameTimeCase{"NoticesOnly", {Notice("n0"), Notice("n1")}, std::nullopt},
        FrameTimeCase{"NotTheLast",
                      {Predicted("a", {1000}), Predicted("b", {2500}), Predicted("c", {2000})},
                      milliseconds(2500)},
        FrameTimeCase{"OverEveryFrame", {Predicted("a", {300, 7000}), Notice("n")}, seconds(7)},
        FrameTimeCase{"ZeroIsAFrameTime", {Predicted("a", {0})}, milliseconds(0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AnnotationUploadTest, UploadLinesCarryTheNewestFrameTime) {
  Submit({Predicted("a", {1000}), Predicted("b", {2500}), Predicted("c", {2000})});
  Submit({Notice("n")});
  executor_.WaitUntilIdle();

  EXPECT_THAT(Lines(Level::kInfo, "uploading batch"),
              ::testing::ElementsAre("[a1b2c3 0:00:02.500000] uploading batch of 3 annotations",
                                     "[a1b2c3] uploading batch of 1 annotations"));
}

TEST_F(AnnotationUploadTest, FullQueueBlocksAndLogsTheWait) {
  HoldUploads();
  Submit(PredictedBatch("a", 1));
  // Once the first call has entered the hook, its batch has left the queue. Without this wait the
  // batch might still take up one of the three places.
  ASSERT_TRUE(entered_.wait(kFakeApiTimeout));
  for (int i = 0; i < kQueueSize; ++i) Submit(PredictedBatch("b", 1));

  // This fifth Submit blocks until a place is free, so it needs its own thread while the test
  // thread watches the log and releases the uploads.
  std::thread producer([this] { Submit({Predicted("c", {1500}), Predicted("d")}); });
  // Kept in a variable and asserted after the join: an ASSERT that returned here would destroy a
  // joinable std::thread, which terminates the process.
  const bool waited = capture_.WaitFor("waiting to upload");
  release_.set();
  producer.join();
  ASSERT_TRUE(waited);
  executor_.WaitUntilIdle();

  // Once per wake-up of the waiting producer.
  EXPECT_THAT(Lines(Level::kDebug, "waiting to upload"),
              ::testing::AllOf(::testing::Not(::testing::IsEmpty()),
                               ::testing::Each("[a1b2c3 0:00:01.500000] waiting to upload batch "
                                               "of 2 annotations due to full queue...")));
  // One upload in progress, three queued and the one that had to wait make five; blocking loses
  // none of them.
  EXPECT_EQ(api_.annotation_requests().size(), 1u + kQueueSize + 1u);
  EXPECT_EQ(metrics_.pop().batches_dropped, 0);
}

TEST_F(AnnotationUploadTest, LivestreamDropsTheOldestBatchAndAdjustsTheDropChance) {
  // A full queue now makes room by discarding its oldest batch, so the submits below do not block
  // and need no second thread.
  executor_.set_queue_full_behavior(QueueFullBehavior::kDrop);
  frame_drop_chance_.emplace(executor_, seconds(1), clock_);
  upload_.set_frame_drop_chance_controller(&*frame_drop_chance_);
  HoldUploads();
  Submit({Predicted("a")});  // runs at 0 s: too early for a drop chance update
  ASSERT_TRUE(entered_.wait(kFakeApiTimeout));
  Submit({Predicted("b0", {2000}), Predicted("b1", {1000})});
  Submit({Predicted("c")});
  Submit({Predicted("d")});

  // The queue holds b, c and d, so adding e pushes out b. The running upload of a is not affected.
  Submit({Predicted("e")});

  EXPECT_THAT(
      Lines(Level::kWarning, "dropping batch"),
      ::testing::ElementsAre("[a1b2c3 0:00:02] dropping batch of 2 annotations due to overload"));
  // The clock has to move before the release, so that "c" starts a full controller interval later
  // and the drop chance can be updated.
  clock_->Advance(seconds(1));
  release_.set();
  executor_.WaitUntilIdle();

  std::vector<std::string> uploaded;
  for (const auto& request : api_.annotation_requests()) {
    for (const std::string& id : Ids(request.request)) uploaded.push_back(id);
  }
  EXPECT_THAT(uploaded, ::testing::ElementsAre("a", "c", "d", "e"));
  const TaskMetrics m = metrics_.pop();
  EXPECT_EQ(m.batches_dropped, 1);
  // The single dropped batch held b0 and b1; its log line shows 2 s, the newer of their times.
  EXPECT_EQ(m.annotations_dropped, 2);
  // "c" ran at 1 s with two batches pending behind it.
  EXPECT_GT(frame_drop_chance_->get(), 0.0);
  EXPECT_EQ(m.current_frame_drop_chance, frame_drop_chance_->get());
}

struct DropReasonCase {
  const char* name;
  bool stop;
  const char* reason;
};

class AnnotationUploadDropReasonTest : public AnnotationUploadTest,
                                       public ::testing::WithParamInterface<DropReasonCase> {};

TEST_P(AnnotationUploadDropReasonTest, ShutdownWithoutWaitingDropsPendingBatches) {
  HoldUploads();
  Submit(PredictedBatch("a", 1));
  ASSERT_TRUE(entered_.wait(kFakeApiTimeout));
  // The batches have 1, 2 and 3 annotations, so each drop line below can be matched to its batch
  // and the order checked.
  for (int i = 1; i <= kQueueSize; ++i) Submit(PredictedBatch("b", i));

  // Has to be set before the shutdown, because the reason in the log depends on whether stop_ is
  // set when the batches are dropped.
  if (GetParam().stop) stop_.set();
  // Does not wait, since the first upload is still held. The checks follow at once, so the pending
  // batches must have been logged and counted as dropped by the time this returns.
  executor_.Shutdown(/*wait=*/false, /*cancel_futures=*/true);

  const std::string suffix = std::string(" annotations due to ") + GetParam().reason;
  EXPECT_THAT(Lines(Level::kWarning, "dropping batch"),
              ::testing::ElementsAre("[a1b2c3] dropping batch of 1" + suffix,
                                     "[a1b2c3] dropping batch of 2" + suffix,
                                     "[a1b2c3] dropping batch of 3" + suffix));
  const TaskMetrics m = metrics_.pop();
  EXPECT_EQ(m.batches_dropped, 3);
  EXPECT_EQ(m.annotations_dropped, 1 + 2 + 3);
  batcher_.add({Predicted("late")});
  // An executor that was shut down takes no more work, and SubmitReady passes that on as an
  // exception instead of dropping the batch silently.
  EXPECT_THROW(upload_.SubmitReady(batcher_, /*force=*/true), RuntimeError);
}

INSTANTIATE_TEST_SUITE_P(AnnotationUpload, AnnotationUploadDropReasonTest,
                         ::testing::Values(DropReasonCase{"StopSignal", true, "stop signal"},
                                           DropReasonCase{"Shutdown", false, "shutdown"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaro_protocol

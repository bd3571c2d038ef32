// End-to-end tests of the long-poll loop against the in-process fake API:
// items of each kind served and posted, the workers, and what many
// iterations leave behind.
#include <dirent.h>

#include <algorithm>
#include <future>

#include "runner/loop_test_fixture.h"
#include "support/log_capture.h"

namespace tessaro_protocol::internal {
namespace {

using tessaro_protocol::testing::FindMetadata;
using tessaro_protocol::testing::Item;
using tessaro_protocol::testing::LogCapture;
using tessaro_protocol::testing::Work;

// The script runs on a handler thread of the fake API and fills `posted` and `metadata`, which
// live on this stack. The body reads them only after WaitForScripts(1), which returns true once
// the script has returned, so they need no lock. An ASSERT inside the script leaves only the
// script, not the test.
TEST_F(LoopTest, UnaryItemIsAnnouncedRunAndPostedInOrder) {
  std::vector<PostRunnerItemOutputsRequest> posted;
  Metadata metadata;
  std::shared_ptr<FakeCall> first_call;
  api_.Add([&](FakeCall& call) {
    metadata = call.metadata();
    // The first request on a call is the runner's announcement, sent before any work is offered.
    // It alone carries the replica id: the posted output is expected to leave that field empty.
    auto start = call.NextRequest();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->status().code(), tessaro_grpc::RUNNER_STREAM_START);
    EXPECT_EQ(start->status().description(), "Success");
    EXPECT_EQ(start->runner_id(), "runner-1");
    EXPECT_EQ(start->nodepool_id(), "pool-1");
    EXPECT_EQ(start->compute_cluster_id(), "cluster-1");
    EXPECT_FALSE(start->runner_replica_id().empty());
    EXPECT_EQ(start->user_app_id().user_id(), "user-1");
    // Two inputs in one item, numbered from 0, so the second output checked below must echo
    // "input1".
    call.Send(Work({Item("item-1", tessaro_grpc::UNARY_UNARY, 2)}));
    while (auto request = call.NextRequest()) posted.push_back(*request);
    // NextRequest() coming back empty does not say why the requests ended; this pins it to the
    // runner closing its side.
    EXPECT_TRUE(call.WaitForHalfClose());
    call.Finish(grpc::Status::OK);
    // The output came with the end of the requests, so the call ended with
    // the server's status, not with the runner giving up on it.
    EXPECT_TRUE(call.WaitForDone());
    EXPECT_FALSE(call.cancelled_by_client());
  });
  StartRunner();
  ASSERT_TRUE(api_.WaitForScripts(1));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].runner_item_id(), "item-1");
  EXPECT_EQ(posted[0].status().code(), tessaro_grpc::SUCCESS);
  EXPECT_TRUE(posted[0].runner_replica_id().empty());
  ASSERT_EQ(posted[0].runner_item_outputs_size(), 1);
  EXPECT_EQ(posted[0].runner_item_outputs(0).multi_output_response().outputs(1).data().text().raw(),
            "input1");
  auto request_id = FindMetadata(metadata, "x-request-id");
  ASSERT_TRUE(request_id);
  EXPECT_EQ(request_id->rfind("runner-", 0), 0u);
  // The suffix marks the primary worker. This runner has a single worker, so its one call must
  // carry it.
  EXPECT_EQ(request_id->substr(request_id->size() - 2), "-p");
  EXPECT_EQ(FindMetadata(metadata, "authorization"), "Key test-pat-value");
  StopRunner();
}

TEST_F(LoopTest, GeneratedOutputsArePostedOneByOne) {
  std::vector<PostRunnerItemOutputsRequest> posted;
  // ScriptedRunner yields three outputs by default, "part0" to "part2". Each must arrive as a
  // request of its own, so three posts are expected rather than one post with three outputs.
  api_.Add(Serve(Work({Item("gen-1", tessaro_grpc::UNARY_STREAMING)}), &posted));
  StartRunner();
  ASSERT_TRUE(api_.WaitForScripts(1));
  ASSERT_EQ(posted.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(posted[i].runner_item_id(), "gen-1");
    EXPECT_EQ(
        posted[i].runner_item_outputs(0).multi_output_response().outputs(0).data().text().raw(),
        "part" + std::to_string(i));
  }
}

// A streamed output must reach the API while the model works on the next
// one, not when the next one is put; the first two follow each other at
// once, so the second is put while the first is still being sent.
TEST_F(LoopTest, EachGeneratedOutputLeavesBeforeTheNextIsProduced) {
  // Set by the API's script when the second output arrives and awaited by the model before it
  // makes the third. If the runner held an output back until the next was put, only one would have
  // arrived by then and the wait would time out.
  std::promise<void> two_outputs_arrived;
  std::shared_future<void> arrived = two_outputs_arrived.get_future().share();
  std::atomic<bool> seen_in_time{false};
  std::vector<PostRunnerItemOutputsRequest> posted;
  api_.Add([&](FakeCall& call) {
    ASSERT_TRUE(call.NextRequest());
    call.Send(Work({Item("gen-2", tessaro_grpc::UNARY_STREAMING)}));
    while (auto request = call.NextRequest()) {
      posted.push_back(*request);
      // The test is for exactly 2 because a promise can be set only once: the third output would
      // make a second set_value() throw.
      if (posted.size() == 2) two_outputs_arrived.set_value();
    }
    call.Finish(grpc::Status::OK);
  });
  // Built by hand instead of through StartRunner(), which starts the loop at once: the count and
  // the hook are plain fields that must be written before start(). Using the fixture's `runner_`
  // and `loop_` still lets its destructor stop and join them.
  runner_ = std::make_unique<ScriptedRunner>(Options(), Hooks());
  runner_->generate_count = 3;
  runner_->before_output = [&](int i) {
    if (i == 2) {
      // Runs on the worker, before output 2 is made. The wait is bounded so that a late output
      // shows as a false flag and the model still goes on.
      seen_in_time = arrived.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }
  };
  loop_ = std::thread([this] { runner_->start(); });
  ASSERT_TRUE(api_.WaitForScripts(1));
  EXPECT_TRUE(seen_in_time);
  EXPECT_EQ(posted.size(), 3u);
}

TEST_F(LoopTest, BidirectionalStreamRunsEveryChunkUntilTheClientEnds) {
  std::vector<PostRunnerItemOutputsRequest> posted;
  // The exchange is in lock step: the second chunk goes out only after the first one's output has
  // come in, so a runner that waited for the end of the stream before answering would fail here.
  // The chunks hold one and two inputs, which tells their outputs apart.
  api_.Add([&](FakeCall& call) {
    ASSERT_TRUE(call.NextRequest());
    call.Send(Work({Item("s-1", tessaro_grpc::STREAMING_STREAMING, 1)}));
    auto first = call.NextRequest();
    ASSERT_TRUE(first);
    posted.push_back(*first);
    call.Send(Work({Item("s-1", tessaro_grpc::STREAMING_STREAMING, 2)}));
    auto second = call.NextRequest();
    ASSERT_TRUE(second);
    posted.push_back(*second);
    call.Send(Work({}, tessaro_grpc::RUNNER_STREAM_END));
    EXPECT_TRUE(call.WaitForHalfClose());
    call.Finish(grpc::Status::OK);
  });
  StartRunner();
  ASSERT_TRUE(api_.WaitForScripts(1));
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].runner_item_outputs(0).multi_output_response().outputs_size(), 2);
}

TEST_F(LoopTest, FailuresArePostedAsErrorOutputs) {
  // An item id of "" is the expected value for a response refused as a whole, as with the two
  // items of the first case. The details are compared as a prefix only, so text may follow.
  struct Case {
    std::vector<RunnerItem> items;
    std::string predict_error;
    std::string item_id;
    std::string details_prefix;
  };
  for (const Case& c :
       {Case{{Item("x", tessaro_grpc::UNARY_UNARY), Item("y", tessaro_grpc::UNARY_UNARY)},
             "",
             "",
             "More than one item is not supported currently. Please contact "},
        Case{{Item("bad-1", tessaro_grpc::UNARY_UNARY)},
             "model exploded",
             "bad-1",
             "model exploded"},
        Case{{Item("odd-1", tessaro_grpc::RUNNER_METHOD_TYPE_UNSPECIFIED)},
             "",
             "odd-1",
             "Unsupported runner method type: RUNNER_METHOD_TYPE_UNSPECIFIED"}}) {
    std::vector<PostRunnerItemOutputsRequest> posted;
    ScriptedApi api;
    api.Add(Serve(Work(c.items), &posted));
    RunnerOptions options = Options();
    // Options() points at the fixture's `api_`. Without this line the runner would poll that one
    // and the case's own script would never run.
    options.base_url = api.api().address();
    ScriptedRunner runner(options, Hooks());
    runner.predict_error = c.predict_error;
    RunUntilScriptsDone(api, runner, 1);

    ASSERT_EQ(posted.size(), 1u) << c.details_prefix;
    const auto& error = posted[0];
    EXPECT_EQ(error.runner_item_id(), c.item_id);
    EXPECT_EQ(error.status().code(), tessaro_grpc::RUNNER_PROCESSING_FAILED);
    EXPECT_EQ(error.status().description(), "Failed to process with runner");
    EXPECT_EQ(error.status().details().rfind(c.details_prefix, 0), 0u) << error.status().details();
    EXPECT_EQ(error.status().internal_details(), error.status().details());
    // Must be an ASSERT: with an empty trace the index below would be -1.
    ASSERT_GE(error.status().stack_trace_size(), 2);
    EXPECT_EQ(error.status().stack_trace(error.status().stack_trace_size() - 1), "");
    // The model's own rendering of the failure rides along.
    EXPECT_EQ(error.runner_item_outputs(0).multi_output_response().status().code(),
              tessaro_grpc::RUNNER_PROCESSING_FAILED);
  }
}

TEST_F(LoopTest, ServerSignalsEndTheIterationWithoutPosting) {
  LogCapture logs;
  // Each script shares its promise with this list, because a std::function must be copyable and a
  // promise is not. The list itself is touched by the test's thread alone, when a script is made
  // and when the results are read.
  std::vector<std::shared_ptr<std::promise<bool>>> cancelled;
  auto signal_script = [&](MultiRunnerItemResponse response) {
    auto done = std::make_shared<std::promise<bool>>();
    cancelled.push_back(done);
    return [response, done](FakeCall& call) {
      ASSERT_TRUE(call.NextRequest());
      call.Send(response);
      call.WaitForDone();
      // The script never finishes the call, so it can end only from the runner's side. One request
      // in total means the stream start and nothing posted after it.
      done->set_value(call.cancelled_by_client() && call.requests().size() == 1);
    };
  };
  // One signal per iteration, taken in this order by the single worker as iterations 0, 1 and 2;
  // iteration 3 in the log therefore proves that all three were handled.
  api_.Add(signal_script(Work({}, tessaro_grpc::RUNNER_NEEDS_RETRY)));
  api_.Add(signal_script(Work({})));  // SUCCESS without work
  api_.Add(signal_script(Work({}, tessaro_grpc::CONN_DOES_NOT_EXIST)));
  StartRunner();
  ASSERT_TRUE(api_.WaitForScripts(3));
  // The worker's next iteration begins once its 300-second pause is over.
  ASSERT_TRUE(logs.WaitFor("Loop iteration: 3 for thread"));
  for (auto& done : cancelled) EXPECT_TRUE(done->get_future().get());
  EXPECT_TRUE(logs.Contains("Signalled to retry. Starting a new request..."));
  EXPECT_TRUE(logs.Contains(tessaro_protocol::logging::Level::kError,
                            "No work to do. Waiting then starting a new request..."));
  EXPECT_TRUE(logs.Contains("Runner got a CONN_DOES_NOT_EXIST status"));
  // The fixture's clock advances by itself and records each sleep, so the long pause is checked
  // here without being waited out.
  auto sleeps = clock_->sleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), Seconds(300)), sleeps.end());
}

TEST_F(LoopTest, StreamEndAsFirstMessageAndCancelledItemsEndCleanly) {
  LogCapture logs;
  // The callback runs on the abort pool, possibly after the test body has
  // returned, so what it records must not live on this stack.
  struct Aborted {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> ids;
  };
  auto aborted = std::make_shared<Aborted>();
  register_item_abort_callback([aborted](const std::string& id) {
    std::lock_guard lock(aborted->mu);
    aborted->ids.push_back(id);
    aborted->cv.notify_all();
  });
  std::vector<PostRunnerItemOutputsRequest> posted;
  api_.Add([&](FakeCall& call) {
    ASSERT_TRUE(call.NextRequest());
    call.Send(Work({}, tessaro_grpc::RUNNER_STREAM_END));
    while (auto request = call.NextRequest()) posted.push_back(*request);
    call.Finish(grpc::Status::OK);
  });
  api_.Add([&](FakeCall& call) {
    ASSERT_TRUE(call.NextRequest());
    RunnerItem item = Item("gone-1", tessaro_grpc::UNARY_UNARY);
    // The item arrives already cancelled. Its id must be remembered as aborted and the callback
    // told, yet the model must never see it.
    item.mutable_processing_info()->mutable_status()->set_code(tessaro_grpc::RUNNER_ITEM_CANCELLED);
    call.Send(Work({item}));
    call.Finish(grpc::Status::OK);
  });
  StartRunner();
  ASSERT_TRUE(api_.WaitForScripts(2));
  // A finished script shows only that the server side is done; the runner may still be handling
  // the response. The checks below need this line to have been logged first.
  ASSERT_TRUE(logs.WaitFor("Draining remaining request items after cancellation"));
  EXPECT_TRUE(posted.empty());
  EXPECT_TRUE(IsRecentlyAborted("gone-1"));
  EXPECT_TRUE(runner_->seen_item_ids().empty());
  // The predicate covers a callback that ran before this wait began, and the lock stays held for
  // the read of `ids` below.
  std::unique_lock lock(aborted->mu);
  EXPECT_TRUE(
      aborted->cv.wait_for(lock, std::chrono::seconds(10), [&] { return !aborted->ids.empty(); }));
  EXPECT_EQ(aborted->ids, std::vector<std::string>{"gone-1"});
}

TEST_F(LoopTest, WorkersAreStaggeredAndOnlyTheFirstIsPrimary) {
  LogCapture logs;
  std::mutex mu;
  std::vector<std::string> request_ids;
  for (int i = 0; i < 3; ++i) {
    api_.Add([&](FakeCall& call) {
      {
        // Three handler threads append here at once. The lock has to be released before the wait
        // below, which lasts until the call ends, or the other two scripts would block on it.
        std::lock_guard lock(mu);
        request_ids.push_back(FindMetadata(call.metadata(), "x-request-id").value_or(""));
      }
      call.WaitForDone(std::chrono::minutes(10));
    });
  }
  StartRunner(3);
  // These scripts hold their calls open, so waiting for them to finish would time out. The count
  // rises just before a script's body runs, so an id may still be missing at this point;
  // StopRunner() ends the calls before the ids are read.
  ASSERT_TRUE(api_.WaitForStartedScripts(3));
  ASSERT_TRUE(logs.WaitFor("Sleeping for 0.02 second before starting thread 3"));
  EXPECT_TRUE(logs.Contains("Sleeping for 0.02 second before starting thread 1"));
  EXPECT_TRUE(logs.Contains("Primary thread index: 0"));
  StopRunner();
  int primaries = 0;
  for (const auto& id : request_ids) primaries += id.size() > 2 && id.substr(id.size() - 2) == "-p";
  EXPECT_EQ(request_ids.size(), 3u);
  EXPECT_EQ(primaries, 1);
  auto sleeps = clock_->sleeps();
  // Three sleeps for three workers: the first worker is delayed too.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), Seconds(0.02)), 3);
}

TEST_F(LoopTest, AdmissionBackOffSleepsBeforeTheFirstIteration) {
  LogCapture logs;
  runner_ = std::make_unique<ScriptedRunner>(Options(), Hooks());
  // check_admission() counts this down, refusing at 3, 2 and 1 and admitting at 0, so three
  // one-second sleeps come before iteration 0. No script is queued: the poll that follows is held
  // open until the fixture stops the runner.
  runner_->refusals_left = 3;
  loop_ = std::thread([this] { runner_->start(); });
  ASSERT_TRUE(logs.WaitFor("Loop iteration: 0 for thread"));
  EXPECT_EQ(logs.Count("Model busy. Thread"), 3);
  auto sleeps = clock_->sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), Seconds(1.0)), 3);
}

// The count includes "." and "..", and for /proc/self/fd the descriptor opendir() itself holds.
// These are the same in every call, so only differences between two counts mean anything. A
// directory that cannot be opened counts as 0.
int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

TEST_F(LoopTest, ManyIterationsLeakNoThreadsDescriptorsOrPermits) {
  constexpr int kItems = 300;
  std::vector<PostRunnerItemOutputsRequest> posted;
  std::mutex mu;
  auto serve_one = [&](FakeCall& call) {
    if (!call.NextRequest()) return;
    call.Send(Work({Item("leak", tessaro_grpc::UNARY_STREAMING, 2)}));
    while (auto request = call.NextRequest()) {
      std::lock_guard lock(mu);
      posted.push_back(*request);
    }
    call.Finish(grpc::Status::OK);
  };
  // Warm up once so that gRPC's own threads exist before counting.
  api_.Add(serve_one);
  StartRunner();
  ASSERT_TRUE(api_.WaitForScripts(1));
  const int threads_before = CountEntries("/proc/self/task");
  const int fds_before = CountEntries("/proc/self/fd");
  for (int i = 0; i < kItems; ++i) api_.Add(serve_one);
  // The count of finished scripts is cumulative, hence the warm-up's 1. At 6 outputs an item, 301
  // items make 1806 posts.
  ASSERT_TRUE(api_.WaitForScripts(1 + kItems));
  // One permit (one worker): the two one-input chunks run one after the
  // other, three outputs each.
  EXPECT_EQ(posted.size(), static_cast<size_t>(6 * (1 + kItems)));
  // gRPC grows its own executor and timer threads on demand, so a few
  // extra are normal; a per-item leak would show as hundreds.
  EXPECT_LE(CountEntries("/proc/self/task"), threads_before + 8);
  EXPECT_LE(CountEntries("/proc/self/fd"), fds_before + 8);
  // Each permit taken for a chunk must have been given back, with the runner still up and only
  // polling.
  EXPECT_EQ(internal::RunnerState::Of(*runner_).input_semaphore()->available(),
            internal::RunnerState::Of(*runner_).input_semaphore()->capacity());
}

}  // namespace
}  // namespace tessaro_protocol::internal

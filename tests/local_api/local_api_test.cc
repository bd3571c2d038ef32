// The local API server with real runners and a real client: work of every
// method type, cancellation, persistence across restarts, and the rules a
// runner must keep.
#include <gtest/gtest.h>

#include "harness.h"

namespace tessaro_local::testing {
namespace {

using tessaro_grpc::RunnerMethodType;

// One string per output event, not per input: a predict call on {"a", "b"} shows up as the single
// text "a,b".
std::vector<std::string> Texts(const std::vector<ItemEvent>& events) {
  std::vector<std::string> texts;
  for (const auto& output : Outputs(events)) texts.push_back(OutputText(output));
  return texts;
}

// Searches from the back, so outputs that follow the last state event do not hide it. A stream
// without a state event gives ITEM_STATE_UNSPECIFIED, which matches none of the states the tests
// expect.
ItemState FinalState(const std::vector<ItemEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->has_state()) return it->state().state();
  }
  return ITEM_STATE_UNSPECIFIED;
}

TEST_F(LocalApiTest, RunnersServeEveryMethodTypeWithOutputsInOrder) {
  StartServer();
  StartRunner();
  struct Case {
    RunnerMethodType type;
    std::vector<std::string> inputs;
    std::vector<std::vector<std::string>> chunks;  // STREAMING_STREAMING only
    std::vector<std::string> expected;
  };
  // The expected texts follow TestModel. UNARY_UNARY joins its inputs in one output,
  // UNARY_STREAMING gives one output per input, and STREAMING_STREAMING gives one per chunk, where
  // the inputs of the submit itself are the first chunk: "s0", then "s1,s2", then "s3".
  const Case cases[] = {
      {tessaro_grpc::UNARY_UNARY, {"a", "b"}, {}, {"a,b"}},
      {tessaro_grpc::UNARY_STREAMING, {"g0", "g1", "g2"}, {}, {"g0", "g1", "g2"}},
      {tessaro_grpc::STREAMING_STREAMING, {"s0"}, {{"s1", "s2"}, {"s3"}}, {"s0", "s1,s2", "s3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tessaro_grpc::RunnerMethodType_Name(c.type));
    const ItemInfo item = client_->Submit(c.type, c.inputs);
    for (const auto& chunk : c.chunks) {
      ASSERT_TRUE(client_->SendChunk(item.item_id(), chunk, /*end=*/false).ok());
    }
    if (c.type == tessaro_grpc::STREAMING_STREAMING) {
      // The end is sent on its own, without inputs. It must not count as a chunk, or a fourth
      // output would follow "s3".
      ASSERT_TRUE(client_->SendChunk(item.item_id(), {}, /*end=*/true).ok());
    }
    const std::vector<ItemEvent> events = client_->FollowToEnd(item.item_id());
    EXPECT_EQ(Texts(events), c.expected);
    EXPECT_EQ(FinalState(events), SUCCEEDED);
    ItemInfo info;
    ASSERT_TRUE(client_->Get(item.item_id(), &info).ok());
    EXPECT_EQ(info.runner_id(), "runner-1");
    // Counts output messages, so it is 1 for "a,b" and 3 for the other two cases. Following from
    // output 1 below then leaves 0 and 2.
    EXPECT_EQ(info.output_count(), static_cast<int>(c.expected.size()));
    EXPECT_GT(info.finished_at_ms(), 0);
    // A follower that comes back later starts where it left off.
    EXPECT_EQ(Outputs(client_->FollowToEnd(item.item_id(), 1)).size(), c.expected.size() - 1);
  }
}

TEST_F(LocalApiTest, CancellingARunningItemReachesTheRunnerAndItGoesOn) {
  StartServer();
  StartRunner();
  // Waits for both work calls and the control connection, so that the cancel below does not depend
  // on how fast the runner connects.
  ASSERT_TRUE(client_->WaitForRunner("runner-1", /*work_calls=*/2, /*control=*/true));
  // The model echoes both inputs and then waits for the abort, so the item cannot finish by itself
  // and is sure to be running when it is cancelled.
  const ItemInfo held = client_->Submit(tessaro_grpc::UNARY_STREAMING, {"first", "block"});
  ASSERT_TRUE(client_->WaitForState(held.item_id(), RUNNING));

  ItemInfo cancelled;
  ASSERT_TRUE(client_->Cancel(held.item_id(), &cancelled).ok());
  EXPECT_EQ(cancelled.state(), CANCELLED);
  // The reply to Cancel already says CANCELLED, but the abort callback runs on another thread and
  // may come later, so it is waited for instead of checked once.
  EXPECT_TRUE(aborts_->WaitFor(held.item_id()));
  EXPECT_EQ(FinalState(client_->FollowToEnd(held.item_id())), CANCELLED);

  // A queued item is cancelled without a runner's help.
  StopRunner();
  // StopRunner returns when the runner's thread has ended, while the server may notice the closed
  // calls a little later. Submitting before that could hand the item to a call that is going away,
  // and it would not be queued.
  ASSERT_TRUE(client_->WaitForNoRunnerCalls());
  const ItemInfo queued = client_->Submit(tessaro_grpc::UNARY_UNARY, {"never"});
  ASSERT_TRUE(client_->Cancel(queued.item_id(), &cancelled).ok());
  EXPECT_EQ(cancelled.state(), CANCELLED);

  StartRunner();
  const ItemInfo next = client_->Submit(tessaro_grpc::UNARY_UNARY, {"after"});
  const auto events = client_->FollowToEnd(next.item_id());
  EXPECT_EQ(FinalState(events), SUCCEEDED);
  EXPECT_EQ(Texts(events), std::vector<std::string>{"after"});
}

// Brings four items into different stages before the restart: one finished, one handed to a
// runner, one queued, and one queued stream with a further chunk and its end. Afterwards each is
// checked for what its stage should leave behind.
TEST_F(LocalApiTest, StateSurvivesARestartAndADataDirServesOneServer) {
  ScopedTempDir dir("local-api-test");
  StartServer(dir.path().string());
  StartRunner();
  const ItemInfo done = client_->Submit(tessaro_grpc::UNARY_STREAMING, {"x", "y"});
  const auto before = client_->FollowToEnd(done.item_id());
  ASSERT_EQ(FinalState(before), SUCCEEDED);
  StopRunner();
  ASSERT_TRUE(client_->WaitForNoRunnerCalls());

  // Stands in for a runner that takes an item and never answers. The real runner is stopped first,
  // since it would serve the items meant to stay unfinished.
  RawRunnerCall holder(server_->address(), "raw-runner");
  const ItemInfo running = client_->Submit(tessaro_grpc::UNARY_UNARY, {"held"});
  // Proves that "held" was handed out before the server stops. Without this wait it might still be
  // queued, and would come back as QUEUED instead of FAILED.
  ASSERT_TRUE(holder.TakeItem());
  const ItemInfo queued = client_->Submit(tessaro_grpc::UNARY_UNARY, {"waiting"});
  const ItemInfo stream = client_->Submit(tessaro_grpc::STREAMING_STREAMING, {"q0"});
  // Both the chunk and the end arrive while no runner has the stream, so the server has to keep
  // them across the restart for the outputs "q0" and "q1" to appear below.
  ASSERT_TRUE(client_->SendChunk(stream.item_id(), {"q1"}, /*end=*/true).ok());

  {
    // The first server is still running on this directory, which is what makes Start throw. The
    // scope ends the second server before the restart.
    LocalApiServer second;
    ServerOptions options;
    options.data_dir = dir.path().string();
    EXPECT_THROW(second.Start(options), DataDirBusy);
  }
  // Also drops the client, and StartServer makes another for the new address. Only the ItemInfo
  // copies taken above carry over.
  StopServer();
  StartServer(dir.path().string());

  const auto after = client_->FollowToEnd(done.item_id());
  EXPECT_EQ(Texts(after), Texts(before));
  EXPECT_EQ(FinalState(after), SUCCEEDED);
  ItemInfo info;
  ASSERT_TRUE(client_->Get(running.item_id(), &info).ok());
  // An item that a runner already had is failed and not queued again, unlike the items that nobody
  // had taken.
  EXPECT_EQ(info.state(), FAILED);
  EXPECT_EQ(info.error(), "local API restarted while the item ran");
  ASSERT_TRUE(client_->Get(queued.item_id(), &info).ok());
  EXPECT_EQ(info.state(), QUEUED);

  // The queued items are still served, the stream with its chunks.
  StartRunner();
  EXPECT_EQ(Texts(client_->FollowToEnd(queued.item_id())), std::vector<std::string>{"waiting"});
  const auto streamed = client_->FollowToEnd(stream.item_id());
  EXPECT_EQ(Texts(streamed), (std::vector<std::string>{"q0", "q1"}));
  EXPECT_EQ(FinalState(streamed), SUCCEEDED);
}

// Only a runner's primary worker (request id "...-p") handles
// auto-annotation tasks: their items wait for one while other items pass.
TEST_F(LocalApiTest, AutoAnnotationItemsGoOnlyToAPrimaryWorker) {
  StartServer();
  // Both raw calls use the runner id "raw", so the ending of the request id is all that tells the
  // primary worker from the other.
  RawRunnerCall secondary(server_->address(), "raw", "runner-abc");
  // The secondary call must be open before the task is submitted; otherwise the task would be
  // queued merely for want of a runner, and the check below would prove nothing.
  ASSERT_TRUE(client_->WaitForRunner("raw", 1, /*control=*/false));
  SubmitItemRequest annotate;
  annotate.mutable_auto_annotation_request()->mutable_task()->set_id("t1");
  ItemInfo task_item;
  ASSERT_TRUE(client_->Submit(annotate, &task_item).ok());
  EXPECT_EQ(task_item.state(), QUEUED);
  // Submitted after the task yet handed out first: the waiting task must not hold up the items
  // behind it.
  const ItemInfo plain = client_->Submit(tessaro_grpc::UNARY_UNARY, {"p"});
  auto taken = secondary.TakeItem();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id(), plain.item_id());
  RawRunnerCall primary(server_->address(), "raw", "runner-def-p");
  taken = primary.TakeItem();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id(), task_item.item_id());
  EXPECT_EQ(taken->auto_annotation_request().task().id(), "t1");

  // A real runner without a task factory refuses the task in its primary
  // worker; its other worker would refuse it for not being the primary.
  StartRunner();
  // Three tasks instead of one, because the real runner has two work calls and a single task could
  // reach the primary worker by chance. The error text tells the workers apart.
  for (const char* task : {"t2", "t3", "t4"}) {
    annotate.mutable_auto_annotation_request()->mutable_task()->set_id(task);
    ASSERT_TRUE(client_->Submit(annotate, &task_item).ok());
    ASSERT_EQ(FinalState(client_->FollowToEnd(task_item.item_id())), FAILED);
    ItemInfo failed;
    ASSERT_TRUE(client_->Get(task_item.item_id(), &failed).ok());
    EXPECT_NE(failed.error().find("Auto-annotation tasks are not supported by this runner"),
              std::string::npos)
        << failed.error();
  }
}

// A work call that waited long enough for work is told to call again, well
// before the runner's own deadline; the runner does so at once.
TEST_F(LocalApiTest, AnIdleWorkCallIsToldToCallAgain) {
  ServerOptions options;
  // Short enough that the raw call is answered almost at once, far inside its own deadline of
  // kWait.
  options.hub.long_poll = std::chrono::milliseconds(20);
  StartServer(options);
  RawRunnerCall raw(server_->address(), "raw");
  auto response = raw.Next();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status().code(), tessaro_grpc::RUNNER_NEEDS_RETRY);
  EXPECT_EQ(response->runner_items_size(), 0);

  StartRunner();
  // The short poll also applies to the real runner, whose work calls keep being told to call
  // again. Two open calls and a served item show that it carries on through that.
  ASSERT_TRUE(client_->WaitForRunner("runner-1", 2, /*control=*/true));
  const ItemInfo item = client_->Submit(tessaro_grpc::UNARY_UNARY, {"late"});
  EXPECT_EQ(Texts(client_->FollowToEnd(item.item_id())), std::vector<std::string>{"late"});
}

TEST_F(LocalApiTest, UnknownItemsAndBadRequestsAreRefused) {
  // No runner is started, so every status here is the server's own answer, and the accepted item
  // cannot finish in the meantime.
  StartServer();
  ItemInfo item;
  EXPECT_EQ(client_->Get("nope", &item).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(client_->Cancel("nope", &item).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(client_->SendChunk("nope", {"x"}, false).error_code(), grpc::StatusCode::NOT_FOUND);
  grpc::Status follow;
  // Passing `follow` keeps FollowToEnd from failing the test over the error that is expected here.
  client_->FollowToEnd("nope", 0, &follow);
  EXPECT_EQ(follow.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_NE(follow.error_message().find("nope"), std::string::npos);

  // Names neither a method type nor a task, so the server cannot tell what kind of item is meant.
  SubmitItemRequest unspecified;
  EXPECT_EQ(client_->Submit(unspecified, &item).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  SubmitItemRequest no_task;
  // mutable_task() makes the task present but leaves its id unset, which must be refused as well.
  no_task.mutable_auto_annotation_request()->mutable_task();
  EXPECT_EQ(client_->Submit(no_task, &item).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  SubmitItemRequest annotate;
  annotate.mutable_auto_annotation_request()->mutable_task()->set_id("t7");
  ASSERT_TRUE(client_->Submit(annotate, &item).ok());
  // The server builds the id from the task id and a number, and fills in UNARY_UNARY although the
  // request named no method type.
  EXPECT_EQ(item.item_id(), "task-t7-1");
  EXPECT_EQ(item.task_id(), "t7");
  EXPECT_EQ(item.method_type(), tessaro_grpc::UNARY_UNARY);
  // The item exists but is not a stream, so the answer differs from the NOT_FOUND given for an
  // unknown id above.
  EXPECT_EQ(client_->SendChunk(item.item_id(), {"x"}, false).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);
  SubmitItemRequest same_id;
  // Valid apart from the id already in use, so the refusal can only be about the duplicate.
  same_id.set_method_type(tessaro_grpc::UNARY_UNARY);
  same_id.set_item_id(item.item_id());
  EXPECT_EQ(client_->Submit(same_id, &item).error_code(), grpc::StatusCode::ALREADY_EXISTS);
}

TEST_F(LocalApiTest, AnnotationsAndMetricsAreStoredPerTask) {
  StartServer();
  // Posts through the runner-facing service directly, without a runner, and reads back through the
  // LocalApi client.
  auto stub = tessaro_grpc::TessaroApi::NewStub(
      grpc::CreateChannel(server_->address(), grpc::InsecureChannelCredentials()));
  tessaro_grpc::PostAnnotationsRequest post;
  // "t1" appears twice and "t2" once, so listing by "t1" below must give 2: a filter that did
  // nothing would give 3, and keeping one annotation per task would give 1.
  for (const char* task : {"t1", "t2", "t1"}) post.add_annotations()->set_task_id(task);
  grpc::ClientContext context;
  tessaro_grpc::MultiAnnotationResponse posted;
  ASSERT_TRUE(stub->PostAnnotations(&context, post, &posted).ok());
  EXPECT_EQ(posted.status().code(), tessaro_grpc::SUCCESS);
  ASSERT_EQ(posted.annotations_size(), 3);
  // Each annotation has a status of its own beside the overall one; index 2 is the second post for
  // "t1", which must not be refused as a repeat.
  EXPECT_EQ(posted.annotations(2).status().code(), tessaro_grpc::ANNOTATION_SUCCESS);

  tessaro_grpc::PostRunnerReplicaTaskMetricsRequest metrics;
  metrics.mutable_runner_replica_task_metrics()->set_task_id("t1");
  metrics.mutable_runner_replica_task_metrics()->set_frames_processed(42);
  // A ClientContext cannot be used for a second call, hence a separate one for each call in this
  // test.
  grpc::ClientContext metrics_context;
  tessaro_grpc::BaseResponse reply;
  ASSERT_TRUE(stub->PostRunnerReplicaTaskMetrics(&metrics_context, metrics, &reply).ok());
  EXPECT_EQ(reply.status().code(), tessaro_grpc::SUCCESS);

  grpc::ClientContext list_context;
  ListAnnotationsRequest by_task;
  by_task.set_task_id("t1");
  ListAnnotationsResponse annotations;
  ASSERT_TRUE(client_->stub().ListAnnotations(&list_context, by_task, &annotations).ok());
  EXPECT_EQ(annotations.annotations_size(), 2);
  grpc::ClientContext metrics_list_context;
  ListTaskMetricsRequest metrics_by_task;
  metrics_by_task.set_task_id("t1");
  ListTaskMetricsResponse listed;
  ASSERT_TRUE(
      client_->stub().ListTaskMetrics(&metrics_list_context, metrics_by_task, &listed).ok());
  ASSERT_EQ(listed.metrics_size(), 1);
  EXPECT_EQ(listed.metrics(0).frames_processed(), 42u);
}

// A runner that breaks a rule loses its item with a clear error; the
// server goes on serving a well-behaved runner.
TEST_F(LocalApiTest, ARunnerBreakingARuleFailsItsItemAndOthersAreServed) {
  // A limit of 1 MiB instead of 128 keeps the oversized case quick.
  constexpr int64_t kLimit = 1 << 20;
  ServerOptions options;
  options.hub.max_output_bytes = kLimit;
  StartServer(options);
  struct Case {
    std::string name;
    std::function<void(tessaro_grpc::PostRunnerItemOutputsRequest&)> post;
    grpc::StatusCode call_status;
    std::string error;
    // gRPC refuses a message over its limit before the server sees it; the
    // call looks as if the runner went away, so the item is handed out
    // again up to the limit.
    int handouts = 1;
  };
  // Each case changes one thing in an otherwise valid post and names the status that ends the call
  // and a part of the error stored on the item.
  const Case cases[] = {
      {"unknown item", [](auto& post) { post.set_runner_item_id("someone-elses"); },
       grpc::StatusCode::INVALID_ARGUMENT,
       "runner raw posted outputs for unknown item 'someone-elses'"},
      {"malformed status",
       [](auto& post) { post.mutable_status()->set_code(tessaro_grpc::RUNNER_STREAM_START); },
       grpc::StatusCode::INVALID_ARGUMENT,
       "runner raw sent a malformed status (code 100) for item"},
      {"oversized output",
       [](auto& post) {
         // The text alone is exactly the limit of 1048576 bytes, and the fields around it push the
         // output over. The whole message stays below gRPC's 2097152 bytes, so the server itself
         // gets to refuse it.
         post.mutable_runner_item_outputs(0)
             ->mutable_multi_output_response()
             ->add_outputs()
             ->mutable_data()
             ->set_bytes_value(std::string(kLimit, 'x'));
       },
       grpc::StatusCode::RESOURCE_EXHAUSTED, "over the 1048576-byte limit"},
      {"message over gRPC's limit",
       [](auto& post) {
         // 3 * 1048576 = 3145728 bytes, above gRPC's 2097152, so the server's own size check is
         // never reached.
         post.mutable_runner_item_outputs(0)
             ->mutable_multi_output_response()
             ->add_outputs()
             ->mutable_data()
             ->set_bytes_value(std::string(3 * kLimit, 'x'));
       },
       grpc::StatusCode::RESOURCE_EXHAUSTED, "over the 2097152-byte limit", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ItemInfo item = client_->Submit(tessaro_grpc::UNARY_UNARY, {"in"});
    // Every handout uses a new call and must get the same item again. Only the last allowed one
    // leaves it FAILED, which is why the state is checked after the loop.
    for (int handout = 0; handout < c.handouts; ++handout) {
      RawRunnerCall raw(server_->address(), "raw");
      auto taken = raw.TakeItem();
      ASSERT_TRUE(taken);
      ASSERT_EQ(taken->id(), item.item_id());
      tessaro_grpc::PostRunnerItemOutputsRequest post;
      post.set_runner_item_id(item.item_id());
      post.mutable_status()->set_code(tessaro_grpc::SUCCESS);
      // Added before the case's change runs, since the two size cases edit output 0 and need it to
      // exist.
      post.add_runner_item_outputs();
      c.post(post);
      // The result is not looked at because the server may end the call while the message is being
      // written; the verdict is the status from Finish.
      raw.Post(post);
      EXPECT_EQ(raw.Finish().error_code(), c.call_status);
    }
    // The runner's call and the item's state are seen over separate calls, so the failure is
    // waited for before the item is read.
    ASSERT_TRUE(client_->WaitForState(item.item_id(), FAILED));
    ItemInfo failed;
    ASSERT_TRUE(client_->Get(item.item_id(), &failed).ok());
    EXPECT_NE(failed.error().find(c.error), std::string::npos) << failed.error();
    EXPECT_EQ(failed.error().find('\n'), std::string::npos);
    // A refused post must leave nothing behind, not even the outputs that arrived with it.
    EXPECT_EQ(failed.output_count(), 0);
  }
  StartRunner();
  const ItemInfo served = client_->Submit(tessaro_grpc::UNARY_UNARY, {"fine"});
  EXPECT_EQ(FinalState(client_->FollowToEnd(served.item_id())), SUCCEEDED);
}

// A runner that stops cancels the calls on which it waits, one of which may
// just have been handed an item: an item of which nothing was posted goes
// to the next runner, up to three handouts, a stream with every chunk its
// client sent. An item with outputs fails.
TEST_F(LocalApiTest, AnItemWhoseRunnerWentAwayBeforePostingIsHandedOutAgain) {
  StartServer();
  const ItemInfo item = client_->Submit(tessaro_grpc::UNARY_UNARY, {"in"});
  for (int handout = 1; handout <= 3; ++handout) {
    SCOPED_TRACE(handout);
    RawRunnerCall raw(server_->address(), "raw");
    auto taken = raw.TakeItem();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id(), item.item_id());
    // Goes away without having posted anything, the one condition under which the item may be
    // given to another runner.
    raw.Cancel();
    EXPECT_EQ(raw.Finish().error_code(), grpc::StatusCode::CANCELLED);
    // Handouts 1 and 2 put the item back to QUEUED, and the third makes it FAILED. The wait also
    // makes sure that the server has noticed the loss before the next runner calls.
    ASSERT_TRUE(client_->WaitForState(item.item_id(), handout < 3 ? QUEUED : FAILED));
  }
  ItemInfo failed;
  ASSERT_TRUE(client_->Get(item.item_id(), &failed).ok());
  EXPECT_NE(failed.error().find("runner raw went away while the item ran"), std::string::npos)
      << failed.error();

  const ItemInfo stream = client_->Submit(tessaro_grpc::STREAMING_STREAMING, {"chunk"});
  {
    RawRunnerCall raw(server_->address(), "raw");
    ASSERT_TRUE(raw.TakeItem());
    // Sent after the item was taken, so this chunk is relayed to a runner that then goes away. The
    // server must still have it, and the end, for the next runner.
    ASSERT_TRUE(client_->SendChunk(stream.item_id(), {"second"}, /*end=*/true).ok());
    auto relayed = raw.Next();  // the client's chunk reached this runner
    ASSERT_TRUE(relayed);
    ASSERT_EQ(relayed->runner_items_size(), 1);
    raw.Cancel();
    raw.Finish();
  }
  ASSERT_TRUE(client_->WaitForState(stream.item_id(), QUEUED));
  {
    RawRunnerCall next(server_->address(), "raw");
    auto taken = next.TakeItem();
    ASSERT_TRUE(taken);
    // The second runner sees the stream from its start: the submitted input with the item, then
    // the later chunk, then the end as a response of its own.
    EXPECT_EQ(taken->post_model_outputs_request().inputs(0).data().text().raw(), "chunk");
    auto second = next.Next();
    ASSERT_TRUE(second);
    ASSERT_EQ(second->runner_items_size(), 1);
    EXPECT_EQ(second->runner_items(0).post_model_outputs_request().inputs(0).data().text().raw(),
              "second");
    auto end = next.Next();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status().code(), tessaro_grpc::RUNNER_STREAM_END);
    // Leaves the stream without an output after its second handout, so it may be queued again and
    // reach the real runner below; "fine" has to succeed either way.
    next.Cancel();
    next.Finish();
  }

  StartRunner();
  const ItemInfo served = client_->Submit(tessaro_grpc::UNARY_UNARY, {"fine"});
  EXPECT_EQ(FinalState(client_->FollowToEnd(served.item_id())), SUCCEEDED);
}

// A runner reads a task's id back from its item id "task-<task id>-<n>",
// up to the first "-": a task id with "-", or an item id that does not
// carry the task id so, could never reach the task.
TEST_F(LocalApiTest, TaskIdsThatRunnersCannotReadBackAreRefused) {
  StartServer();
  struct Case {
    const char* task_id;
    const char* item_id;
    grpc::StatusCode code;
    const char* message;
  };
  // "task-t99-1" begins with "task-t9" but not with "task-t9-", so the check has to include the
  // closing dash. "my-task" is refused even with an item id that carries it in full, since reading
  // up to the first dash would give "my". An underscore is no separator and passes.
  const Case cases[] = {
      {"my-task", "", grpc::StatusCode::INVALID_ARGUMENT, "contains '-'"},
      {"my-task", "task-my-task-1", grpc::StatusCode::INVALID_ARGUMENT, "contains '-'"},
      {"t9", "mine", grpc::StatusCode::INVALID_ARGUMENT, "must begin with 'task-t9-'"},
      {"t9", "task-t99-1", grpc::StatusCode::INVALID_ARGUMENT, "must begin with 'task-t9-'"},
      {"my_task", "", grpc::StatusCode::OK, ""},
      {"t9", "task-t9-mine", grpc::StatusCode::OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.task_id) + " " + c.item_id);
    SubmitItemRequest request;
    request.mutable_auto_annotation_request()->mutable_task()->set_id(c.task_id);
    request.set_item_id(c.item_id);
    ItemInfo item;
    const grpc::Status status = client_->Submit(request, &item);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_NE(status.error_message().find(c.message), std::string::npos) << status.error_message();
    if (status.ok()) {
      // Ties the server's rule to the runner's own parser: whatever was accepted must read back as
      // the same task id, as "task-t9-mine" gives "t9".
      EXPECT_EQ(tessaro_protocol::internal::ExtractTaskIdFromRunnerItemId(item.item_id()),
                c.task_id);
    }
  }
}

}  // namespace
}  // namespace tessaro_local::testing

// Auto-annotation tasks as the local API follows them (a task's item lasts
// as long as its task, what a run uploads is the run's, a running task can
// be cancelled), reading long tasks page by page, failures of the store, and
// who may call a local API.
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "commands.h"
#include "harness.h"
#include "local_api/sqlite_db.h"
#include "local_api_client.h"
#include "tessaro_protocol/auto_annotation/notices.h"

namespace tessaro_local::testing {
namespace {

ItemInfo GetItem(Client& client, const std::string& id) {
  ItemInfo item;
  EXPECT_TRUE(client.Get(id, &item).ok());
  return item;
}

SubmitItemRequest TaskRequest(const std::string& task_id) {
  SubmitItemRequest request;
  request.mutable_auto_annotation_request()->mutable_task()->set_id(task_id);
  request.mutable_auto_annotation_request()->set_authorization_value("the client's own");
  return request;
}

tessaro_grpc::Annotation Notice(const std::string& task_id, const std::string& name) {
  tessaro_grpc::Annotation annotation;
  annotation.set_task_id(task_id);
  (*annotation.mutable_data()
        ->mutable_metadata()
        ->mutable_fields())[tessaro_protocol::kRunnerNoticeKey]
      .set_string_value(name);
  return annotation;
}

// Uploads `annotations` as a task does, with `credential`.
grpc::Status Upload(const std::string& address, const std::string& credential,
                    const std::vector<tessaro_grpc::Annotation>& annotations) {
  auto stub = tessaro_grpc::TessaroApi::NewStub(
      grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  tessaro_grpc::PostAnnotationsRequest post;
  for (const auto& annotation : annotations) *post.add_annotations() = annotation;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kWait);
  if (!credential.empty()) context.AddMetadata("authorization", "Key " + credential);
  tessaro_grpc::MultiAnnotationResponse response;
  return stub->PostAnnotations(&context, post, &response);
}

// Takes the next item on a primary work call of runner "raw", posts the
// task's start output and ends the call as a runner does once the task
// runs; returns the item.
tessaro_grpc::RunnerItem StartTask(const std::string& address) {
  RawRunnerCall primary(address, "raw", "runner-raw-p");
  std::optional<tessaro_grpc::RunnerItem> taken = primary.TakeItem();
  EXPECT_TRUE(taken);
  if (!taken) return {};
  tessaro_grpc::PostRunnerItemOutputsRequest started;
  started.set_runner_item_id(taken->id());
  started.mutable_status()->set_code(tessaro_grpc::SUCCESS);
  started.add_runner_item_outputs()->mutable_multi_output_response()->mutable_status()->set_code(
      tessaro_grpc::SUCCESS);
  primary.Post(started);
  EXPECT_TRUE(primary.Finish().ok());
  return *taken;
}

std::vector<tessaro_grpc::Annotation> AnnotationsOfItem(Client& client, const std::string& item) {
  grpc::ClientContext context;
  ListAnnotationsRequest request;
  request.set_item_id(item);
  ListAnnotationsResponse response;
  EXPECT_TRUE(client.stub().ListAnnotations(&context, request, &response).ok());
  return {response.annotations().begin(), response.annotations().end()};
}

// A task runs on after the work call that started it: its item lasts until
// the task's final notice, a second run of the same task id has an item
// (and uploads) of its own, and a running task can be cancelled through
// its runner's control connection, by item or by task id.
TEST_F(LocalApiTest, ATaskItemLastsAsLongAsItsTaskAndCanBeCancelled) {
  StartServer();
  RawRunnerCall control(server_->address(), "control-raw");
  ASSERT_TRUE(client_->WaitForRunner("raw", 0, /*control=*/true));

  struct Case {
    const char* name;
    bool by_task_id;  // cancelled by task id; else the task completes
  };
  const Case cases[] = {{"cancelled by task id", true}, {"completed", false}};
  std::vector<std::string> items;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ItemInfo item;
    ASSERT_TRUE(client_->Submit(TaskRequest("t1"), &item).ok());
    items.push_back(item.item_id());
    const tessaro_grpc::RunnerItem taken = StartTask(server_->address());
    ASSERT_EQ(taken.id(), item.item_id());
    // The run's own credential, not the client's.
    const std::string credential = taken.auto_annotation_request().authorization_value();
    EXPECT_NE(credential, "the client's own");
    EXPECT_FALSE(credential.empty());
    ASSERT_TRUE(client_->WaitForState(item.item_id(), RUNNING));
    EXPECT_EQ(GetItem(*client_, item.item_id()).state(), RUNNING);

    ItemInfo other;
    EXPECT_EQ(client_->Submit(TaskRequest("t1"), &other).error_code(),
              grpc::StatusCode::FAILED_PRECONDITION);

    tessaro_grpc::Annotation frame;
    frame.set_task_id("t1");
    frame.mutable_data()->add_frames()->mutable_frame_info()->set_time(
        static_cast<uint32_t>(items.size()));
    ASSERT_TRUE(Upload(server_->address(), credential, {frame}).ok());
    const auto own = AnnotationsOfItem(*client_, item.item_id());
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].data().frames(0).frame_info().time(), items.size());

    if (c.by_task_id) {
      grpc::ClientContext context;
      CancelItemRequest request;
      request.set_task_id("t1");
      CancelItemResponse response;
      ASSERT_TRUE(client_->stub().CancelItem(&context, request, &response).ok());
      EXPECT_EQ(response.outcome(), RUNNER_TOLD);
      EXPECT_EQ(response.item().item_id(), item.item_id());
      auto notice = control.Next();
      ASSERT_TRUE(notice);
      ASSERT_EQ(notice->runner_items_size(), 1);
      EXPECT_EQ(notice->runner_items(0).id(), item.item_id());
      EXPECT_EQ(notice->runner_items(0).processing_info().status().code(),
                tessaro_grpc::RUNNER_ITEM_CANCELLED);
      EXPECT_EQ(GetItem(*client_, item.item_id()).state(), CANCELLED);
    } else {
      ASSERT_TRUE(Upload(server_->address(), credential,
                         {Notice("t1", tessaro_protocol::kTaskCompletedNotice)})
                      .ok());
      EXPECT_EQ(GetItem(*client_, item.item_id()).state(), SUCCEEDED);
    }
  }
  EXPECT_NE(items[0], items[1]);

  // An item that is over is not cancelled again, and says so.
  grpc::ClientContext context;
  CancelItemRequest request;
  request.set_item_id(items[1]);
  CancelItemResponse response;
  ASSERT_TRUE(client_->stub().CancelItem(&context, request, &response).ok());
  EXPECT_EQ(response.outcome(), ALREADY_FINISHED);
  EXPECT_EQ(response.item().state(), SUCCEEDED);
}

// A long task uploads more than one message may carry: clients read it a
// page at a time, and a database made before the indexes gets them.
TEST_F(LocalApiTest, ManyAnnotationsAreReadPageByPageFromAnIndexedTable) {
  ScopedTempDir dir("local-api-test");
  {
    SqliteDb old(dir.path().string() + "/local_api.db");
    old.Exec(
        "CREATE TABLE annotations (seq INTEGER PRIMARY KEY AUTOINCREMENT, task_id TEXT NOT NULL, "
        "annotation BLOB NOT NULL);"
        "CREATE TABLE metrics (seq INTEGER PRIMARY KEY AUTOINCREMENT, task_id TEXT NOT NULL, "
        "metrics BLOB NOT NULL);");
    SqliteStatement insert =
        old.Prepare("INSERT INTO annotations (task_id, annotation) VALUES (?, ?)");
    tessaro_grpc::Annotation kept;
    kept.set_task_id("big");
    insert.Bind(1, std::string("big")).BindBlob(2, kept.SerializeAsString()).Run();
  }
  StartServer(dir.path().string());
  // Over gRPC's 4 MiB default for what a client takes in one message.
  tessaro_grpc::Annotation annotation;
  annotation.set_task_id("big");
  annotation.mutable_data()->mutable_text()->set_raw(std::string(100 << 10, 'a'));
  for (int batch = 0; batch < 6; ++batch) {
    ASSERT_TRUE(Upload(server_->address(), "", std::vector(10, annotation)).ok());
  }
  tessaro_cli::LocalApiClient api(server_->address());
  std::ostringstream out;
  EXPECT_EQ(tessaro_cli::ListAnnotations(api, "big", out), 0);
  EXPECT_EQ(out.str(), "61 annotations\n");  // they hold no frames to print

  SqliteDb db(dir.path().string() + "/local_api.db");
  for (const char* index : {"annotations_by_task", "annotations_by_item"}) {
    SqliteStatement plan = db.Prepare(
        std::string("EXPLAIN QUERY PLAN SELECT seq FROM annotations WHERE seq > 0 AND ") +
        (std::string(index) == "annotations_by_task" ? "task_id" : "item_id") +
        " = 'x' ORDER BY seq LIMIT 10");
    std::string details;
    while (plan.Step()) details += plan.ColumnText(3) + "\n";
    EXPECT_NE(details.find(index), std::string::npos) << details;
  }
}

// A call that gets no answer in time is a slow local API, not a missing one.
TEST(LocalApiClientTest, ASlowLocalApiIsToldFromAMissingOne) {
  // Answers nothing until the test ends.
  class Silent : public LocalApi::CallbackService {
   public:
    grpc::ServerUnaryReactor* ListRunners(grpc::CallbackServerContext* context,
                                          const ListRunnersRequest*,
                                          ListRunnersResponse*) override {
      std::lock_guard lock(mu);
      held.push_back(context->DefaultReactor());
      return held.back();
    }
    void Release() {
      std::lock_guard lock(mu);
      for (auto* reactor : held) reactor->Finish(grpc::Status::CANCELLED);
      held.clear();
    }
    std::mutex mu;
    std::vector<grpc::ServerUnaryReactor*> held;
  };
  Silent silent;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&silent);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(port, 0);

  struct Case {
    std::string address;
    int exit_status;
    std::string message;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(port), tessaro_cli::kExitSlowApi, "did not answer within"},
      {"127.0.0.1:1", tessaro_cli::kExitNoLocalApi, "no local API at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    tessaro_cli::LocalApiClient api(c.address, "", std::chrono::milliseconds(300));
    try {
      api.ListRunners();
      ADD_FAILURE() << "no error";
    } catch (const tessaro_cli::CliError& e) {
      EXPECT_EQ(e.exit_status(), c.exit_status) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  silent.Release();
  server->Shutdown();
}

// A write the database refuses (here: a record over its length limit) fails
// the item it belongs to, and the call that brought it never gets another.
TEST_F(LocalApiTest, AWriteTheStoreRefusesFailsTheItemWithItsReason) {
  ServerOptions options;
  options.max_record_bytes = 64 << 10;
  StartServer(options);
  const std::string big(100 << 10, 'x');
  struct Case {
    const char* name;
    std::string runner_id;  // too big to store: the call fails as it starts
    std::string output;     // too big to store: the item fails
  };
  const Case cases[] = {
      {"output", "raw", big},
      {"runner", big, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawRunnerCall raw(server_->address(), c.runner_id);
    const ItemInfo item = client_->Submit(tessaro_grpc::UNARY_UNARY, {"in"});
    if (!c.output.empty()) {
      auto taken = raw.TakeItem();
      ASSERT_TRUE(taken);
      raw.Post(TextOutputPost(taken->id(), c.output));
      EXPECT_EQ(raw.Finish().error_code(), grpc::StatusCode::INTERNAL);
      const std::vector<ItemEvent> events = client_->FollowToEnd(item.item_id());
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().state().state(), FAILED);
      const ItemInfo failed = GetItem(*client_, item.item_id());
      EXPECT_EQ(failed.state(), FAILED);
      EXPECT_NE(failed.error().find("could not store"), std::string::npos) << failed.error();
      EXPECT_NE(failed.error().find("too big"), std::string::npos) << failed.error();
    } else {
      EXPECT_EQ(raw.Finish().error_code(), grpc::StatusCode::INTERNAL);
      // The broken call took nothing: a runner that comes later serves it.
      EXPECT_EQ(GetItem(*client_, item.item_id()).state(), QUEUED);
      StartRunner();
      const std::vector<ItemEvent> events = client_->FollowToEnd(item.item_id());
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().state().state(), SUCCEEDED);
      StopRunner();
    }
  }
}

// Served with a token, every call (clients', runners', uploads) must carry
// it; a run's own credential lets its task upload.
TEST_F(LocalApiTest, WithATokenOnlyCallsThatCarryItAreServed) {
  ServerOptions options;
  options.token = "s3cret-token";
  StartServer(options);
  auto channel = grpc::CreateChannel(server_->address(), grpc::InsecureChannelCredentials());
  auto local = LocalApi::NewStub(channel);
  auto runner_api = tessaro_grpc::TessaroApi::NewStub(channel);
  struct Case {
    const char* credential;  // nullptr: none
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {nullptr, grpc::StatusCode::UNAUTHENTICATED},
      {"Key wrong", grpc::StatusCode::UNAUTHENTICATED},
      {"Key s3cret-tokeN", grpc::StatusCode::UNAUTHENTICATED},
      {"s3cret-token", grpc::StatusCode::UNAUTHENTICATED},
      {"Key s3cret-token", grpc::StatusCode::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credential ? c.credential : "none");
    auto context = [&] {
      auto made = std::make_unique<grpc::ClientContext>();
      made->set_deadline(std::chrono::system_clock::now() + kWait);
      if (c.credential) made->AddMetadata("authorization", c.credential);
      return made;
    };
    ListItemsResponse items;
    EXPECT_EQ(local->ListItems(context().get(), {}, &items).error_code(), c.code);
    FollowItemRequest follow;
    follow.set_item_id("none");
    auto follow_context = context();
    auto reader = local->FollowItem(follow_context.get(), follow);
    ItemEvent event;
    while (reader->Read(&event)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), c.code == grpc::StatusCode::OK
                                                 ? grpc::StatusCode::NOT_FOUND
                                                 : grpc::StatusCode::UNAUTHENTICATED);
    tessaro_grpc::MultiAnnotationResponse posted;
    EXPECT_EQ(runner_api->PostAnnotations(context().get(), {}, &posted).error_code(), c.code);
    auto call_context = context();
    auto call = runner_api->ProcessRunnerItems(call_context.get());
    call->WritesDone();
    tessaro_grpc::MultiRunnerItemResponse ignored;
    while (call->Read(&ignored)) {
    }
    const grpc::StatusCode call_code = call->Finish().error_code();
    EXPECT_EQ(call_code == grpc::StatusCode::UNAUTHENTICATED,
              c.code == grpc::StatusCode::UNAUTHENTICATED);
  }

  // A runner presents the token as its PAT.
  StartRunner("s3cret-token");
  tessaro_cli::LocalApiClient api(server_->address(), "s3cret-token");
  tessaro_local::SubmitItemRequest request;
  request.set_method_type(tessaro_grpc::UNARY_UNARY);
  *request.add_inputs() = TextInput("with token");
  const ItemInfo item = api.Submit(request);
  EXPECT_EQ(api.Follow(item.item_id(), [](const ItemEvent&) { return true; }).state(), SUCCEEDED);
  tessaro_cli::LocalApiClient without(server_->address());
  try {
    without.ListItems(0);
    ADD_FAILURE() << "no error";
  } catch (const tessaro_cli::CliError& e) {
    EXPECT_EQ(e.exit_status(), tessaro_cli::kExitRefused);
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
  }
}

TEST(LocalApiServerTest, AnAddressBeyondLoopbackNeedsAllowRemoteAndAToken) {
  struct Case {
    std::string host;
    bool allow_remote;
    std::string token;
    std::string message;
  };
  const Case cases[] = {
      {"0.0.0.0", false, "", "refusing to serve on 0.0.0.0"},
      {"0.0.0.0", false, "a-token", "refusing to serve on 0.0.0.0"},
      {"::", false, "", "refusing to serve on ::"},
      {"0.0.0.0", true, "", "needs a token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ScopedTempDir dir("local-api-test");
    ServerOptions options;
    options.host = c.host;
    options.allow_remote = c.allow_remote;
    options.token = c.token;
    options.data_dir = dir.path().string();
    LocalApiServer server;
    try {
      server.Start(options);
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  for (const char* loopback : {"127.0.0.1", "127.0.0.2", "localhost", "::1"}) {
    EXPECT_TRUE(IsLoopback(loopback)) << loopback;
  }
}

}  // namespace
}  // namespace tessaro_local::testing

/*
 * Tests the FakeApi test server itself by talking to it through a real gRPC client. A test plays
 * both ends of a ProcessRunnerItems stream: the client end through the stub, and the server end
 * through a FakeCall, which it takes with NextCall() or receives in a call handler. Further tests
 * cover cancellation, shutdown with streams still open, and the recording of metrics calls.
 */
#include "support/fake_api.h"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

namespace tessaro_protocol::testing {
namespace {

using Request = FakeCall::Request;
using Response = FakeCall::Response;
using Stream = grpc::ClientReaderWriterInterface<Request, Response>;

class FakeApiTest : public ::testing::Test {
 protected:
  // Opens a new channel to the fixture's server, without TLS. The stub shares ownership of the
  // channel, so the caller need not keep it.
  std::unique_ptr<tessaro_grpc::TessaroApi::Stub> NewStub() {
    return tessaro_grpc::TessaroApi::NewStub(
        grpc::CreateChannel(api_.address(), grpc::InsecureChannelCredentials()));
  }

  static Request MakeRequest(const std::string& item_id) {
    Request request;
    request.set_runner_item_id(item_id);
    return request;
  }
  static Response MakeResponse(const std::string& item_id) {
    Response response;
    response.add_runner_items()->set_id(item_id);
    return response;
  }

  // GoogleTest builds a new fixture for each test, so the call counts and recorded requests
  // checked below start from zero.
  FakeApi api_;
};

TEST_F(FakeApiTest, ScriptedStreamDeliversRequestsResponsesHeadersAndStatus) {
  auto stub = NewStub();
  grpc::ClientContext context;
  context.AddMetadata("authorization", "Key pat-1");
  std::unique_ptr<Stream> stream = stub->ProcessRunnerItems(&context);
  ASSERT_TRUE(stream->Write(MakeRequest("out-1")));
  ASSERT_TRUE(stream->Write(MakeRequest("out-2")));

  std::shared_ptr<FakeCall> call = api_.NextCall();
  // A fatal check, because the handle is dereferenced from here on.
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(FindMetadata(call->metadata(), "authorization"), "Key pat-1");
  EXPECT_EQ(call->NextRequest()->runner_item_id(), "out-1");
  EXPECT_EQ(call->NextRequest()->runner_item_id(), "out-2");

  // Headers have to go out before the first message, since gRPC sends them along with that message
  // at the latest.
  call->SendInitialMetadata({{"x-fake-header", "v1"}});
  EXPECT_TRUE(call->Send(MakeResponse("work-1")));
  EXPECT_TRUE(call->Send(MakeResponse("work-2")));
  Response response;
  ASSERT_TRUE(stream->Read(&response));
  EXPECT_EQ(response.runner_items(0).id(), "work-1");
  ASSERT_TRUE(stream->Read(&response));
  EXPECT_EQ(response.runner_items(0).id(), "work-2");
  // The client may look at the server's headers once they have arrived, which the first successful
  // Read guarantees.
  auto headers = context.GetServerInitialMetadata();
  auto header = headers.find("x-fake-header");
  ASSERT_NE(header, headers.end());
  // gRPC hands out header values as a pointer and a length without a terminating null, so the
  // string is built from both.
  EXPECT_EQ(std::string(header->second.data(), header->second.size()), "v1");

  // This closes just the client's sending side. The server sees the end of the requests as an
  // empty optional, while its own direction stays open until it finishes with a status.
  ASSERT_TRUE(stream->WritesDone());
  EXPECT_TRUE(call->WaitForHalfClose());
  EXPECT_FALSE(call->NextRequest().has_value());
  call->Finish(grpc::Status(grpc::StatusCode::ABORTED, "go away"));

  // Read returning false means that no further message will come; Finish then delivers the status.
  EXPECT_FALSE(stream->Read(&response));
  grpc::Status status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(status.error_message(), "go away");
  EXPECT_TRUE(call->WaitForDone());
  EXPECT_FALSE(call->cancelled_by_client());
  // Requests stay in this list after NextRequest() has handed them out, so both are still counted.
  EXPECT_EQ(call->requests().size(), 2u);
  EXPECT_EQ(api_.call_count(), 1);
}

TEST_F(FakeApiTest, FinishEndsTheStreamWhileTheClientIsStillSending) {
  const grpc::Status statuses[] = {
      grpc::Status::OK,
      grpc::Status(grpc::StatusCode::UNAVAILABLE, "restarting"),
      grpc::Status(grpc::StatusCode::INTERNAL, "broken"),
  };
  auto stub = NewStub();
  for (const grpc::Status& expected : statuses) {
    SCOPED_TRACE(expected.error_message());
    grpc::ClientContext context;
    auto stream = stub->ProcessRunnerItems(&context);
    ASSERT_TRUE(stream->Write(MakeRequest("out-1")));
    auto call = api_.NextCall();
    ASSERT_NE(call, nullptr);
    ASSERT_TRUE(call->NextRequest().has_value());

    // The client has not called WritesDone, so the server ends the stream on its own initiative.
    // The client still has to receive exactly this code and message.
    call->Finish(expected);
    // A Send after Finish reports false, which lets a script notice that the stream is over.
    EXPECT_FALSE(call->Send(MakeResponse("too late")));
    Response response;
    EXPECT_FALSE(stream->Read(&response));
    grpc::Status status = stream->Finish();
    EXPECT_EQ(status.error_code(), expected.error_code());
    EXPECT_EQ(status.error_message(), expected.error_message());
    EXPECT_TRUE(call->WaitForDone());
  }
}

TEST_F(FakeApiTest, CallHandlerScriptsEachStreamOnItsOwnThread) {
  api_.set_call_handler([](std::shared_ptr<FakeCall> call) {
    // NextRequest() returns an empty optional once the client has half-closed, which ends the
    // loop. A request "x" is answered with "echo-x" before the next one is taken.
    while (auto request = call->NextRequest()) {
      call->Send(MakeResponse("echo-" + request->runner_item_id()));
    }
    call->Finish(grpc::Status::OK);
  });
  auto stub = NewStub();
  for (const std::string id : {"x", "y"}) {
    grpc::ClientContext context;
    auto stream = stub->ProcessRunnerItems(&context);
    ASSERT_TRUE(stream->Write(MakeRequest(id)));
    Response response;
    ASSERT_TRUE(stream->Read(&response));
    EXPECT_EQ(response.runner_items(0).id(), "echo-" + id);
    // The half-close is what lets the handler's loop run out and reach its Finish, whose OK status
    // the next line expects.
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
  }
  EXPECT_EQ(api_.call_count(), 2);
}

TEST_F(FakeApiTest, ClientCancellationIsObserved) {
  auto stub = NewStub();
  grpc::ClientContext context;
  auto stream = stub->ProcessRunnerItems(&context);
  ASSERT_TRUE(stream->Write(MakeRequest("out-1")));
  // The server has to hold the call before it is cancelled, or there might be nothing on its side
  // to observe the cancellation.
  auto call = api_.NextCall();
  ASSERT_NE(call, nullptr);
  ASSERT_TRUE(call->NextRequest().has_value());

  // TryCancel returns without waiting for the server, so WaitForDone() has to come before the flag
  // is checked.
  context.TryCancel();
  EXPECT_TRUE(call->WaitForDone());
  EXPECT_TRUE(call->cancelled_by_client());
  EXPECT_FALSE(call->NextRequest().has_value());
  EXPECT_FALSE(call->Send(MakeResponse("nobody listens")));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST(FakeApiShutdownTest, FinishesStreamsNobodyFinished) {
  FakeApi api;
  std::shared_ptr<FakeCall> waiting_in_handler;
  // Atomic because the handler sets it on its own thread while the test reads it.
  std::atomic<bool> handler_returned{false};
  auto stub = tessaro_grpc::TessaroApi::NewStub(
      grpc::CreateChannel(api.address(), grpc::InsecureChannelCredentials()));

  // A stream whose handle the test took and dropped.
  grpc::ClientContext dropped_context;
  auto dropped = stub->ProcessRunnerItems(&dropped_context);
  // The handle is dropped at the end of this statement. Taking it also ensures that this stream
  // has arrived before the handler below is installed, which is meant for the second stream.
  ASSERT_NE(api.NextCall(), nullptr);

  // A stream whose handler blocks waiting for a request that never comes.
  std::promise<void> handler_started;
  api.set_call_handler([&](std::shared_ptr<FakeCall> call) {
    // A promise can be fulfilled once, so this handler is fit for a single stream.
    handler_started.set_value();
    // An hour is far longer than the test may take, so the wait has to be ended by Shutdown().
    call->NextRequest(std::chrono::hours(1));
    handler_returned = true;
  });
  grpc::ClientContext handled_context;
  auto handled = stub->ProcessRunnerItems(&handled_context);
  // Shutdown has to meet a handler that is already running, otherwise the test would not exercise
  // the blocked case.
  ASSERT_EQ(handler_started.get_future().wait_for(kFakeApiTimeout), std::future_status::ready);

  api.Shutdown();
  // True right after Shutdown() returns, so Shutdown waits for running handlers. The handler uses
  // this test's locals by reference, which makes that wait necessary.
  EXPECT_TRUE(handler_returned);
  for (auto* stream : {dropped.get(), handled.get()}) {
    FakeCall::Response response;
    EXPECT_FALSE(stream->Read(&response));
    // Streams that nobody gave a status end with OK.
    EXPECT_TRUE(stream->Finish().ok());
  }
}

TEST_F(FakeApiTest, MetricsAreRecordedAndAnsweredAsScripted) {
  struct Case {
    grpc::Status rpc_status;
    tessaro_grpc::StatusCode code;
  };
  const Case cases[] = {
      {grpc::Status::OK, tessaro_grpc::SUCCESS},  // the default
      {grpc::Status::OK, tessaro_grpc::FAILURE},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "later"), tessaro_grpc::SUCCESS},
  };
  auto stub = NewStub();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The first row leaves the reply untouched and so checks the server's default answer.
    if (i > 0) api_.set_metrics_reply(c.rpc_status, c.code);
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Key pat-m");
    tessaro_grpc::PostRunnerReplicaTaskMetricsRequest request;
    request.mutable_runner_replica_task_metrics()->set_task_id("task-" + std::to_string(i));
    tessaro_grpc::BaseResponse response;
    grpc::Status status = stub->PostRunnerReplicaTaskMetrics(&context, request, &response);
    EXPECT_EQ(status.error_code(), c.rpc_status.error_code());
    // A failed call delivers no response message, so the code in the third row is not compared.
    if (status.ok()) {
      EXPECT_EQ(response.status().code(), c.code);
    }
  }
  // Three records are expected although the last call was answered with UNAVAILABLE: a request is
  // recorded whatever the reply.
  ASSERT_TRUE(api_.WaitForMetrics(3));
  auto recorded = api_.metrics_requests();
  EXPECT_EQ(recorded[2].request.runner_replica_task_metrics().task_id(), "task-2");
  EXPECT_EQ(FindMetadata(recorded[2].metadata, "authorization"), "Key pat-m");
}

}  // namespace
}  // namespace tessaro_protocol::testing

/*
 * Tests GRPCServer by starting it on a local port and calling it through real channels. HoldingApi
 * blocks its handlers until it is released, which lets a test fill the workers and the queue and
 * look at the server while they are full. The tests cover the channel options, the limits on
 * running and waiting calls, the message size limit, and TLS set up from files named in the
 * environment. The required order is to register the service, add a port and start; the port
 * number is known after the start.
 */
#include "tessaro_protocol/service/grpc_server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/tls_certs.h"
#include "tessaro_grpc/service.grpc.pb.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

using tessaro_grpc::MultiAnnotationResponse;
using tessaro_grpc::PostAnnotationsRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr auto kWait = std::chrono::seconds(10);  // reached only by a failing test

// PostAnnotations holds every call until Release(), so that a test can keep
// handler threads busy; it echoes the request's annotations.
class HoldingApi final : public tessaro_grpc::TessaroApi::Service {
 public:
  grpc::Status PostAnnotations(grpc::ServerContext* /*context*/,
                               const PostAnnotationsRequest* request,
                               MultiAnnotationResponse* response) override {
    // The wait below gives up the mutex while it blocks, so further handlers can enter and be
    // counted. The maximum is updated before waiting, while this call is already included in
    // active_.
    std::unique_lock<std::mutex> lock(mu_);
    ++active_;
    max_active_ = std::max(max_active_, active_);
    // Wakes a test blocked in WaitForActive, which shares this condition variable with the held
    // handlers.
    cv_.notify_all();
    // The predicate lets a call through at once when Release() came before it.
    cv_.wait(lock, [&] { return released_; });
    --active_;
    *response->mutable_annotations() = request->annotations();
    return grpc::Status::OK;
  }

  // Waits until `n` calls are held at once.
  bool WaitForActive(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns false if fewer than n calls are held when kWait runs out, so a stuck test fails
    // rather than hangs.
    return cv_.wait_for(lock, kWait, [&] { return active_ >= n; });
  }

  // The most calls that were ever held at once.
  int max_active() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_active_;
  }

  // Works as a latch: released_ is not reset, so later calls pass straight through and a second
  // Release() is harmless. Some tests release before starting the server to get a service that
  // answers immediately.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;         // guarded by mu_
  int max_active_ = 0;     // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// Releases held calls when a test ends early, so that the server (destroyed
// right after) does not wait for them forever.
struct ReleaseOnExit {
  // Held by reference, so the service has to be declared earlier. Declare this object after the
  // server as well, since locals are destroyed in reverse order.
  HoldingApi& api;
  ~ReleaseOnExit() { api.Release(); }
};

// Makes one blocking call and checks its echo, so an OK status also means that the caller got the
// answer to its own request. The padding lengthens the id to make a request of a chosen size.
grpc::Status Post(const std::shared_ptr<grpc::Channel>& channel, const std::string& id = "a",
                  size_t padding = 0) {
  auto stub = tessaro_grpc::TessaroApi::NewStub(channel);
  grpc::ClientContext context;
  // Also bounds a call that HoldingApi holds: without a release it ends with an error after kWait.
  context.set_deadline(std::chrono::system_clock::now() + kWait);
  PostAnnotationsRequest request;
  request.add_annotations()->set_id(id + std::string(padding, 'x'));
  MultiAnnotationResponse response;
  grpc::Status status = stub->PostAnnotations(&context, request, &response);
  if (status.ok() && (response.annotations_size() != 1 ||
                      response.annotations(0).id() != request.annotations(0).id())) {
    // Reporting a wrong echo as a status lets callers check a single value.
    return grpc::Status(grpc::StatusCode::INTERNAL, "unexpected echo");
  }
  return status;
}

std::shared_ptr<grpc::Channel> PlainChannel(int port) {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                             grpc::InsecureChannelCredentials());
}

TEST(GRPCServerTest, ChannelOptionsAndConcurrencyLimitAsConfigured) {
  // The options are compared as a vector, so their order counts; the size limit has to stay first
  // because expected[0] below replaces it.
  const std::vector<ChannelOption> base = {
      {"grpc.max_receive_message_length", 67108864},
      {"grpc.http2.min_ping_interval_without_data_ms", 60000},
      {"grpc.keepalive_permit_without_calls", 1},
  };
  GRPCServer plain(32);
  EXPECT_EQ(plain.options(), base);
  // The limit is the workers plus the places in the queue: 42 with 32 workers means that 10 calls
  // may wait by default.
  EXPECT_EQ(plain.max_concurrent_rpcs(), 42);

  GRPCServer compressed(4, 1024, std::nullopt, GRPC_COMPRESS_GZIP);
  std::vector<ChannelOption> expected = base;
  expected[0].second = 1024;
  expected.emplace_back("grpc.default_compression_algorithm", GRPC_COMPRESS_GZIP);
  EXPECT_EQ(compressed.options(), expected);
  // With no queue size there is no total to report, even though the number of workers is still
  // fixed at 4.
  EXPECT_EQ(compressed.max_concurrent_rpcs(), std::nullopt);

  // At least one worker is needed, and a queue size may be left out but not be negative.
  EXPECT_THROW(GRPCServer(0), ValueError);
  EXPECT_THROW(GRPCServer(1, kDefaultMaxMsgLength, -1), ValueError);
}

// Waits until `server` has `n` calls waiting for a worker.
bool WaitForWaiting(const GRPCServer& server, int n) {
  // Polls, because the server is asked for a plain count here. The steady clock keeps the limit
  // independent of changes to the system time.
  const auto give_up = std::chrono::steady_clock::now() + kWait;
  while (server.waiting_calls() < n) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// max_workers handlers run, max_qsize calls wait, the rest are refused.
TEST(GRPCServerTest, WorkersRunQueuedCallsWaitAndTheRestAreRefused) {
  HoldingApi api;
  GRPCServer server(/*max_workers=*/2, kDefaultMaxMsgLength, /*max_qsize=*/1);
  // Declared after the server, so its destructor runs first and lets held handlers go before the
  // server is torn down.
  ReleaseOnExit release{api};
  server.RegisterService(&api);
  BoundPort port = server.add_port_to_server("127.0.0.1:0");
  server.Start();
  auto channel = PlainChannel(port.port());

  // Sized before the threads start, so each one writes its own element and the vector does not
  // move. The threads are joined before the results are read.
  std::vector<grpc::Status> accepted(3);
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] { accepted[i] = Post(channel, "call-" + std::to_string(i)); });
  }
  // Both waits are needed before the next step. Capacity is 2 running plus 1 waiting, and a fourth
  // call is certain to be refused just when those three places are taken.
  ASSERT_TRUE(api.WaitForActive(2));
  ASSERT_TRUE(WaitForWaiting(server, 1));
  EXPECT_EQ(server.running_calls(), 2);

  // Made on the test's own thread: a refusal comes back at once, while the other three calls are
  // still held.
  grpc::Status refused = Post(channel, "one-too-many");
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

  api.Release();
  for (auto& caller : callers) caller.join();
  for (const auto& status : accepted) EXPECT_TRUE(status.ok()) << status.error_message();
  // Three calls were served, yet no more than two at a time: the queued one had to wait for a
  // worker.
  EXPECT_EQ(api.max_active(), 2);
  // Capacity comes back as calls finish.
  EXPECT_TRUE(Post(channel).ok());
}

TEST(GRPCServerTest, WithoutMaxQsizeAnyNumberWaitsButOnlyTheWorkersRun) {
  HoldingApi api;
  GRPCServer server(/*max_workers=*/1, kDefaultMaxMsgLength, /*max_qsize=*/std::nullopt);
  ReleaseOnExit release{api};
  server.RegisterService(&api);
  BoundPort port = server.add_port_to_server("127.0.0.1:0");
  server.Start();
  auto channel = PlainChannel(port.port());

  constexpr int kCalls = 6;
  std::vector<grpc::Status> statuses(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] { statuses[i] = Post(channel); });
  }
  ASSERT_TRUE(api.WaitForActive(1));
  // With one call held by the single worker, the other 5 of the 6 have to be waiting, none
  // refused.
  EXPECT_TRUE(WaitForWaiting(server, kCalls - 1));
  api.Release();
  for (auto& caller : callers) caller.join();
  for (const auto& status : statuses) EXPECT_TRUE(status.ok()) << status.error_message();
  // Read after the joins, so it covers the whole run and shows that the queued calls ran one after
  // another.
  EXPECT_EQ(api.max_active(), 1);
}

TEST(GRPCServerTest, InsecurePortReportsTheChosenPortAndEnforcesTheMessageLimit) {
  tessaro_protocol::testing::LogCapture logs;
  HoldingApi api;
  // Released in advance, because this test needs answers rather than held calls.
  api.Release();
  GRPCServer server(2, /*max_msg_length=*/4096, kDefaultMaxQsize, GRPC_COMPRESS_GZIP);
  server.RegisterService(&api);
  BoundPort port = server.add_port_to_server("127.0.0.1:0");
  EXPECT_TRUE(
      logs.Contains(tessaro_protocol::logging::Level::kInfo, "Adding insecure port 127.0.0.1:0"));
  // The BoundPort is a handle that is filled in later: it reads 0 until Start() and the real port
  // afterwards, so a channel can be made only after starting.
  EXPECT_EQ(port.port(), 0);  // gRPC binds on start
  server.Start();
  ASSERT_GT(port.port(), 0);
  // Lists the address as it was requested, not the port that was chosen.
  EXPECT_THAT(server.port_addresses(), ElementsAre("127.0.0.1:0"));

  auto channel = PlainChannel(port.port());
  EXPECT_TRUE(Post(channel, "small", 100).ok());
  // The id alone is 5 + 8192 = 8197 bytes, over the limit of 4096, while the small one has 105. A
  // full queue gives the same code, but no other call is pending here.
  EXPECT_EQ(Post(channel, "large", 8192).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST(GRPCServerTest, TlsPortServesWithTheKeyAndCertificateFromTheEnvironment) {
  tessaro_protocol::testing::TlsFiles tls = tessaro_protocol::testing::MakeSelfSignedCert();
  tessaro_protocol::testing::ScopedEnv env;
  // The variables have to be set before the port is added, since that is when the files are read.
  env.Set("TLS_CERT_PATH", tls.cert_path).Set("TLS_KEY_PATH", tls.key_path);
  tessaro_protocol::testing::LogCapture logs;
  HoldingApi api;
  api.Release();
  GRPCServer server(2);
  server.RegisterService(&api);
  BoundPort port = server.add_port_to_server("127.0.0.1:0", /*enable_tls=*/true);
  EXPECT_TRUE(
      logs.Contains(tessaro_protocol::logging::Level::kInfo, "Adding secure port 127.0.0.1:0"));
  server.Start();
  ASSERT_GT(port.port(), 0);

  grpc::SslCredentialsOptions ssl;
  // The test certificate serves as the root. gRPC also checks the certificate against the host in
  // the target, which is why the channel uses localhost and not the numeric address.
  ssl.pem_root_certs = tls.ca_pem;
  auto secure =
      grpc::CreateChannel("localhost:" + std::to_string(port.port()), grpc::SslCredentials(ssl));
  grpc::Status status = Post(secure);
  EXPECT_TRUE(status.ok()) << status.error_message();
  // The port speaks nothing but TLS.
  EXPECT_EQ(Post(PlainChannel(port.port())).error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST(GRPCServerTest, MissingOrUnreadableTlsFilesFailNamingTheFileBeforeAnyPortIsAdded) {
  tessaro_protocol::testing::TlsFiles tls = tessaro_protocol::testing::MakeSelfSignedCert();
  const std::string missing = tls.dir + "/missing.pem";
  struct Case {
    std::optional<std::string> key_path, cert_path;
    std::string message;
  };
  // An unset variable is reported as an empty path. In the rows about the key the certificate is
  // valid, and the other way round, so the message can name just the file at fault. A directory
  // exists but cannot be read as a file, hence its different reason.
  const Case cases[] = {
      {std::nullopt, tls.cert_path, "Cannot read TLS_KEY_PATH file '': No such file"},
      {missing, tls.cert_path, "Cannot read TLS_KEY_PATH file '" + missing + "': No such file"},
      {tls.dir, tls.cert_path, "Cannot read TLS_KEY_PATH file '" + tls.dir + "': Is a directory"},
      {tls.key_path, std::nullopt, "Cannot read TLS_CERT_PATH file '': No such file"},
      {tls.key_path, missing, "Cannot read TLS_CERT_PATH file '" + missing + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    tessaro_protocol::testing::ScopedEnv env;
    // Both variables are handled in each row, so neither a previous row nor the machine's own
    // settings can supply a path.
    c.key_path ? env.Set("TLS_KEY_PATH", *c.key_path) : env.Unset("TLS_KEY_PATH");
    c.cert_path ? env.Set("TLS_CERT_PATH", *c.cert_path) : env.Unset("TLS_CERT_PATH");
    tessaro_protocol::testing::LogCapture logs;
    GRPCServer server(1);
    try {
      server.add_port_to_server("127.0.0.1:0", /*enable_tls=*/true);
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    // The exception has to leave the server without a listed port, and the log line announcing one
    // must not have been written.
    EXPECT_THAT(server.port_addresses(), IsEmpty());
    EXPECT_FALSE(logs.Contains("Adding secure port"));
  }
}

TEST(GRPCServerTest, StartFailsWhenGrpcCannotUseTheCredentials) {
  tessaro_protocol::testing::TlsFiles tls = tessaro_protocol::testing::MakeSelfSignedCert();
  const std::string garbage = tls.dir + "/garbage.pem";
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // server reads it.
  std::ofstream(garbage) << "not a key\n";
  tessaro_protocol::testing::ScopedEnv env;
  env.Set("TLS_CERT_PATH", tls.cert_path).Set("TLS_KEY_PATH", garbage);
  HoldingApi api;
  GRPCServer server(1);
  server.RegisterService(&api);
  // Succeeds because the file is readable; that its content is no key comes out when gRPC tries to
  // use it in Start().
  BoundPort port = server.add_port_to_server("127.0.0.1:0", /*enable_tls=*/true);
  try {
    server.Start();
    ADD_FAILURE() << "started with an invalid key";
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("could not start on 127.0.0.1:0"));
  }
  // After a failed start the handle still reads 0 and no gRPC server object is kept.
  EXPECT_EQ(port.port(), 0);
  EXPECT_EQ(server.server(), nullptr);
}

}  // namespace
}  // namespace tessaro_protocol

// What the local API tests share: a server started in-process on a free
// port, a LocalApi client, real runners connected to the server, and a
// scripted raw runner call for the cases a well-behaved runner never makes.
#ifndef TESSARO_TESTS_LOCAL_API_HARNESS_H_
#define TESSARO_TESTS_LOCAL_API_HARNESS_H_

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "local_api/server.h"
#include "runner/abort.h"
#include "runner/runner_state.h"
#include "runner/settings.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "tessaro_grpc/service.grpc.pb.h"
#include "tessaro_local/local_api.grpc.pb.h"
#include "tessaro_protocol/runner/base_runner.h"

namespace tessaro_local::testing {

using tessaro_protocol::BaseRunner;
using tessaro_protocol::Generator;
using tessaro_protocol::RunnerItem;
using tessaro_protocol::RunnerItemOutput;
using tessaro_protocol::testing::ScopedTempDir;

inline constexpr auto kWait = std::chrono::seconds(20);

// Ids of the items whose abort callback ran, shared with the abort pool,
// and the inputs a test let through (see TestModel).
struct Aborts {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> ids;
  std::set<std::string> released;
  std::set<std::string> held;  // "hold..." inputs the model waits on
  bool WaitFor(const std::string& id);
  void Release(const std::string& input);
  bool WaitForRelease(const std::string& input);
  void NoteHeld(const std::string& input);
  bool WaitForHeld(const std::string& input);
};

// A model with an answer per method type. predict echoes its inputs in one
// output; generate yields one output per input; stream echoes each chunk.
// An input "block" makes generate wait (after its first output) until the
// item is aborted; as predict's first input, it makes predict wait for the
// abort without any output, then fail. A first input starting with
// "hold" makes predict wait until the test releases that input.
class TestModel : public BaseRunner {
 public:
  TestModel(tessaro_protocol::RunnerOptions options,
            tessaro_protocol::internal::RunnerTestHooks hooks, std::shared_ptr<Aborts> aborts)
      : BaseRunner(
            tessaro_protocol::internal::WithRunnerTestHooks(std::move(options), std::move(hooks))),
        aborts_(std::move(aborts)) {}

  RunnerItemOutput get_runner_item_output_for_status(const tessaro_grpc::Status& status) override;
  RunnerItemOutput runner_item_predict(const RunnerItem& request) override;
  Generator<RunnerItemOutput> runner_item_generate(const RunnerItem& request) override;
  Generator<RunnerItemOutput> runner_item_stream(Generator<RunnerItem> requests) override;

 private:
  std::shared_ptr<Aborts> aborts_;
};

// Text input `raw`.
tessaro_grpc::Input TextInput(const std::string& raw);
// What a runner posts for item `item_id`: one output of text `raw`.
tessaro_grpc::PostRunnerItemOutputsRequest TextOutputPost(const std::string& item_id,
                                                          const std::string& raw);
// The texts of an output's outputs' data, joined by ",".
std::string OutputText(const tessaro_grpc::RunnerItemOutput& output);

// A local API client with deadlines on every call.
class Client {
 public:
  explicit Client(const std::string& address);

  grpc::Status Submit(const SubmitItemRequest& request, ItemInfo* item);
  ItemInfo Submit(tessaro_grpc::RunnerMethodType type, std::vector<std::string> inputs);
  grpc::Status SendChunk(const std::string& id, std::vector<std::string> inputs, bool end);
  grpc::Status Get(const std::string& id, ItemInfo* item);
  grpc::Status Cancel(const std::string& id, ItemInfo* item);
  // Follows the item to its end. The status of the stream goes to `status`.
  std::vector<ItemEvent> FollowToEnd(const std::string& id, int from_output = 0,
                                     grpc::Status* status = nullptr);
  // Follows the item until it reaches `state`; false when the stream ends
  // or the wait times out first.
  bool WaitForState(const std::string& id, ItemState state);
  // Waits until `runner_id` shows `work_calls` open work calls or more (and
  // an open control connection, when `control`).
  bool WaitForRunner(const std::string& runner_id, int work_calls, bool control);
  // Waits until no runner has a call open, so that no item goes to a
  // runner that is stopping.
  bool WaitForNoRunnerCalls();
  LocalApi::Stub& stub() { return *stub_; }

 private:
  bool WaitForRunners(const std::function<bool(const ListRunnersResponse&)>& ready);

  std::unique_ptr<LocalApi::Stub> stub_;
};

// The outputs among `events`, in order.
std::vector<tessaro_grpc::RunnerItemOutput> Outputs(const std::vector<ItemEvent>& events);

// What a SubmitItem call with `wait` answered.
struct Answer {
  grpc::Status status;
  SubmitItemResponse response;
};

// Submits an item of text `inputs` with `wait` over a channel of its own,
// and returns the answer, which comes once the item is over (or after
// kWait). May be called from any thread.
Answer SubmitAndWait(const std::string& address, const std::string& item_id,
                     tessaro_grpc::RunnerMethodType type, const std::vector<std::string>& inputs);

// A runner call scripted by the test, as a misbehaving runner would make
// it: the stream start, then whatever the test writes.
class RawRunnerCall {
 public:
  // `request_id` is sent as a runner worker sends it ("...-p" for the
  // primary worker).
  RawRunnerCall(const std::string& address, const std::string& runner_id,
                const std::string& request_id = "runner-raw");
  // The next response; nullopt when the call ended.
  std::optional<tessaro_grpc::MultiRunnerItemResponse> Next();
  // Waits for the item the server hands out.
  std::optional<tessaro_grpc::RunnerItem> TakeItem();
  bool Post(const tessaro_grpc::PostRunnerItemOutputsRequest& request);
  // Half-closes and returns how the server ended the call.
  grpc::Status Finish();
  void Cancel() { context_.TryCancel(); }

 private:
  std::unique_ptr<tessaro_grpc::TessaroApi::Stub> stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<tessaro_grpc::PostRunnerItemOutputsRequest,
                                           tessaro_grpc::MultiRunnerItemResponse>>
      stream_;
};

// The server, a client and up to one real runner (two polls, control
// connection on, paused time), stopped in the right order.
class LocalApiTest : public ::testing::Test {
 protected:
  LocalApiTest();
  ~LocalApiTest() override;

  void StartServer(ServerOptions options = {});
  void StartServer(const std::string& data_dir);
  void StopServer();
  void StartRunner();
  void StartRunner(const std::string& pat);
  void StopRunner();

  std::unique_ptr<LocalApiServer> server_;
  std::unique_ptr<Client> client_;
  std::shared_ptr<Aborts> aborts_ = std::make_shared<Aborts>();

 private:
  bool saved_control_channel_;
  std::shared_ptr<tessaro_protocol::testing::FakeClock> clock_ =
      std::make_shared<tessaro_protocol::testing::FakeClock>(1.8e9, /*auto_advance=*/true);
  std::unique_ptr<TestModel> runner_;
  std::thread runner_thread_;
};

}  // namespace tessaro_local::testing

#endif  // TESSARO_TESTS_LOCAL_API_HARNESS_H_

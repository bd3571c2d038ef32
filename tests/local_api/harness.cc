/*
 * Runs a LocalApiServer and a runner thread inside the test process and drives them through
 * blocking gRPC calls that carry a deadline of kWait. Items go from Client through the server to
 * TestModel or to a RawRunnerCall, and their outputs come back as ItemEvents. The model, the abort
 * callback and the test meet in one shared Aborts, where each adds strings under the mutex and
 * waits on the same condition variable. A server must be up before a runner starts, since the
 * runner takes its address; teardown stops the runner, then the server, then drains the abort
 * pool.
 */
#include "harness.h"

#include <stdexcept>

#include "tessaro_protocol/runner/cancellation.h"

namespace tessaro_local::testing {
namespace {

std::chrono::system_clock::time_point Deadline() {
  return std::chrono::system_clock::now() + kWait;
}

}  // namespace

// Nothing in the harness removes an id, and the predicate is checked under the lock before
// sleeping, so an abort that came before this call is seen at once. False means that kWait passed
// without it.
bool Aborts::WaitFor(const std::string& id) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, kWait, [&] { return ids.count(id) > 0; });
}

// A release is remembered: an input released before the model reaches it passes without waiting.
// All waiters are woken because one condition variable serves three sets, and a single wake-up
// could go to a thread waiting on another set.
void Aborts::Release(const std::string& input) {
  std::lock_guard lock(mu);
  released.insert(input);
  cv.notify_all();
}

void Aborts::NoteHeld(const std::string& input) {
  std::lock_guard lock(mu);
  held.insert(input);
  cv.notify_all();
}

bool Aborts::WaitForRelease(const std::string& input) {
  // Must come before the lock below: NoteHeld takes the same mutex, which is not recursive. Noting
  // the input first also lets a test in WaitForHeld know that the model has got here.
  NoteHeld(input);
  std::unique_lock lock(mu);
  return cv.wait_for(lock, kWait, [&] { return released.count(input) > 0; });
}

bool Aborts::WaitForHeld(const std::string& input) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, kWait, [&] { return held.count(input) > 0; });
}

tessaro_grpc::Input TextInput(const std::string& raw) {
  tessaro_grpc::Input input;
  input.mutable_data()->mutable_text()->set_raw(raw);
  return input;
}

tessaro_grpc::PostRunnerItemOutputsRequest TextOutputPost(const std::string& item_id,
                                                          const std::string& raw) {
  tessaro_grpc::PostRunnerItemOutputsRequest post;
  post.set_runner_item_id(item_id);
  post.mutable_status()->set_code(tessaro_grpc::SUCCESS);
  post.add_runner_item_outputs()
      ->mutable_multi_output_response()
      ->add_outputs()
      ->mutable_data()
      ->mutable_text()
      ->set_raw(raw);
  return post;
}

std::string OutputText(const tessaro_grpc::RunnerItemOutput& output) {
  std::string text;
  // The outputs "a" and "b" give "a,b". The comma depends on the text gathered so far, so an empty
  // leading output adds none.
  for (const auto& out : output.multi_output_response().outputs()) {
    if (!text.empty()) text += ",";
    text += out.data().text().raw();
  }
  return text;
}

// ---------------------------------------------------------------------------
// TestModel

RunnerItemOutput TestModel::get_runner_item_output_for_status(const tessaro_grpc::Status& status) {
  RunnerItemOutput out;
  *out.mutable_multi_output_response()->mutable_status() = status;
  return out;
}

RunnerItemOutput TestModel::runner_item_predict(const RunnerItem& request) {
  const auto& inputs = request.post_model_outputs_request().inputs();
  // The inputs may be empty, as runner_item_stream sends every chunk through here; such a request
  // skips both waits and succeeds without outputs.
  if (!inputs.empty() && inputs[0].data().text().raw() == "block") {
    // Held until the item is aborted, then failing as an aborted model may.
    aborts_->NoteHeld("block");
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. After a
    // timeout the failure is recorded and the throw still follows.
    EXPECT_TRUE(aborts_->WaitFor(request.id()));
    throw std::runtime_error("aborted");
  }
  // The whole text is the key, not just the prefix: "hold-1" waits for Release("hold-1") and no
  // other.
  if (!inputs.empty() && inputs[0].data().text().raw().starts_with("hold")) {
    EXPECT_TRUE(aborts_->WaitForRelease(inputs[0].data().text().raw()));
  }
  RunnerItemOutput out;
  auto* response = out.mutable_multi_output_response();
  response->mutable_status()->set_code(tessaro_grpc::SUCCESS);
  for (const auto& input : request.post_model_outputs_request().inputs()) {
    *response->add_outputs()->mutable_data() = input.data();
  }
  return out;
}

// The coroutine keeps only a reference to the request, so the caller must keep the request alive
// until the generator is finished.
Generator<RunnerItemOutput> TestModel::runner_item_generate(const RunnerItem& request) {
  for (const auto& input : request.post_model_outputs_request().inputs()) {
    RunnerItemOutput out;
    *out.mutable_multi_output_response()->add_outputs()->mutable_data() = input.data();
    // Yielded before the "block" check, so that input is echoed too: {"first", "block"} gives two
    // outputs and then waits. Inputs after "block" are never reached.
    co_yield std::move(out);
    if (input.data().text().raw() == "block") {
      // Held until the item is aborted, as a model whose work is cut short.
      EXPECT_TRUE(aborts_->WaitFor(request.id()));
      co_return;
    }
  }
}

// The generator is taken by value so that the coroutine owns it while suspended. Each chunk is
// answered by predict, so "block" and "hold" inputs act per chunk.
Generator<RunnerItemOutput> TestModel::runner_item_stream(Generator<RunnerItem> requests) {
  while (auto chunk = requests.next()) co_yield runner_item_predict(*chunk);
}

// ---------------------------------------------------------------------------
// Client

Client::Client(const std::string& address)
    : stub_(LocalApi::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()))) {}

// The item is overwritten whatever the status, so after a refused call it holds an empty ItemInfo
// and not the one from an earlier call.
grpc::Status Client::Submit(const SubmitItemRequest& request, ItemInfo* item) {
  grpc::ClientContext context;
  context.set_deadline(Deadline());
  SubmitItemResponse response;
  grpc::Status status = stub_->SubmitItem(&context, request, &response);
  *item = response.item();
  return status;
}

// A failed call is recorded but does not stop the test; the caller then goes on with an item
// without an id.
ItemInfo Client::Submit(tessaro_grpc::RunnerMethodType type, std::vector<std::string> inputs) {
  SubmitItemRequest request;
  request.set_method_type(type);
  for (const auto& raw : inputs) *request.add_inputs() = TextInput(raw);
  ItemInfo item;
  grpc::Status status = Submit(request, &item);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return item;
}

grpc::Status Client::SendChunk(const std::string& id, std::vector<std::string> inputs, bool end) {
  grpc::ClientContext context;
  context.set_deadline(Deadline());
  SendChunkRequest request;
  request.set_item_id(id);
  for (const auto& raw : inputs) *request.add_inputs() = TextInput(raw);
  request.set_end(end);
  SendChunkResponse response;
  return stub_->SendChunk(&context, request, &response);
}

grpc::Status Client::Get(const std::string& id, ItemInfo* item) {
  grpc::ClientContext context;
  context.set_deadline(Deadline());
  GetItemRequest request;
  request.set_item_id(id);
  GetItemResponse response;
  grpc::Status status = stub_->GetItem(&context, request, &response);
  *item = response.item();
  return status;
}

grpc::Status Client::Cancel(const std::string& id, ItemInfo* item) {
  grpc::ClientContext context;
  context.set_deadline(Deadline());
  CancelItemRequest request;
  request.set_item_id(id);
  CancelItemResponse response;
  grpc::Status status = stub_->CancelItem(&context, request, &response);
  *item = response.item();
  return status;
}

std::vector<ItemEvent> Client::FollowToEnd(const std::string& id, int from_output,
                                           grpc::Status* status) {
  grpc::ClientContext context;
  context.set_deadline(Deadline());
  FollowItemRequest request;
  request.set_item_id(id);
  request.set_from_output(from_output);
  auto reader = stub_->FollowItem(&context, request);
  std::vector<ItemEvent> events;
  ItemEvent event;
  while (reader->Read(&event)) events.push_back(event);
  grpc::Status end = reader->Finish();
  // Passing `status` tells that the caller checks the outcome itself; without it, a stream that
  // ends in an error fails the test.
  EXPECT_TRUE(end.ok() || status) << end.error_message();
  if (status) *status = end;
  return events;
}

bool Client::WaitForState(const std::string& id, ItemState state) {
  grpc::ClientContext context;
  context.set_deadline(Deadline());
  FollowItemRequest request;
  request.set_item_id(id);
  auto reader = stub_->FollowItem(&context, request);
  ItemEvent event;
  while (reader->Read(&event)) {
    if (event.has_state() && event.state().state() == state) {
      // The item may be far from over, and Finish would block until the server ended the stream.
      // Cancelling first lets it return promptly.
      context.TryCancel();
      reader->Finish();
      return true;
    }
  }
  reader->Finish();
  return false;
}

bool Client::WaitForRunners(const std::function<bool(const ListRunnersResponse&)>& ready) {
  // The server has no stream of runner changes: ask until the deadline.
  const auto deadline = Deadline();
  while (std::chrono::system_clock::now() < deadline) {
    // A ClientContext serves one call only, so each attempt makes its own, while the deadline is
    // shared and the attempts together stay within kWait.
    grpc::ClientContext context;
    context.set_deadline(deadline);
    ListRunnersResponse response;
    // A failed call counts as not ready yet and is tried again.
    if (stub_->ListRunners(&context, {}, &response).ok() && ready(response)) return true;
    std::this_thread::yield();
  }
  return false;
}

// All conditions must hold for the same entry. With `control` false the control connection is not
// looked at, so an open one does not matter.
bool Client::WaitForRunner(const std::string& runner_id, int work_calls, bool control) {
  return WaitForRunners([&](const ListRunnersResponse& response) {
    for (const auto& runner : response.runners()) {
      if (runner.runner_id() == runner_id && runner.open_work_calls() >= work_calls &&
          (!control || runner.control_connected())) {
        return true;
      }
    }
    return false;
  });
}

// An empty list of runners also passes, as does a runner that is still listed with no call open.
bool Client::WaitForNoRunnerCalls() {
  return WaitForRunners([](const ListRunnersResponse& response) {
    for (const auto& runner : response.runners()) {
      if (runner.control_connected() || runner.open_work_calls() > 0) return false;
    }
    return true;
  });
}

std::vector<tessaro_grpc::RunnerItemOutput> Outputs(const std::vector<ItemEvent>& events) {
  std::vector<tessaro_grpc::RunnerItemOutput> outputs;
  for (const auto& event : events) {
    if (event.has_output()) outputs.push_back(event.output());
  }
  return outputs;
}

// ---------------------------------------------------------------------------
// RawRunnerCall

RawRunnerCall::RawRunnerCall(const std::string& address, const std::string& runner_id,
                             const std::string& request_id)
    : stub_(tessaro_grpc::TessaroApi::NewStub(
          grpc::CreateChannel(address, grpc::InsecureChannelCredentials()))) {
  // One context spans the whole stream, so every later read and write shares the kWait counted
  // from construction. Deadline and metadata have to be set before the call is opened.
  context_.set_deadline(Deadline());
  context_.AddMetadata("x-request-id", request_id);
  stream_ = stub_->ProcessRunnerItems(&context_);
  tessaro_grpc::PostRunnerItemOutputsRequest start;
  start.set_runner_id(runner_id);
  // A runner's control connection ("control-<id>") shares its replica id.
  const std::string plain_id =
      runner_id.rfind("control-", 0) == 0 ? runner_id.substr(8) : runner_id;
  // "control-runner-1" loses its 8-character prefix and gives "runner-1-replica", the same as for
  // "runner-1"; the runner id sent above keeps the prefix.
  start.set_runner_replica_id(plain_id + "-replica");
  start.mutable_status()->set_code(tessaro_grpc::RUNNER_STREAM_START);
  stream_->Write(start);
}

std::optional<tessaro_grpc::MultiRunnerItemResponse> RawRunnerCall::Next() {
  tessaro_grpc::MultiRunnerItemResponse response;
  if (!stream_->Read(&response)) return std::nullopt;
  return response;
}

// Reads a single response and does not look further: one without items, such as a request to call
// again, gives nullopt just as an ended call does.
std::optional<tessaro_grpc::RunnerItem> RawRunnerCall::TakeItem() {
  auto response = Next();
  if (!response || response->runner_items_size() != 1) return std::nullopt;
  return response->runner_items(0);
}

// True means only that the message went onto the stream. Whether the server accepted it shows in
// the status from Finish.
bool RawRunnerCall::Post(const tessaro_grpc::PostRunnerItemOutputsRequest& request) {
  return stream_->Write(request);
}

// Responses still on their way are read and dropped, because the final status comes after them.
// This blocks until the server ends the call or the deadline passes.
grpc::Status RawRunnerCall::Finish() {
  stream_->WritesDone();
  tessaro_grpc::MultiRunnerItemResponse ignored;
  while (stream_->Read(&ignored)) {
  }
  return stream_->Finish();
}

// ---------------------------------------------------------------------------
// LocalApiTest

LocalApiTest::LocalApiTest() {
  auto& settings = tessaro_protocol::MutableRunnerSettingsForTesting();
  saved_control_channel_ = settings.control_channel_enable;
  settings.control_channel_enable = true;
  tessaro_protocol::internal::ResetAbortStateForTesting();
  // The callback holds its own share of the Aborts instead of `this`, so one that runs late still
  // has a live object to write to.
  tessaro_protocol::register_item_abort_callback([aborts = aborts_](const std::string& id) {
    std::lock_guard lock(aborts->mu);
    aborts->ids.insert(id);
    aborts->cv.notify_all();
  });
}

LocalApiTest::~LocalApiTest() {
  StopRunner();
  StopServer();
  tessaro_protocol::MutableRunnerSettingsForTesting().control_channel_enable =
      saved_control_channel_;
  // No abort may run into the next test.
  std::shared_ptr<tessaro_protocol::ThreadPool> pool = tessaro_protocol::internal::AbortExecutor();
  // The local shared_ptr keeps the pool alive past this call so that it can be waited for. The
  // reset comes last, once no callback is running any more.
  tessaro_protocol::shutdown_abort_executor();
  pool->Shutdown(/*wait=*/true);
  tessaro_protocol::internal::ResetAbortStateForTesting();
}

void LocalApiTest::StartServer(const std::string& data_dir) {
  ServerOptions options;
  options.data_dir = data_dir;
  StartServer(options);
}

void LocalApiTest::StartServer(ServerOptions options) {
  server_ = std::make_unique<LocalApiServer>();
  server_->Start(options);
  // The address is read only after Start, and a new client is made for each server, so pointers to
  // an earlier client do not survive a restart.
  client_ = std::make_unique<Client>(server_->address());
}

void LocalApiTest::StopServer() {
  client_.reset();
  server_.reset();
}

void LocalApiTest::StartRunner() { StartRunner("local-pat"); }

// Needs a started server, and no runner still running: assigning to a std::thread that has not
// been joined ends the process.
void LocalApiTest::StartRunner(const std::string& pat) {
  tessaro_protocol::RunnerOptions options;
  options.runner_id = "runner-1";
  options.nodepool_id = "pool-1";
  options.compute_cluster_id = "cluster-1";
  options.user_id = "user-1";
  options.pat = pat;
  options.base_url = server_->address();
  options.num_parallel_polls = 2;
  runner_ = std::make_unique<TestModel>(
      options, tessaro_protocol::internal::RunnerTestHooks{.clock = clock_}, aborts_);
  runner_thread_ = std::thread([this] { runner_->start(); });
}

void LocalApiTest::StopRunner() {
  if (!runner_) return;
  // stop() lets start() return, and the join waits for that. Only then may the runner be
  // destroyed, since its thread works on it through runner_.
  runner_->stop();
  runner_thread_.join();
  runner_.reset();
}

Answer SubmitAndWait(const std::string& address, const std::string& item_id,
                     tessaro_grpc::RunnerMethodType type, const std::vector<std::string>& inputs) {
  auto stub = LocalApi::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  SubmitItemRequest request;
  request.set_item_id(item_id);
  request.set_method_type(type);
  request.set_wait(true);
  for (const auto& raw : inputs) *request.add_inputs() = TextInput(raw);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kWait);
  Answer answer;
  answer.status = stub->SubmitItem(&context, request, &answer.response);
  return answer;
}

}  // namespace tessaro_local::testing

/*
 * Keeps one call to the API open on its own thread and turns the cancellation notices read from it
 * into TriggerAbort() calls. Start() spawns the thread, and Run() calls Listen() again and again
 * until the shared stop flag is set. While a call is open, Listen() publishes it in call_ under
 * mu_, which lets Stop() cancel it from another thread. The flag must be set before Stop(), since
 * Stop() only wakes the loop and does not end it.
 */
#include "runner/control_connection.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include "common/uuid.h"
#include "runner/abort.h"
#include "runner/constants.h"
#include "runner/runner_metrics.h"
#include "runner/work_call.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/logging.h"

namespace tessaro_protocol::internal {

ControlConnection::ControlConnection(Connection& connection,
                                     const tessaro_protocol::AuthHelper& auth,
                                     const RequestBuilder& requests,
                                     std::shared_ptr<TaskRegistry> tasks,
                                     std::shared_ptr<Clock> clock,
                                     const std::atomic<bool>& stopping)
    : connection_(connection),
      auth_(auth),
      requests_(requests),
      tasks_(std::move(tasks)),
      clock_(std::move(clock)),
      stopping_(stopping),
      logger_(tessaro_protocol::logging::GetLogger()) {}

// The stop flag must already be set here: this does not set it, and the join would otherwise wait
// for a loop that keeps reconnecting.
ControlConnection::~ControlConnection() {
  Stop();
  std::thread thread;
  {
    MutexLock lock(&mu_);
    // Moved out so that the join runs without mu_, which the thread itself needs in Pause() and
    // Listen() before it can finish.
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

void ControlConnection::Start() {
  MutexLock lock(&mu_);
  // A thread that has finished but was not joined is still joinable, so Start() does not restart a
  // stopped connection.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    SetCurrentThreadName("control-connection");
    Run();
  });
}

void ControlConnection::Stop() {
  MutexLock lock(&mu_);
  // Holding mu_ keeps the call alive during cancel(), because Listen() must take mu_ to clear
  // call_ before it destroys the call.
  if (call_) call_->cancel();
  cv_.notify_all();
}

void ControlConnection::Pause(double seconds) {
  MutexLock lock(&mu_);
  clock_->WaitFor(lock.native(), cv_, Seconds(seconds), [this] { return stopping_.load(); });
}

void ControlConnection::Run() {
  logger_.info("Starting control connection with runner_id: " +
               requests_.ControlStart().runner_id());
  bool listened_before = false;
  while (!stopping_) {
    std::shared_ptr<tessaro_protocol::ApiStub> stub = connection_.stub();
    if (!stub) {
      Pause(1.0);
      continue;
    }
    auto& metrics = RunnerMetrics::Get();
    // The first attempt is not a reconnect; waiting for a stub does not count either.
    if (listened_before)
      CountMetric(metrics.reconnects[static_cast<int>(ConnectionKind::kControl)]);
    listened_before = true;
    try {
      Listen(stub);
      logger_.info("Control connection stream ended, reconnecting...");
    } catch (const GrpcError& e) {
      // Once stopping, an error is the expected result of the cancel, so it is neither counted nor
      // logged.
      if (!stopping_) {
        CountRpcError(ConnectionKind::kControl, e.code());
        logger_.warning(
            fmt::format("Control connection gRPC error: {}, reconnecting in 5s...", e.what()));
        Pause(5.0);
      }
    } catch (abi::__forced_unwind&) {
      throw;  // a cancelled thread must unwind
    } catch (...) {
      logger_.error(fmt::format("Control connection error: {}, reconnecting in 5s...",
                                ExceptionText(std::current_exception())));
      Pause(5.0);
    }
    // Also follows the pause after a failure: about 5 + 1 = 6 seconds then, 1 second after a
    // normal end.
    Pause(1.0);
  }
  logger_.info("Control connection stopped");
}

void ControlConnection::Listen(const std::shared_ptr<tessaro_protocol::ApiStub>& stub) {
  auto send_queue = std::make_shared<SendQueue>();
  send_queue->Put(requests_.ControlStart());

  const std::string req_id = "runner-control-" + NewUuidHex();
  tessaro_protocol::Metadata metadata = {{kRunnerRequestIdMetadataKey, req_id}};
  if (!auth_.metadata().empty()) metadata.push_back(auth_.metadata()[0]);
  WorkCall call(*stub, metadata, std::nullopt, send_queue, clock_);
  // The request side ends however the call does.
  struct EndRequests {
    SendQueue& queue;
    ~EndRequests() { queue.Put(kEndOfQueue); }
  } end_requests{*send_queue};
  // Declared after the call, so it is destroyed first and call_ never points to a dead call.
  struct Registration {
    ControlConnection& owner;
    ~Registration() TESSARO_EXCLUDES(owner.mu_) {
      MutexLock lock(&owner.mu_);
      owner.call_ = nullptr;
    }
  } registration{*this};
  {
    MutexLock lock(&mu_);
    call_ = &call;
    // Stop() may have run before call_ was set and found nothing to cancel.
    if (stopping_) call.cancel();
  }
  logger_.info("Control connection established, listening for cancellations...");
  ScopedGaugeAdd connected(
      RunnerMetrics::Get().stream_connected[static_cast<int>(ConnectionKind::kControl)], 1);
  while (true) {
    WorkCall::ReadResult read = call.Next();
    if (read.kind == WorkCall::ReadResult::Kind::kEnd) return;
    const auto& response = read.response;
    // Any other response, such as one with no items or two, is skipped and reading goes on.
    if (response.runner_items_size() == 1 &&
        response.runner_items(0).processing_info().status().code() ==
            tessaro_grpc::RUNNER_ITEM_CANCELLED) {
      const std::string& item_id = response.runner_items(0).id();
      logger_.info("Cancellation received on control connection for item_id: " + item_id);
      TriggerAbort(tasks_, item_id);
    }
  }
}

}  // namespace tessaro_protocol::internal

// The control connection: a dedicated ProcessRunnerItems stream, opened
// under the runner id "control-<runner id>", on which the API sends
// cancellation notices for items this runner is working on. Every notice is
// handed to _trigger_abort; the stream is re-established whenever it ends or
// fails, until the runner stops.
#include <fmt/format.h>

#include "common/uuid.h"
#include "runner/work_call.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/logging.h"
#include "tessaro_protocol/runner/base_runner.h"
#include "tessaro_protocol/runner/cancellation.h"
#include "tessaro_protocol/runner/constants.h"

namespace tessaro_protocol {

void BaseRunner::StartControlConnection() {
  std::lock_guard lock(control_mu_);
  if (control_thread_.joinable()) return;
  control_thread_ = std::thread([this] {
    SetCurrentThreadName("control-connection");
    RunControlConnection();
  });
}

void BaseRunner::StopControlConnection() {
  std::lock_guard lock(control_mu_);
  if (control_call_) control_call_->cancel();
  control_cv_.notify_all();
}

void BaseRunner::RunControlConnection() {
  const std::string control_runner_id = "control-" + runner_id_;
  logger_->info("Starting control connection with runner_id: " + control_runner_id);

  // Pauses end early when the runner stops.
  auto pause = [this](double seconds) {
    std::unique_lock lock(control_mu_);
    clock_->WaitFor(lock, control_cv_, Seconds(seconds), [this] { return is_stop_.load(); });
  };

  tessaro_grpc::PostRunnerItemOutputsRequest start_message;
  *start_message.mutable_user_app_id() = user_app_id();
  start_message.set_runner_id(control_runner_id);
  start_message.set_runner_replica_id(runner_replica_id_);
  start_message.set_nodepool_id(nodepool_id_);
  start_message.set_compute_cluster_id(compute_cluster_id_);
  start_message.mutable_status()->set_code(tessaro_grpc::RUNNER_STREAM_START);
  start_message.mutable_status()->set_description("Control connection");

  while (!is_stop_) {
    std::shared_ptr<tessaro::ApiStub> current_stub = stub();
    if (!current_stub) {
      pause(1.0);
      continue;
    }
    auto send_queue = std::make_shared<SendQueue>();
    try {
      send_queue->Put(start_message);
      const std::string control_req_id = "runner-control-" + NewUuidHex();
      tessaro::Metadata grpc_metadata = {{REQ_ID_METADATA_REQUEST_KEY, control_req_id}};
      if (!auth_helper().metadata().empty()) grpc_metadata.push_back(auth_helper().metadata()[0]);
      WorkCall call(*current_stub, grpc_metadata, std::nullopt, send_queue, clock_);
      struct Registration {
        BaseRunner* runner;
        ~Registration() {
          std::lock_guard lock(runner->control_mu_);
          runner->control_call_ = nullptr;
        }
      } registration{this};
      {
        std::lock_guard lock(control_mu_);
        control_call_ = &call;
        if (is_stop_) call.cancel();
      }
      logger_->info("Control connection established, listening for cancellations...");
      while (true) {
        WorkCall::ReadResult read = call.Next();
        if (read.kind == WorkCall::ReadResult::Kind::kEnd) break;
        const auto& response = read.response;
        if (response.runner_items_size() == 1 &&
            response.runner_items(0).processing_info().status().code() ==
                tessaro_grpc::RUNNER_ITEM_CANCELLED) {
          const std::string& item_id = response.runner_items(0).id();
          logger_->info("Cancellation received on control connection for item_id: " + item_id);
          _trigger_abort(task_registry(), item_id);
        }
      }
      send_queue->Put(END_OF_QUEUE);
      logger_->info("Control connection stream ended, reconnecting...");
    } catch (const GrpcError& e) {
      send_queue->Put(END_OF_QUEUE);
      if (!is_stop_) {
        logger_->warning(
            fmt::format("Control connection gRPC error: {}, reconnecting in 5s...", e.what()));
        pause(5.0);
      }
    } catch (const std::exception& e) {
      send_queue->Put(END_OF_QUEUE);
      logger_->error(fmt::format("Control connection error: {}, reconnecting in 5s...", e.what()));
      pause(5.0);
    }
    pause(1.0);
  }
  logger_->info("Control connection stopped");
}

}  // namespace tessaro_protocol

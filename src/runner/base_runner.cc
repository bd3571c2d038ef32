#include "tessaro_protocol/runner/base_runner.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "common/uuid.h"
#include "runner/process_hooks.h"
#include "runner/runner_info.h"
#include "runner/settings.h"
#include "runner/truncation.h"
#include "runner/work_call.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/health_flags.h"
#include "tessaro_protocol/runner/cancellation.h"
#include "tessaro_protocol/runner/constants.h"

namespace tessaro_protocol {
namespace {

// Resolves the user id before anything else happens, so that a runner
// without one fails with nothing started.
tessaro::ClientOptions MakeClientOptions(const RunnerOptions& options) {
  std::string user_id = options.user_id.value_or("");
  if (user_id.empty()) user_id = GetEnv("TESSARO_USER_ID").value_or("");
  if (user_id.empty()) {
    throw UserError(
        "Set TESSARO_USER_ID as environment variables or pass user_id as input arguments");
  }
  tessaro::ClientOptions client;
  client.user_id = user_id;
  client.app_id = "";
  client.base = options.base_url;
  client.pat = options.pat;
  client.token = options.token;
  client.root_certificates = options.root_certificates;
  return client;
}

}  // namespace

// Hands SIGTERM and process exit to the runner's stop().
class BaseRunner::StopHook : public StopTarget {
 public:
  explicit StopHook(BaseRunner* runner) : runner_(runner) { RegisterStopTarget(this); }
  ~StopHook() override { UnregisterStopTarget(this); }
  void stop() override { runner_->stop(); }

 private:
  BaseRunner* runner_;
};

BaseRunner::BaseRunner(RunnerOptions options)
    : tessaro::BaseClient(MakeClientOptions(options)),
      runner_id_(std::move(options.runner_id)),
      nodepool_id_(std::move(options.nodepool_id)),
      compute_cluster_id_(std::move(options.compute_cluster_id)),
      user_id_(user_app_id().user_id()),
      logger_(&tessaro_protocol::logging::logger()) {
  LoadedStreamTimings();  // an invalid timing environment makes the core unusable

  kwargs_ = std::move(options.extra);
  SetRunnerField(kwargs_, "id", runner_id_);
  runner_info_ = BuildRunnerInfo(kwargs_);

  if (options.num_parallel_polls < 1) {
    throw ValueError("num_parallel_polls must be at least 1, got " +
                     std::to_string(options.num_parallel_polls));
  }
  num_parallel_polls_ = options.num_parallel_polls;

  // A batch size of 0 (or an empty setting) means no limit: a semaphore
  // without permits would make every model call wait forever.
  std::optional<std::string> batch_setting = GetEnv("TESSARO_MAX_BATCH_SIZE");
  int64_t batch = num_parallel_polls_;
  if (batch_setting) {
    batch = batch_setting->empty() ? 0 : ParseDecimalInt("TESSARO_MAX_BATCH_SIZE", *batch_setting);
  }
  if (batch < 0) {
    throw ValueError("TESSARO_MAX_BATCH_SIZE must not be negative, got '" +
                     batch_setting.value_or("") + "'");
  }
  max_batch_inputs_ = static_cast<int>(batch);
  if (max_batch_inputs_ > 0) {
    input_semaphore_ = std::make_unique<MultiAcquireSemaphore>(max_batch_inputs_);
  } else {
    logger_->warning(
        "TESSARO_MAX_BATCH_SIZE is empty or 0: model calls are neither limited "
        "nor split into batches");
  }

  std::optional<std::string> interval = GetEnv("MAX_CONN_ERROR_INTERVAL_SEC");
  max_conn_error_interval_sec_ =
      interval ? static_cast<int>(ParseDecimalInt("MAX_CONN_ERROR_INTERVAL_SEC", *interval))
               : MAX_CONN_ERROR_INTERVAL_SEC;

  clock_ = options.clock ? options.clock : DefaultClock();
  last_successful_conn_time_ = clock_->WallSeconds();
  conn_error_count_ = 0;

  runner_replica_id_ = GetEnv("TESSARO_RUNNER_REPLICA_ID").value_or(NewUuidHex());

  HealthFlags::is_alive = false;
  HealthFlags::is_ready = false;
  HealthFlags::is_startup = false;

  stop_hook_ = std::make_unique<StopHook>(this);

  stub_factory_ = options.stub_factory ? std::move(options.stub_factory)
                                       : [this] { return auth_helper().get_stub_and_channel(); };
  _update_stub();
}

BaseRunner::~BaseRunner() {
  stop_hook_.reset();  // no SIGTERM or exit stop() may start from here on
  is_stop_ = true;
  StopControlConnection();
  CancelWaitingCalls();
  if (control_thread_.joinable()) control_thread_.join();
  if (std::shared_ptr<ThreadPool> workers = pool()) workers->Shutdown(/*wait=*/true);
}

tessaro_grpc::RunnerItemOutput BaseRunner::get_runner_item_output_for_status(
    const tessaro_grpc::Status&) {
  throw NotImplementedError("set_runner_item_output_status() not implemented in base class.");
}

RunnerItemOutput BaseRunner::runner_item_predict(const RunnerItem&) {
  throw NotImplementedError("runner_item_predict() not implemented");
}

Generator<RunnerItemOutput> BaseRunner::runner_item_generate(const RunnerItem&) {
  throw NotImplementedError("runner_item_generate() not implemented");
}

Generator<RunnerItemOutput> BaseRunner::runner_item_stream(Generator<RunnerItem>) {
  throw NotImplementedError("runner_item_stream() not implemented");
}

double BaseRunner::admission_control_backoff() const { return TIME_BEFORE_RETRY; }

std::shared_ptr<tessaro::ApiStub> BaseRunner::stub() const {
  std::lock_guard lock(stub_mu_);
  return stub_;
}

std::shared_ptr<grpc::Channel> BaseRunner::channel() const {
  std::lock_guard lock(stub_mu_);
  return channel_;
}

void BaseRunner::_update_stub(const std::shared_ptr<tessaro::ApiStub>& current_active_stub) {
  if (current_active_stub && current_active_stub != stub()) return;
  std::lock_guard update_lock(stub_update_lock_);
  if (current_active_stub && current_active_stub != stub()) return;

  const int timeout = LoadedStreamTimings().GRPC_STREAM_READ_MESSAGE_TIMEOUT;
  bool timed_out = false;
  std::exception_ptr failure;
  {
    ThreadPool creator(1, "stub-update");
    auto created = creator.Submit(stub_factory_);
    if (created.WaitFor(*clock_, Seconds(timeout))) {
      try {
        tessaro::StubAndChannel result = created.Get();
        {
          std::lock_guard lock(stub_mu_);
          stub_ = std::move(result.stub);
          channel_ = std::move(result.channel);
        }
        {
          std::lock_guard lock(error_lock_);
          conn_error_count_ = 0;
          last_successful_conn_time_ = clock_->WallSeconds();
        }
        logger_->info("Successfully created new gRPC channel.");
      } catch (...) {
        failure = std::current_exception();
      }
    } else {
      timed_out = true;
    }
    // Leaving the scope waits for a creation that is still running; its
    // late result is discarded.
  }
  if (timed_out) {
    logger_->warning("Timed out creating new gRPC channel after " + std::to_string(timeout) +
                     " seconds.");
  } else if (failure) {
    std::string text = ExceptionText(failure);
    if (text.find(RUNTIME_EXECUTOR_SHUTDOWN_ERROR) != std::string::npos) {
      logger_->error("Failed to create new gRPC channel due to interpreter shutdown: " + text);
      is_stop_ = true;
    } else {
      logger_->error("Failed to create new gRPC channel: " + text);
    }
  }
}

std::string BaseRunner::_task_runner_item_ids() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(task_registry_->lock);
    for (const auto& [task_id, task] : task_registry_->tasks) {
      if (!task->is_done()) ids.push_back(task->item_id());
    }
  }
  if (ids.empty()) return "";
  std::string out = "task runner item ids: ";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += ids[i];
  }
  return out;
}

void BaseRunner::StopTasks(bool wait) {
  std::lock_guard lock(task_registry_->lock);
  for (auto& [task_id, task] : task_registry_->tasks) task->stop(wait);
}

void BaseRunner::stop() {
  is_stop_ = true;
  HealthFlags::is_alive = false;
  logger_->info("Stopping runner...");
  StopControlConnection();
  CancelWaitingCalls();
  StopTasks(/*wait=*/true);
  if (std::shared_ptr<ThreadPool> workers = pool()) workers->Shutdown(/*wait=*/true);
  shutdown_abort_executor();
}

void BaseRunner::force_stop() {
  is_stop_ = true;
  HealthFlags::is_alive = false;
  logger_->info("Force stopping runner...");
  StopControlConnection();
  CancelWaitingCalls();
  StopTasks(/*wait=*/false);
  if (std::shared_ptr<ThreadPool> workers = pool()) {
    workers->Shutdown(/*wait=*/false, /*cancel_futures=*/true);
  }
}

std::pair<RunnerItemOutput&, bool> BaseRunner::_truncate_runner_item_output(
    RunnerItemOutput& result) {
  bool truncated = TruncateRunnerItemOutput(result, *logger_);
  return {result, truncated};
}

void BaseRunner::CancelWaitingCalls() {
  std::lock_guard lock(waiting_calls_mu_);
  for (WorkCall* call : waiting_calls_) call->cancel();
}

std::string BaseRunner::ToString() const {
  std::string out = "Runner Details: \n";
  for (size_t i = 0; i < kwargs_.size(); ++i) {
    if (i > 0) out += ", ";
    out += kwargs_[i].first + "=" + RunnerFieldText(runner_info_, kwargs_[i].first);
  }
  return out + "\n";
}

RunnerFieldValue BaseRunner::runner_info_attribute(const std::string& name) const {
  return GetRunnerField(runner_info_, name);
}

int BaseRunner::conn_error_count() const {
  std::lock_guard lock(error_lock_);
  return conn_error_count_;
}

double BaseRunner::last_successful_conn_time() const {
  std::lock_guard lock(error_lock_);
  return last_successful_conn_time_;
}

std::pair<int, double> BaseRunner::RecordConnError() {
  std::lock_guard lock(error_lock_);
  ++conn_error_count_;
  return {conn_error_count_, clock_->WallSeconds() - last_successful_conn_time_};
}

void BaseRunner::set_pool(std::shared_ptr<ThreadPool> pool) {
  std::lock_guard lock(pool_mu_);
  pool_ = std::move(pool);
}

std::shared_ptr<ThreadPool> BaseRunner::pool() const {
  std::lock_guard lock(pool_mu_);
  return pool_;
}

}  // namespace tessaro_protocol

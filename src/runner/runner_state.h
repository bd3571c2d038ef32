// What a BaseRunner holds behind its public interface: its settings, the
// parts that do the work, and the task registry. The library's own parts
// (the worker loop, dispatch, the auto-annotation tasks, the Python front)
// reach a runner's internals through RunnerState::Of(); so do tests, which
// also substitute time and connections with WithRunnerTestHooks().
//
// Threads: as BaseRunner. The settings are constant after construction; each
// part guards its own state; start_mu_ guards the count of running start()
// calls.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_RUNNER_STATE_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_RUNNER_STATE_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "common/thread_pool.h"
#include "runner/multi_acquire_semaphore.h"
#include "runner/task_registry.h"
#include "sdk/client_base.h"
#include "tessaro_protocol/runner/base_runner.h"

namespace tessaro_protocol::internal {

class Connection;
class ControlConnection;
class RequestBuilder;
class WorkerLoop;

// Seams through which tests substitute time and connections.
struct RunnerTestHooks {
  // Time source; the system clock when null.
  std::shared_ptr<Clock> clock;
  // Creates a channel and stub; the runner's AuthHelper when empty.
  std::function<StubAndChannel()> stub_factory;
  // Options of the channels the default factory makes.
  ChannelOptions channel_options;
};

// Hands `hooks` to the next BaseRunner constructed on this thread, and
// returns `options` unchanged, so that a test runner can pass both through
// its base-class initializer:
//
//   MyRunner(RunnerOptions options, RunnerTestHooks hooks)
//       : BaseRunner(WithRunnerTestHooks(std::move(options), std::move(hooks))) {}
RunnerOptions WithRunnerTestHooks(RunnerOptions options, RunnerTestHooks hooks);

class RunnerState {
 public:
  // Resolves the settings and builds the parts; throws as BaseRunner's
  // constructor does.
  RunnerState(BaseRunner& runner, RunnerOptions options, const RunnerTestHooks& hooks);
  // Hands SIGTERM and process exit to the runner's stop() and makes the
  // first connection. Called once, when the runner holds this state, so
  // that a stop arriving meanwhile finds it.
  void Connect();
  ~RunnerState();

  RunnerState(const RunnerState&) = delete;
  RunnerState& operator=(const RunnerState&) = delete;

  static RunnerState& Of(BaseRunner& runner) { return *runner.state_; }
  static const RunnerState& Of(const BaseRunner& runner) { return *runner.state_; }

  // ---- Settings, constant after construction ------------------------------
  const std::string& runner_id() const { return runner_id_; }
  const std::string& nodepool_id() const { return nodepool_id_; }
  const std::string& compute_cluster_id() const { return compute_cluster_id_; }
  const std::string& user_id() const { return client_.user_app_id().user_id(); }
  const tessaro_grpc::UserAppIDSet& user_app_id() const { return client_.user_app_id(); }
  // Further fields as given, with "id" set to runner_id().
  const RunnerFields& fields() const { return fields_; }
  const tessaro_grpc::Runner& runner_info() const { return runner_info_; }
  int num_parallel_polls() const { return num_parallel_polls_; }
  int max_batch_inputs() const { return max_batch_inputs_; }
  int max_conn_error_interval_sec() const { return max_conn_error_interval_sec_; }
  // How long stop() waits for the items the workers hold before it cuts
  // them short (TESSARO_DRAIN_TIMEOUT_SEC).
  Duration drain_timeout() const { return drain_timeout_; }
  const std::string& runner_replica_id() const { return runner_replica_id_; }
  logging::Logger& logger() const { return *logger_; }
  Clock& clock() const { return *clock_; }
  // Credentials and base URL of the API the runner serves.
  const AuthHelper& auth_helper() const { return client_.auth_helper(); }
  const TaskFactory& task_factory() const { return task_factory_; }

  // ---- State ------------------------------------------------------------------
  bool is_stop() const { return is_stop_.load(); }
  // Shared admission of model inputs; null when batching is unlimited.
  MultiAcquireSemaphore* input_semaphore() const { return input_semaphore_.get(); }
  // Background tasks by task id.
  const std::shared_ptr<TaskRegistry>& task_registry() const { return task_registry_; }
  // The current API stub and its channel; null until one could be made.
  std::shared_ptr<ApiStub> stub() const;
  std::shared_ptr<grpc::Channel> channel() const;
  // Recoverable connection errors since the last successful connection.
  int conn_error_count() const;

  // Reads the field `name` of runner_info(); throws AttributeError for a
  // name the Runner message lacks.
  RunnerFieldValue RunnerInfoField(const std::string& name) const;

  // A pool that stop() and force_stop() shut down as they do the workers'
  // own (tests).
  void AdoptWorkerPool(std::shared_ptr<ThreadPool> pool);

  // BaseRunner's lifecycle.
  void Start();
  void Stop();
  void ForceStop();
  // Called first by ~BaseRunner: ends the parts while the model still
  // exists.
  void Shutdown();

 private:
  class StopHook;

  // Stops the control connection, ends waiting calls and stops the tasks;
  // shared by Stop() and ForceStop().
  void BeginStop(bool wait_for_tasks);
  // Waits up to drain_timeout() for the items the workers hold, then ends
  // those still running with an error output the API may retry elsewhere.
  void DrainHeldItems();
  // Waits until no start() runs; returns at once on a thread that start()
  // itself waits for (a worker, a task thread).
  void WaitForStartToReturn() TESSARO_EXCLUDES(start_mu_);
  // Bookkeeping at the end of start(): the last one releases the tasks.
  void EndStart() TESSARO_EXCLUDES(start_mu_);

  BaseRunner& runner_;
  BaseClient client_;

  // Constant after construction.
  std::string runner_id_;
  std::string nodepool_id_;
  std::string compute_cluster_id_;
  logging::Logger* logger_;
  RunnerFields fields_;
  tessaro_grpc::Runner runner_info_;
  int num_parallel_polls_ = 1;
  int max_batch_inputs_ = 0;
  std::unique_ptr<MultiAcquireSemaphore> input_semaphore_;
  int max_conn_error_interval_sec_ = 0;
  Duration drain_timeout_{};
  std::string runner_replica_id_;
  std::shared_ptr<Clock> clock_;
  TaskFactory task_factory_;

  std::atomic<bool> is_stop_{false};

  Mutex start_mu_;
  std::condition_variable start_returned_;
  int running_starts_ TESSARO_GUARDED_BY(start_mu_) = 0;
  const std::shared_ptr<TaskRegistry> task_registry_ = std::make_shared<TaskRegistry>();

  // The parts; each guards its own state. Shutdown() ends the workers and
  // the control connection before the connection they use goes.
  std::unique_ptr<RequestBuilder> requests_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<ControlConnection> control_;
  std::unique_ptr<WorkerLoop> workers_;

  std::unique_ptr<StopHook> stop_hook_;
};

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_RUNNER_STATE_H_

// Base class for remote inference runners.
//
// A model integration derives from BaseRunner, implements the four model
// operations, constructs the runner with the ids of a runner registered on
// the Tessaro platform and calls start(). The runner then pulls work from
// the API on several worker threads, runs it through the model and streams
// the results back until it is stopped.
//
//   class MyModel : public tessaro_protocol::BaseRunner {
//    public:
//     using BaseRunner::BaseRunner;
//     RunnerItemOutput runner_item_predict(const RunnerItem& item) override;
//     ...
//   };
//   MyModel runner({.runner_id = "r", .nodepool_id = "n",
//                   .compute_cluster_id = "c", .user_id = "me"});
//
// Threads: the constructor runs on the caller's thread. stop() and
// force_stop() may be called from any thread (SIGTERM and process exit call
// stop() on a thread of their own), but not while the caller holds
// auto_annotation_tasks_lock(). _update_stub() is called by the constructor
// and by worker threads; refreshes are serialised by an internal lock.
// Accessors of fields that other threads write (stub(), is_stop(), the
// connection-error counters) are safe to call from any thread.
#ifndef TESSARO_PROTOCOL_RUNNER_BASE_RUNNER_H_
#define TESSARO_PROTOCOL_RUNNER_BASE_RUNNER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "tessaro_grpc/resources.pb.h"
#include "tessaro_grpc/service.pb.h"
#include "tessaro_protocol/common/clock.h"
#include "tessaro_protocol/common/generator.h"
#include "tessaro_protocol/common/logging.h"
#include "tessaro_protocol/common/thread_pool.h"
#include "tessaro_protocol/runner/multi_acquire_semaphore.h"
#include "tessaro_protocol/runner/task_handle.h"
#include "tessaro_protocol/sdk/client_base.h"

namespace tessaro_protocol {

using tessaro_grpc::RunnerItem;
using tessaro_grpc::RunnerItemOutput;

// A value for a field of the Runner message, set by name.
using RunnerFieldValue = std::variant<std::string, int64_t, double, bool, std::vector<std::string>>;
// Further fields of the Runner message, in the order given.
using RunnerFields = std::vector<std::pair<std::string, RunnerFieldValue>>;

struct RunnerOptions {
  std::string runner_id;
  std::string nodepool_id;
  std::string compute_cluster_id;
  // Owner of the runner; falls back to TESSARO_USER_ID.
  std::optional<std::string> user_id;
  // Accepted for compatibility; the runner does not check.
  bool check_runner_exists = true;
  std::string base_url = tessaro::kDefaultBaseUrl;
  // Personal access token; falls back to TESSARO_PAT.
  std::optional<std::string> pat;
  // Session token; falls back to TESSARO_SESSION_TOKEN.
  std::optional<std::string> token;
  // Number of worker threads that poll for work.
  int num_parallel_polls = 4;
  // Accepted for compatibility; the health server is started separately.
  std::optional<int> health_check_port = 8080;
  // Further fields of the runner's Runner message (for example
  // {"description", "my model"}).
  RunnerFields extra;

  // PEM roots for a TLS base URL; empty: the system's roots.
  std::string root_certificates;
  // Time source; the system clock when null. Tests substitute a fake.
  std::shared_ptr<Clock> clock;
  // Creates a channel and stub; auth_helper().get_stub_and_channel() when
  // empty. Tests substitute slow or failing factories.
  std::function<tessaro::StubAndChannel()> stub_factory;
};

class BaseRunner : public tessaro::BaseClient {
 public:
  // Construction never fails for an unreachable or malformed base URL: the
  // stub then stays unset and the failure is logged. It fails with UserError
  // without a user id, with ValueError for a non-integer
  // TESSARO_MAX_BATCH_SIZE or MAX_CONN_ERROR_INTERVAL_SEC (naming the
  // variable), a negative batch size, fewer than one poll, or an extra field
  // that the Runner message lacks or that has the wrong type.
  explicit BaseRunner(RunnerOptions options);
  ~BaseRunner() override;

  BaseRunner(const BaseRunner&) = delete;
  BaseRunner& operator=(const BaseRunner&) = delete;

  // ---- Model operations ------------------------------------------------
  // Every runner must override all four. The base versions only throw
  // NotImplementedError; they exist so that an override may defer to them.

  // Turns an error status into the output that is posted when processing
  // an item fails.
  virtual RunnerItemOutput get_runner_item_output_for_status(
      const tessaro_grpc::Status& status) = 0;
  // Run the given subclass on this RunnerItem and return an output.
  virtual RunnerItemOutput runner_item_predict(const RunnerItem& request) = 0;
  // Run the given subclass on the given input in the request and yield back
  // results. `request` outlives the returned generator.
  virtual Generator<RunnerItemOutput> runner_item_generate(const RunnerItem& request) = 0;
  // Run the given subclass on the given input in the request and yield back
  // results: one RunnerItem per client message.
  virtual Generator<RunnerItemOutput> runner_item_stream(
      Generator<RunnerItem> request_iterator) = 0;

  // ---- Admission ----------------------------------------------------------
  // Whether the runner is ready to accept new work. Override for custom
  // admission control.
  virtual bool check_admission() { return true; }
  // Seconds to wait before asking check_admission() again.
  virtual double admission_control_backoff() const;

  // ---- Lifecycle ----------------------------------------------------------
  // Starts the control connection (when TESSARO_CONTROL_CHANNEL_ENABLE) and
  // runs the long-poll loop in the calling thread until the runner stops.
  // Passes on the errors that end a worker (a non-recoverable gRPC error,
  // a value error); the other workers are then asked to stop.
  void start();
  // Runs num_parallel_polls() workers (the first one primary) and returns
  // when all have returned.
  void _long_poll_loop();
  // One worker: opens a work call per iteration, runs its work through the
  // model, posts the outputs, until is_stop().
  void _single_thread_loop(bool is_primary_thread = false);

  // Graceful stop: sets the stop flag, clears the liveness flag, ends the
  // calls on which workers still wait for work, stops every registered task
  // (waiting for it), and waits for the worker pool. May run several times.
  void stop();
  // Immediate stop: like stop(), but waits for nothing and cancels worker
  // work that has not started.
  void force_stop();

  // Conditionally creates a new channel/stub if needed: does nothing when
  // `current_active_stub` is given and is no longer the runner's stub
  // (another worker already replaced it). Waits at most
  // GRPC_STREAM_READ_MESSAGE_TIMEOUT for the new stub; a creation that is
  // slower is still waited for, and its result discarded. Never throws.
  void _update_stub(const std::shared_ptr<tessaro::ApiStub>& current_active_stub = nullptr);

  // Returns a string of task runner item ids for reporting to the API.
  std::string _task_runner_item_ids();

  // Truncate a RunnerItemOutput if it exceeds MAX_RUNNER_RESPONSE_SIZE
  // (see TruncateRunnerItemOutput), in place, logging on logger(). Returns
  // the same message and whether it was changed.
  std::pair<RunnerItemOutput&, bool> _truncate_runner_item_output(RunnerItemOutput& result);

  // "Runner Details: \n" followed by "key=value" for every field given to
  // the constructor (including id), joined by ", ", then "\n".
  std::string ToString() const;

  // Reads the field `name` of runner_info(); throws AttributeError for a
  // name the Runner message lacks.
  RunnerFieldValue runner_info_attribute(const std::string& name) const;

  // ---- Fields ---------------------------------------------------------------
  const std::string& runner_id() const { return runner_id_; }
  const std::string& nodepool_id() const { return nodepool_id_; }
  const std::string& compute_cluster_id() const { return compute_cluster_id_; }
  const std::string& user_id() const { return user_id_; }
  tessaro_protocol::logging::Logger& logger() const { return *logger_; }
  const RunnerFields& kwargs() const { return kwargs_; }
  const tessaro_grpc::Runner& runner_info() const { return runner_info_; }
  int num_parallel_polls() const { return num_parallel_polls_; }
  bool is_stop() const { return is_stop_.load(); }
  // Shared admission of model inputs; null when batching is unlimited.
  MultiAcquireSemaphore* input_semaphore() const { return input_semaphore_.get(); }
  // Largest number of inputs per model call; 0: no limit and no chunking.
  int max_batch_inputs() const { return max_batch_inputs_; }
  int max_conn_error_interval_sec() const { return max_conn_error_interval_sec_; }
  const std::string& runner_replica_id() const { return runner_replica_id_; }
  Clock& clock() const { return *clock_; }

  std::shared_ptr<tessaro::ApiStub> stub() const;
  std::shared_ptr<grpc::Channel> channel() const;

  // Registry of background tasks by task id, guarded by
  // auto_annotation_tasks_lock() (not re-entrant).
  std::mutex& auto_annotation_tasks_lock() { return task_registry_->lock; }
  std::map<std::string, std::shared_ptr<TaskHandle>>& auto_annotation_tasks() {
    return task_registry_->tasks;
  }
  const std::shared_ptr<TaskRegistry>& task_registry() const { return task_registry_; }

  // Connection-error bookkeeping for the fatal-exit rule, guarded by an
  // internal lock.
  int conn_error_count() const;
  double last_successful_conn_time() const;
  // Counts one recoverable connection error and returns the new count
  // together with the seconds since the last successful stub creation.
  std::pair<int, double> RecordConnError();

 protected:
  // The worker pool; set by the loop while it runs more than one worker.
  void set_pool(std::shared_ptr<ThreadPool> pool);
  std::shared_ptr<ThreadPool> pool() const;

  void set_is_stop(bool value) { is_stop_.store(value); }

 private:
  class StopHook;

  void StopTasks(bool wait);
  // One iteration of a worker. Returns false when the worker must return
  // (an interrupt); throws what must end it with an error. `c` is the
  // iteration counter.
  bool RunIteration(bool is_primary_thread, int c);
  // Starts the "control-connection" thread (see control_connection.cc).
  void StartControlConnection();
  // Body of the control-connection thread.
  void RunControlConnection();
  // Ends the control connection's open stream and pause (not its thread).
  void StopControlConnection();
  tessaro_grpc::PostRunnerItemOutputsRequest StreamStartRequest(bool is_primary_thread);
  tessaro_grpc::PostRunnerItemOutputsRequest OutputRequest(const std::string& item_id,
                                                           RunnerItemOutput output) const;
  tessaro_grpc::PostRunnerItemOutputsRequest ErrorOutputRequest(const std::string& item_id,
                                                                const tessaro_grpc::Status& status);
  // The fatal-exit rule: counts a recoverable connection error and ends the
  // process with status 1 after too many over too long a time.
  void ApplyFatalExitRule();

  // Work calls of workers that wait for their first item: stop() cancels
  // them, since nothing is in progress on them and the server may keep a
  // long poll open for a long time.
  std::mutex waiting_calls_mu_;
  std::vector<class WorkCall*> waiting_calls_;  // guarded by waiting_calls_mu_
  void CancelWaitingCalls();
  class WaitingCallRegistration;

  // The control connection: its thread, and the call it has open (so that
  // stop() can end it without waiting for the server).
  std::thread control_thread_;
  std::mutex control_mu_;
  std::condition_variable control_cv_;      // signalled by stop()
  class WorkCall* control_call_ = nullptr;  // guarded by control_mu_

  // Constant after construction.
  std::string runner_id_;
  std::string nodepool_id_;
  std::string compute_cluster_id_;
  std::string user_id_;
  tessaro_protocol::logging::Logger* logger_;
  RunnerFields kwargs_;
  tessaro_grpc::Runner runner_info_;
  int num_parallel_polls_;
  int max_batch_inputs_ = 0;
  std::unique_ptr<MultiAcquireSemaphore> input_semaphore_;
  int max_conn_error_interval_sec_;
  std::string runner_replica_id_;
  std::shared_ptr<Clock> clock_;
  std::function<tessaro::StubAndChannel()> stub_factory_;

  std::atomic<bool> is_stop_{false};

  const std::shared_ptr<TaskRegistry> task_registry_ = std::make_shared<TaskRegistry>();

  // Taken before error_lock_ when both are needed.
  std::mutex stub_update_lock_;
  mutable std::mutex stub_mu_;  // guards the two below
  std::shared_ptr<tessaro::ApiStub> stub_;
  std::shared_ptr<grpc::Channel> channel_;

  mutable std::mutex error_lock_;  // guards the two below
  double last_successful_conn_time_;
  int conn_error_count_ = 0;

  mutable std::mutex pool_mu_;  // guards pool_
  std::shared_ptr<ThreadPool> pool_;

  std::unique_ptr<StopHook> stop_hook_;
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_RUNNER_BASE_RUNNER_H_

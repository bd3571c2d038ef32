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
//   runner.start();
//
// BaseRunner keeps the model interface, the runner's settings and its
// lifecycle; the work itself is done by parts it owns: the connection (stub
// refresh and the fatal connection-error rule), the control connection
// (cancellations) and the worker loop.
//
// Threads: the constructor runs on the caller's thread. The model operations
// run on the worker threads (several at once). stop() and force_stop() may
// be called from any thread (SIGTERM and process exit call stop() on a
// thread of their own), but not while the caller holds
// auto_annotation_tasks_lock(). Every accessor may be called from any
// thread.
//
// Lifetime: start() owns the workers and returns only once they are gone.
// A runner must not be destroyed while start() runs, because the model's
// part of the object is destroyed before BaseRunner's and a worker could
// still call into it. Stop it first: stop() returns only after start() has
// returned, so a derived class whose destructor calls stop() is safe, and so
// is joining the thread that runs start(). A runner destroyed while start()
// still runs reports this at error level and then waits for start() to
// return.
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
#include <utility>
#include <variant>
#include <vector>

#include "tessaro_grpc/resources.pb.h"
#include "tessaro_grpc/service.pb.h"
#include "tessaro_protocol/common/clock.h"
#include "tessaro_protocol/common/generator.h"
#include "tessaro_protocol/common/logging.h"
#include "tessaro_protocol/common/mutex.h"
#include "tessaro_protocol/common/thread_annotations.h"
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
  // The API: "https://host[:port]", "http://host:port" or "host:port" (the
  // last two in plaintext).
  std::string base_url = tessaro::kDefaultBaseUrl;
  // Personal access token; falls back to TESSARO_PAT.
  std::optional<std::string> pat;
  // Session token; falls back to TESSARO_SESSION_TOKEN.
  std::optional<std::string> token;
  // Number of worker threads that poll for work.
  int num_parallel_polls = 4;
  // Further fields of the runner's Runner message (for example
  // {"description", "my model"}).
  RunnerFields extra;
  // PEM roots for a TLS base URL; empty: the system's roots.
  std::string root_certificates;
  // Makes the task for a work item that carries an auto-annotation request
  // (tessaro_protocol::AutoAnnotationTaskFactory() annotates videos with
  // this runner's model). Empty: such items fail with an error output.
  TaskFactory auto_annotation_task_factory;
};

// Seams through which tests substitute time and connections. Production
// code has no use for them.
struct RunnerTestHooks {
  // Time source; the system clock when null.
  std::shared_ptr<Clock> clock;
  // Creates a channel and stub; auth_helper().get_stub_and_channel() when
  // empty.
  std::function<tessaro::StubAndChannel()> stub_factory;
  // Options of the channels the default factory makes.
  tessaro::ChannelOptions channel_options;
};

namespace runner_internal {
class Connection;
class ControlConnection;
class RequestBuilder;
class WorkerLoop;
}  // namespace runner_internal

class BaseRunner : public tessaro::BaseClient {
 public:
  // Construction never fails for an unreachable or malformed base URL: the
  // stub then stays unset and the failure is logged. It fails with UserError
  // without a user id or credentials, with ValueError for a non-integer
  // TESSARO_MAX_BATCH_SIZE or MAX_CONN_ERROR_INTERVAL_SEC (naming the
  // variable), a negative batch size, fewer than one poll, or an extra field
  // that the Runner message lacks or that has the wrong type.
  explicit BaseRunner(RunnerOptions options);
  // For tests: the same, with substituted time or connections.
  BaseRunner(RunnerOptions options, RunnerTestHooks hooks);
  // Stops the runner without waiting for tasks, and joins its threads. See
  // "Lifetime" above: start() must have returned.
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
  // admission control. Called by every worker before it asks for work.
  virtual bool check_admission() { return true; }
  // Seconds to wait before asking check_admission() again.
  virtual double admission_control_backoff() const;

  // ---- Lifecycle ----------------------------------------------------------
  // Starts the control connection (when TESSARO_CONTROL_CHANNEL_ENABLE) and
  // runs num_parallel_polls() workers (the first one primary) in the calling
  // thread until the runner stops; an interrupt (Ctrl-C) meanwhile
  // force-stops the runner and ends the process with status 130. An error
  // while an item is processed (the model's included) becomes that item's
  // error output, and connection errors are retried; start() passes on only
  // a gRPC error that retrying cannot mend (refused credentials, say), after
  // asking the other workers to stop. Auto-annotation tasks run on threads
  // of their own; the last start() to return ends them (stopping, without
  // waiting, any that still run) and waits for their threads, so that no
  // thread of the runner calls the model once start() has returned.
  void start();

  // Graceful stop: sets the stop flag, clears the liveness flag, ends the
  // calls on which workers still wait for work, stops every registered task
  // (waiting for it), waits for the workers and shuts the abort pool down.
  // Then waits until start() has returned, unless it is called on a worker
  // thread (from model code), where that would wait for itself. May run
  // several times.
  void stop();
  // Immediate stop: like stop(), but waits for nothing and cancels worker
  // work that has not started.
  void force_stop();

  // "Runner Details: \n" followed by "key=value" for every field given to
  // the constructor (including id), joined by ", ", then "\n".
  std::string ToString() const;

  // Reads the field `name` of runner_info(); throws AttributeError for a
  // name the Runner message lacks.
  RunnerFieldValue runner_info_attribute(const std::string& name) const;

  // ---- Settings, constant after construction ------------------------------
  const std::string& runner_id() const { return runner_id_; }
  const std::string& nodepool_id() const { return nodepool_id_; }
  const std::string& compute_cluster_id() const { return compute_cluster_id_; }
  const std::string& user_id() const { return user_id_; }
  // Further fields as given, with "id" set to runner_id().
  const RunnerFields& kwargs() const { return kwargs_; }
  const tessaro_grpc::Runner& runner_info() const { return runner_info_; }
  int num_parallel_polls() const { return num_parallel_polls_; }
  // Largest number of inputs per model call; 0: no limit and no chunking.
  int max_batch_inputs() const { return max_batch_inputs_; }
  int max_conn_error_interval_sec() const { return max_conn_error_interval_sec_; }
  const std::string& runner_replica_id() const { return runner_replica_id_; }
  tessaro_protocol::logging::Logger& logger() const { return *logger_; }
  Clock& clock() const { return *clock_; }

  // ---- State ------------------------------------------------------------------
  bool is_stop() const { return is_stop_.load(); }
  // Shared admission of model inputs; null when batching is unlimited.
  MultiAcquireSemaphore* input_semaphore() const { return input_semaphore_.get(); }
  // The current API stub and its channel; null until one could be made.
  std::shared_ptr<tessaro::ApiStub> stub() const;
  std::shared_ptr<grpc::Channel> channel() const;
  // Recoverable connection errors since the last successful connection, and
  // when (wall-clock seconds) that was.
  int conn_error_count() const;
  double last_successful_conn_time() const;

  // Registry of background tasks by task id, guarded by
  // auto_annotation_tasks_lock() (not re-entrant).
  std::mutex& auto_annotation_tasks_lock() { return task_registry_->lock; }
  std::map<std::string, std::shared_ptr<TaskHandle>>& auto_annotation_tasks() {
    return task_registry_->tasks;
  }
  const std::shared_ptr<TaskRegistry>& task_registry() const { return task_registry_; }
  const TaskFactory& auto_annotation_task_factory() const { return task_factory_; }

 protected:
  // For tests: a pool that stop() and force_stop() shut down as they do the
  // workers' own.
  void SetWorkerPoolForTesting(std::shared_ptr<ThreadPool> pool);

 private:
  class StopHook;

  // Stops the control connection, ends waiting calls and stops the tasks;
  // shared by stop() and force_stop().
  void BeginStop(bool wait_for_tasks);
  // Waits until no start() runs; returns at once on a worker thread.
  void WaitForStartToReturn() TESSARO_EXCLUDES(start_mu_);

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
  TaskFactory task_factory_;

  std::atomic<bool> is_stop_{false};

  Mutex start_mu_;
  std::condition_variable start_returned_;
  int running_starts_ TESSARO_GUARDED_BY(start_mu_) = 0;
  const std::shared_ptr<TaskRegistry> task_registry_ = std::make_shared<TaskRegistry>();

  // The parts; each guards its own state. The destructor ends the workers
  // and the control connection before the connection they use goes.
  std::unique_ptr<runner_internal::RequestBuilder> requests_;
  std::unique_ptr<runner_internal::Connection> connection_;
  std::unique_ptr<runner_internal::ControlConnection> control_;
  std::unique_ptr<runner_internal::WorkerLoop> workers_;

  std::unique_ptr<StopHook> stop_hook_;
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_RUNNER_BASE_RUNNER_H_

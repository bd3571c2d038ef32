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
// run on the worker threads (several at once) and, for the frames of an
// auto-annotation task, on the task's thread. stop() and force_stop() may be
// called from any thread (SIGTERM and process exit call stop() on a thread
// of their own). Every accessor may be called from any thread.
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

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tessaro_grpc/resources.pb.h"
#include "tessaro_grpc/service.pb.h"
#include "tessaro_protocol/common/generator.h"
#include "tessaro_protocol/common/logging.h"
#include "tessaro_protocol/runner/task_handle.h"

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
  std::string base_url = "https://api.tessaro.ai";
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

namespace internal {
class RunnerState;
}  // namespace internal

class BaseRunner {
 public:
  // Construction never fails for an unreachable or malformed base URL: the
  // runner then has no connection yet, and the failure is logged. It fails
  // with UserError without a user id or credentials, with ValueError for a
  // non-integer TESSARO_MAX_BATCH_SIZE or kMaxConnErrorIntervalSec
  // (naming the variable), a negative batch size, fewer than one poll, or an
  // extra field that the Runner message lacks or that has the wrong type.
  explicit BaseRunner(RunnerOptions options);
  // Stops the runner without waiting for tasks, and joins its threads. See
  // "Lifetime" above: start() must have returned.
  virtual ~BaseRunner();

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

  // Graceful stop: sets the stop flag, clears the liveness and readiness
  // flags, ends the calls on which workers still wait for work, stops every
  // auto-annotation task (waiting for it), and waits up to
  // TESSARO_DRAIN_TIMEOUT_SEC (default 120 s) for the items the workers
  // hold. An item still running then gets an error output with status
  // RUNNER_NEEDS_RETRY, its call is closed, and its abort callback runs.
  // Then waits for the workers and shuts the abort pool down, and waits
  // until start() has returned, unless it is called from
  // model code (on a worker or a task's thread), where that would wait for
  // itself; a task whose own model calls stop() is asked to stop but not
  // waited for. May run several times.
  void stop();
  // Immediate stop: like stop(), but waits for nothing and cancels worker
  // work that has not started.
  void force_stop();

  // "Runner Details: \n" followed by "key=value" for every field given to
  // the constructor (including id), joined by ", ", then "\n".
  std::string ToString() const;

  // ---- Settings, constant after construction ------------------------------
  const std::string& runner_id() const;
  const std::string& nodepool_id() const;
  const std::string& compute_cluster_id() const;
  const std::string& user_id() const;
  // The Runner message this runner announces itself with.
  const tessaro_grpc::Runner& runner_info() const;
  int num_parallel_polls() const;
  // Largest number of inputs per model call; 0: no limit and no chunking.
  int max_batch_inputs() const;
  // This process's identity among the runner's replicas.
  const std::string& runner_replica_id() const;
  // The logger the runner writes to.
  logging::Logger& logger() const;

 private:
  friend class internal::RunnerState;

  // Everything else: the settings above, the parts that do the work (the
  // connection, the control connection, the worker loop) and the task
  // registry. Each part guards its own state.
  std::unique_ptr<internal::RunnerState> state_;
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_RUNNER_BASE_RUNNER_H_

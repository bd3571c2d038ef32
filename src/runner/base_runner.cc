#include "tessaro_protocol/runner/base_runner.h"

#include <charconv>
#include <exception>
#include <utility>

#include "common/env.h"
#include "common/uuid.h"
#include "runner/connection.h"
#include "runner/constants.h"
#include "runner/control_connection.h"
#include "runner/process_hooks.h"
#include "runner/requests.h"
#include "runner/runner_info.h"
#include "runner/runner_metrics.h"
#include "runner/runner_state.h"
#include "runner/settings.h"
#include "runner/start_bound_thread.h"
#include "runner/worker_loop.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/health_flags.h"
#include "tessaro_protocol/runner/cancellation.h"

namespace tessaro_protocol {
namespace internal {
namespace {

// Resolves the user id before anything else happens, so that a runner
// without one fails with nothing started.
tessaro_protocol::ClientOptions MakeClientOptions(const RunnerOptions& options) {
  std::string user_id = options.user_id.value_or("");
  // An empty user_id option counts as missing, so the environment is consulted for it too.
  if (user_id.empty()) user_id = GetEnv("TESSARO_USER_ID").value_or("");
  if (user_id.empty()) {
    throw UserError(
        "Set TESSARO_USER_ID as environment variables or pass user_id as input arguments");
  }
  tessaro_protocol::ClientOptions client;
  client.user_id = user_id;
  client.app_id = "";
  client.base = options.base_url;
  client.pat = options.pat;
  client.token = options.token;
  client.root_certificates = options.root_certificates;
  return client;
}

// The batch limit: TESSARO_MAX_BATCH_SIZE, else the number of polls. 0 (or
// an empty setting) means no limit: a semaphore without permits would make
// every model call wait forever.
int ReadMaxBatchInputs(int num_parallel_polls) {
  std::optional<std::string> setting = GetEnv("TESSARO_MAX_BATCH_SIZE");
  int64_t batch = num_parallel_polls;
  // With 4 polls, an unset variable gives 4, an empty one gives 0 and "16" gives 16.
  if (setting) batch = setting->empty() ? 0 : ParseDecimalInt("TESSARO_MAX_BATCH_SIZE", *setting);
  if (batch < 0) {
    throw ValueError("TESSARO_MAX_BATCH_SIZE must not be negative, got '" + setting.value_or("") +
                     "'");
  }
  return static_cast<int>(batch);
}

// Connection compares this number of seconds with the time since the last success before it ends
// the process.
int ReadMaxConnErrorIntervalSec() {
  std::optional<std::string> interval = GetEnv("MAX_CONN_ERROR_INTERVAL_SEC");
  return interval ? static_cast<int>(ParseDecimalInt("MAX_CONN_ERROR_INTERVAL_SEC", *interval))
                  : kMaxConnErrorIntervalSec;
}

// How long a stop waits for the items in hand: long enough for ordinary
// items, short enough that an orchestrator's grace period can cover it.
constexpr double kDefaultDrainTimeoutSec = 120;

Duration ReadDrainTimeout() {
  std::optional<std::string> setting = GetEnv("TESSARO_DRAIN_TIMEOUT_SEC");
  if (!setting) return Seconds(kDefaultDrainTimeoutSec);
  double seconds = -1;
  const char* end = setting->data() + setting->size();
  const auto [ptr, ec] = std::from_chars(setting->data(), end, seconds);
  // A day at most: beyond that it is a typo, and no grace period covers it.
  if (ec != std::errc() || ptr != end || !(seconds >= 0 && seconds <= 86400)) {
    throw ValueError(
        "TESSARO_DRAIN_TIMEOUT_SEC must be a number of seconds from 0 to 86400, got '" + *setting +
        "'");
  }
  return Seconds(seconds);
}

}  // namespace

// Hands SIGTERM and process exit to the runner's stop().
class RunnerState::StopHook : public StopTarget {
 public:
  // Registration lasts exactly as long as the hook. stop() can be called from the moment this
  // constructor runs, so the runner must be usable by then.
  explicit StopHook(BaseRunner* runner) : runner_(runner) { RegisterStopTarget(this); }
  ~StopHook() override { UnregisterStopTarget(this); }
  void stop() override { runner_->stop(); }

 private:
  BaseRunner* runner_;
};

namespace {
// Set by WithRunnerTestHooks(), taken by the next runner constructed.
thread_local std::optional<RunnerTestHooks> next_test_hooks;
}  // namespace

// The hooks are stored per thread, so the runner must be constructed on the thread that called
// this. The options come back unchanged, which lets the call wrap the constructor argument.
RunnerOptions WithRunnerTestHooks(RunnerOptions options, RunnerTestHooks hooks) {
  next_test_hooks = std::move(hooks);
  return options;
}

RunnerState::RunnerState(BaseRunner& runner, RunnerOptions options, const RunnerTestHooks& hooks)
    : runner_(runner),
      client_(MakeClientOptions(options)),
      runner_id_(std::move(options.runner_id)),
      nodepool_id_(std::move(options.nodepool_id)),
      compute_cluster_id_(std::move(options.compute_cluster_id)),
      logger_(&logging::GetLogger()) {
  LoadedStreamTimings();  // an invalid timing environment makes the core unusable

  fields_ = std::move(options.extra);
  SetRunnerField(fields_, "id", runner_id_);
  runner_info_ = BuildRunnerInfo(fields_);

  if (options.num_parallel_polls < 1) {
    throw ValueError("num_parallel_polls must be at least 1, got " +
                     std::to_string(options.num_parallel_polls));
  }
  num_parallel_polls_ = options.num_parallel_polls;
  task_factory_ = std::move(options.auto_annotation_task_factory);

  max_batch_inputs_ = ReadMaxBatchInputs(num_parallel_polls_);
  if (max_batch_inputs_ > 0) {
    input_semaphore_ = std::make_unique<MultiAcquireSemaphore>(max_batch_inputs_);
  } else {
    logger_->warning(
        "TESSARO_MAX_BATCH_SIZE is empty or 0: model calls are neither limited "
        "nor split into batches");
  }
  max_conn_error_interval_sec_ = ReadMaxConnErrorIntervalSec();
  drain_timeout_ = ReadDrainTimeout();
  clock_ = hooks.clock ? hooks.clock : DefaultClock();
  runner_replica_id_ = GetEnv("TESSARO_RUNNER_REPLICA_ID").value_or(NewUuidHex());

  HealthFlags::is_alive = false;
  HealthFlags::is_ready = false;
  HealthFlags::is_startup = false;

  requests_ = std::make_unique<RequestBuilder>(RunnerIdentity{
      .user_app_id = client_.user_app_id(),
      .runner_id = runner_id_,
      .runner_replica_id = runner_replica_id_,
      .nodepool_id = nodepool_id_,
      .compute_cluster_id = compute_cluster_id_,
  });
  auto stub_factory =
      hooks.stub_factory ? hooks.stub_factory : [this, options = hooks.channel_options] {
        return client_.auth_helper().get_stub_and_channel(options);
      };
  connection_ = std::make_unique<Connection>(
      std::move(stub_factory), clock_, max_conn_error_interval_sec_, [this] { is_stop_ = true; });
  control_ = std::make_unique<ControlConnection>(*connection_, client_.auth_helper(), *requests_,
                                                 task_registry_, clock_, is_stop_);
  workers_ = std::make_unique<WorkerLoop>(runner_, *connection_, *requests_, clock_, is_stop_);
}

// The hook comes first so that a SIGTERM during the channel creation, which can take up to its
// timeout, already reaches stop(). A failed or timed out creation is logged, not thrown, so
// construction can finish without a channel.
void RunnerState::Connect() {
  stop_hook_ = std::make_unique<StopHook>(&runner_);
  connection_->Refresh();
}

RunnerState::~RunnerState() = default;

// Runs from the base class destructor, when the derived model is already destroyed. That is why a
// start() still running here is reported as an error and its queued work is dropped.
void RunnerState::Shutdown() {
  stop_hook_.reset();  // no SIGTERM or exit stop() may start from here on
  is_stop_ = true;
  control_->Stop();
  workers_->CancelWaitingCalls();
  bool running;
  {
    // Only the reading is done under the lock, because WaitForStartToReturn() takes the same
    // mutex.
    MutexLock lock(&start_mu_);
    running = running_starts_ > 0;
  }
  if (running) {
    logger_->error(
        "Runner destroyed while start() is running: the model may already be gone while a "
        "worker uses it. Call stop() (it returns once start() has) before destroying the "
        "runner.");
    workers_->ShutdownPool(/*wait=*/false, /*cancel_futures=*/true);
    WaitForStartToReturn();
  }
  control_.reset();  // joins its thread
  workers_.reset();  // waits for the workers
}

void RunnerState::Start() {
  {
    MutexLock lock(&start_mu_);
    ++running_starts_;
  }
  // Runs EndStart() on every way out, exceptions included. Without it the count would stay above
  // zero and stop() would wait forever.
  struct Returned {
    RunnerState& state;
    ~Returned() { state.EndStart(); }
  } returned{*this};
  if (RunnerSettings().control_channel_enable) {
    control_->Start();
    logger_->info("Control connection thread started");
  } else {
    logger_->info("Control connection thread disabled by TESSARO_CONTROL_CHANNEL_ENABLE");
  }
  workers_->Run();
}

void RunnerState::EndStart() {
  bool last;
  {
    MutexLock lock(&start_mu_);
    last = running_starts_ == 1;
  }
  // The workers are gone: nothing creates tasks anymore. A task that still
  // runs was started by them and predicts with this runner.
  if (last) {
    // EndStart() runs inside a destructor, where an escaping exception would end the process;
    // catching it also lets the release and the decrement below go ahead.
    try {
      task_registry_->StopAll(/*wait=*/false);
    } catch (const std::exception& e) {
      logger_->error("Stopping a task after the workers ended failed: %s", e.what());
    }
    task_registry_->ReleaseAll();
  }
  MutexLock lock(&start_mu_);
  // Decremented only after the tasks were handled, since a waiting stop() or destructor goes on as
  // soon as the count is 0. Notifying under the lock keeps a woken destructor from destroying the
  // condition variable while it is still in use here.
  --running_starts_;
  start_returned_.notify_all();
}

// The part common to both ways of stopping. Callers set is_stop_ first, so a worker woken by a
// cancelled call finds the flag already set.
void RunnerState::BeginStop(bool wait_for_tasks) {
  control_->Stop();
  workers_->CancelWaitingCalls();
  task_registry_->StopAll(wait_for_tasks);
}

void RunnerState::Stop() {
  // Logged first: whatever the stop sets off (a second signal that forces
  // it, say) is logged after it.
  logger_->info("Stopping runner...");
  is_stop_ = true;
  HealthFlags::is_alive = false;
  // A stopping runner takes no more work: it says so to load balancers
  // while it finishes the items in hand.
  HealthFlags::is_ready = false;
  BeginStop(/*wait_for_tasks=*/true);
  DrainHeldItems();
  workers_->ShutdownPool(/*wait=*/true, /*cancel_futures=*/false);
  shutdown_abort_executor();
  WaitForStartToReturn();
}

void RunnerState::DrainHeldItems() {
  // Model code that stops its own runner would wait for its own item.
  if (OnStartBoundThread()) return;
  const int held = workers_->HeldItemCount();
  if (held == 0) return;
  logger_->info("Waiting up to %s seconds for %d item(s) in progress to finish...",
                FloatText(ToSeconds(drain_timeout_)), held);
  if (workers_->WaitForHeldItems(drain_timeout_)) return;
  const int cut = workers_->CutHeldItems();
  if (cut > 0) {
    logger_->warning(
        "Drain limit of %s seconds reached: %d item(s) still in progress end with an error the "
        "API may retry elsewhere (RUNNER_NEEDS_RETRY)",
        FloatText(ToSeconds(drain_timeout_)), cut);
  }
}

void RunnerState::WaitForStartToReturn() {
  // On a start-bound thread this returns without waiting, so a caller there cannot assume that
  // start() has returned.
  if (OnStartBoundThread()) return;
  MutexLock lock(&start_mu_);
  if (running_starts_ == 0) return;
  logger_->info("Waiting for start() to return...");
  // Each finishing start() notifies, even while another one runs, so the predicate keeps waiting
  // until the count reaches 0.
  start_returned_.wait(lock.native(),
                       [this]() TESSARO_REQUIRES(start_mu_) { return running_starts_ == 0; });
}

void RunnerState::ForceStop() {
  logger_->info("Force stopping runner...");
  is_stop_ = true;
  HealthFlags::is_alive = false;
  HealthFlags::is_ready = false;
  BeginStop(/*wait_for_tasks=*/false);
  workers_->ShutdownPool(/*wait=*/false, /*cancel_futures=*/true);
}

void RunnerState::AdoptWorkerPool(std::shared_ptr<ThreadPool> pool) {
  workers_->AdoptPool(std::move(pool));
}

RunnerFieldValue RunnerState::RunnerInfoField(const std::string& name) const {
  return GetRunnerField(runner_info_, name);
}

std::shared_ptr<ApiStub> RunnerState::stub() const { return connection_->stub(); }

std::shared_ptr<grpc::Channel> RunnerState::channel() const { return connection_->channel(); }

int RunnerState::conn_error_count() const { return connection_->error_count(); }

}  // namespace internal

BaseRunner::BaseRunner(RunnerOptions options) {
  // The metric series exist from now on, at 0, and bad bucket settings fail
  // here rather than at the first item.
  internal::RunnerMetrics::Get();
  internal::RunnerTestHooks hooks =
      std::exchange(internal::next_test_hooks, std::nullopt).value_or(internal::RunnerTestHooks{});
  state_ = std::make_unique<internal::RunnerState>(*this, std::move(options), hooks);
  // Only now may SIGTERM or process exit call stop(), which needs state_.
  state_->Connect();
}

BaseRunner::~BaseRunner() { state_->Shutdown(); }

tessaro_grpc::RunnerItemOutput BaseRunner::get_runner_item_output_for_status(
    const tessaro_grpc::Status&) {
  throw NotImplementedError("get_runner_item_output_for_status() not implemented in base class.");
}

RunnerItemOutput BaseRunner::runner_item_predict(const RunnerItem&) {
  throw NotImplementedError("runner_item_predict() not implemented");
}

// Not a coroutine, as nothing is yielded: the error is thrown by the call itself, not by the first
// next() on the result.
Generator<RunnerItemOutput> BaseRunner::runner_item_generate(const RunnerItem&) {
  throw NotImplementedError("runner_item_generate() not implemented");
}

Generator<RunnerItemOutput> BaseRunner::runner_item_stream(Generator<RunnerItem>) {
  throw NotImplementedError("runner_item_stream() not implemented");
}

double BaseRunner::admission_control_backoff() const { return kTimeBeforeRetry; }

void BaseRunner::start() { state_->Start(); }

void BaseRunner::stop() { state_->Stop(); }

void BaseRunner::force_stop() { state_->ForceStop(); }

// Field names and their order come from the fields passed at construction, the values from
// runner_info. Two fields a and b give "a=..., b=..." on the second line.
std::string BaseRunner::ToString() const {
  const RunnerFields& fields = state_->fields();
  std::string out = "Runner Details: \n";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out +=
        fields[i].first + "=" + internal::RunnerFieldText(state_->runner_info(), fields[i].first);
  }
  return out + "\n";
}

const std::string& BaseRunner::runner_id() const { return state_->runner_id(); }
const std::string& BaseRunner::nodepool_id() const { return state_->nodepool_id(); }
const std::string& BaseRunner::compute_cluster_id() const { return state_->compute_cluster_id(); }
const std::string& BaseRunner::user_id() const { return state_->user_id(); }
const tessaro_grpc::Runner& BaseRunner::runner_info() const { return state_->runner_info(); }
int BaseRunner::num_parallel_polls() const { return state_->num_parallel_polls(); }
int BaseRunner::max_batch_inputs() const { return state_->max_batch_inputs(); }
const std::string& BaseRunner::runner_replica_id() const { return state_->runner_replica_id(); }
logging::Logger& BaseRunner::logger() const { return state_->logger(); }

}  // namespace tessaro_protocol

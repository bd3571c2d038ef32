#include "runner/worker_loop.h"

#include <cxxabi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "common/uuid.h"
#include "runner/abort.h"
#include "runner/constants.h"
#include "runner/process_hooks.h"
#include "runner/runner_metrics.h"
#include "runner/runner_state.h"
#include "runner/settings.h"
#include "runner/start_bound_thread.h"
#include "runner/truncation.h"
#include "sdk/message_text.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/health_flags.h"
#include "tessaro_protocol/common/logging.h"

namespace tessaro_protocol::internal {
namespace {

thread_local bool t_on_worker_pool_thread = false;

long ThreadId() {
  thread_local const long kThreadId = static_cast<long>(syscall(SYS_gettid));
  return kThreadId;
}

// The first response, then everything the receive path yields.
Generator<WorkElement> WorkItemStream(WorkElement first, UnbufferedStream<WorkElement>& rest) {
  co_yield std::move(first);
  while (std::optional<WorkElement> element = rest.next()) co_yield std::move(*element);
}

// Discards what remains of an item after an abort: the model's outputs, then
// the client's requests. `when` completes the debug lines.
void DrainAfterAbort(Generator<OutputElement>& outputs, WorkCall& call, const char* when) {
  auto& logger = tessaro_protocol::logging::GetLogger();
  logger.debug(std::string("Draining remaining output items from stream ") + when);
  try {
    while (outputs.next()) {
    }
  } catch (const std::exception& e) {
    logger.debug(std::string("Exception while draining output stream: ") + e.what());
  }
  logger.debug(std::string("Draining remaining request items ") + when);
  DrainCall(call);
}

// Statuses after which a new call may well succeed. Proxies and overloaded
// servers answer with INTERNAL, UNKNOWN, RESOURCE_EXHAUSTED or ABORTED as
// readily as with UNAVAILABLE; they count towards the fatal-exit rule all
// the same.
bool IsRecoverable(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
      return true;
    default:
      return false;
  }
}

bool IsRefusedCredentials(grpc::StatusCode code) {
  return code == grpc::StatusCode::UNAUTHENTICATED || code == grpc::StatusCode::PERMISSION_DENIED;
}

tessaro_grpc::Status ErrorStatus(const std::string& description, const std::exception_ptr& e) {
  tessaro_grpc::Status status;
  status.set_code(tessaro_grpc::RUNNER_PROCESSING_FAILED);
  status.set_description(description);
  const std::string text = ExceptionText(e);
  status.set_details(text);
  for (const std::string& line : SplitTraceLines(ExceptionTrace(e))) status.add_stack_trace(line);
  status.set_internal_details(text);
  return status;
}

// The text of the error output of an item the runner's stop cut short.
constexpr const char* kCutDescription =
    "The runner stopped before the item finished: its drain limit "
    "(TESSARO_DRAIN_TIMEOUT_SEC) passed. Retry the item on another runner.";

constexpr const char* kTooSlowDescription =
    "Receive queue in runner timed out waiting on a request from customer. Please send requests "
    "faster to the API.";

}  // namespace

struct WorkerLoop::Iteration {
  bool is_primary;
  int c;
  double loop_st;  // wall-clock start
  std::string orig_req_id;
  std::shared_ptr<SendQueue> send_queue;
  std::shared_ptr<tessaro_protocol::ApiStub> stub;  // the stub the call was opened on
  std::unique_ptr<WorkCall> call;
  std::string item_id;
  RetryBackoff* backoff;                      // the worker's
  std::shared_ptr<WorkCallQueue> call_queue;  // the worker's, for its calls in turn
  bool answer_noted = false;

  // What the metrics record. The call counts as an open work stream from
  // OpenCall() to Finish().
  bool stream_counted = false;
  // Set once an item arrived; the item is recorded when the iteration ends.
  std::optional<ItemMethod> method;
  bool in_flight_listed = false;  // in ItemsInFlight
  std::chrono::steady_clock::time_point item_start;
  bool first_output_seen = false;
  bool failed = false;  // the model failed, or an output carries a failure status
};

namespace {

bool IsFailureStatus(const RunnerItemOutput& output) {
  const auto code = output.multi_output_response().status().code();
  return code != tessaro_grpc::SUCCESS && code != tessaro_grpc::STATUS_CODE_UNSPECIFIED;
}

}  // namespace

bool OnWorkerPoolThread() { return t_on_worker_pool_thread; }

WorkerLoop::WorkerLoop(BaseRunner& runner, Connection& connection, const RequestBuilder& requests,
                       std::shared_ptr<Clock> clock, std::atomic<bool>& stopping)
    : runner_(runner),
      connection_(connection),
      requests_(requests),
      clock_(std::move(clock)),
      stopping_(stopping),
      logger_(tessaro_protocol::logging::GetLogger()),
      metrics_(RunnerMetrics::Get()) {}

WorkerLoop::~WorkerLoop() { ShutdownPool(/*wait=*/true, /*cancel_futures=*/false); }

std::shared_ptr<ThreadPool> WorkerLoop::pool() const {
  MutexLock lock(&pool_mu_);
  return pool_;
}

void WorkerLoop::AdoptPool(std::shared_ptr<ThreadPool> pool) {
  MutexLock lock(&pool_mu_);
  pool_ = std::move(pool);
}

void WorkerLoop::ShutdownPool(bool wait, bool cancel_futures) {
  if (std::shared_ptr<ThreadPool> workers = pool()) workers->Shutdown(wait, cancel_futures);
}

void WorkerLoop::Run() {
  const int polls = runner_.num_parallel_polls();
  logger_.info("Starting %d threads...", polls);
  ScopedGaugeAdd limit(metrics_.workers_limit, polls);
  // Ctrl-C while the loop runs: stop at once; the process then ends with
  // status 130, once every runner that runs has been force-stopped.
  InterruptHandlerScope interrupt([this] {
    logger_.info("KeyboardInterrupt caught by main thread. Shutting down...");
    runner_.force_stop();
  });
  if (polls == 1) {
    RunWorker(/*is_primary=*/true);
    return;
  }
  auto workers = std::make_shared<ThreadPool>(polls, "runner-worker");
  AdoptPool(workers);
  constexpr int kPrimaryThreadIdx = 0;
  logger_.debug("Primary thread index: %d", kPrimaryThreadIdx);
  std::vector<Future<Unit>> futures;
  for (int i = 0; i < polls; ++i) {
    // A stop during start-up is a clean stop: no more workers are started.
    if (stopping_) break;
    try {
      futures.push_back(workers->Submit([this, i] {
        t_on_worker_pool_thread = true;
        try {
          RunWorker(i == kPrimaryThreadIdx);
        } catch (abi::__forced_unwind&) {
          throw;  // a cancelled thread must unwind
        } catch (...) {
          // The error ends start(), and the other workers must not outlive
          // it: they stop after the item in hand, and start() waits for them.
          stopping_ = true;
          CancelWaitingCalls();
          throw;
        }
      }));
    } catch (const ExecutorShutdownError&) {
      break;  // stop() shut the pool down between the check and the submission
    }
    // The delay is written as Python writes a float ("0.02"), the thread's
    // number by the logger's printf-style formatting.
    logger_.debug("Sleeping for %s second before starting thread %d",
                  fmt::format("{}", kTimeDelayBetweenThreadStarts), i + 1);
    clock_->SleepFor(Seconds(kTimeDelayBetweenThreadStarts));
  }
  std::exception_ptr first_error;
  for (Future<Unit>& future : futures) {
    try {
      future.Get();
    } catch (const CancelledError&) {
      // force_stop() withdrew a worker that had not started.
    } catch (...) {
      if (!first_error) first_error = std::current_exception();
    }
  }
  workers->Shutdown(/*wait=*/true);
  if (first_error) std::rethrow_exception(first_error);
}

void WorkerLoop::RunWorker(bool is_primary) {
  ScopedStartBoundThread start_bound;
  ScopedGaugeAdd worker(metrics_.workers, 1);
  int c = 0;
  RetryBackoff retry_backoff;
  // One completion queue for the worker's calls, one after another: a
  // queue of its own per call would cost every item its making and its
  // teardown.
  const auto call_queue = std::make_shared<WorkCallQueue>();
  while (!stopping_) {
    if (!runner_.check_admission()) {
      const double backoff = runner_.admission_control_backoff();
      logger_.debug("Model busy. Thread %d sleeping for admission control backoff %d seconds",
                    ThreadId(), static_cast<int>(backoff));
      clock_->SleepFor(Seconds(backoff));
      continue;
    }
    const bool keep_going = RunIteration(is_primary, c, retry_backoff, call_queue);
    ++c;
    if (!keep_going) return;
  }
}

bool WorkerLoop::RunIteration(bool is_primary, int c, RetryBackoff& backoff,
                              const std::shared_ptr<WorkCallQueue>& call_queue) {
  Iteration it{.is_primary = is_primary,
               .c = c,
               .loop_st = clock_->WallSeconds(),
               .backoff = &backoff,
               .call_queue = call_queue};
  std::exception_ptr pass_on;
  bool interrupted = false;
  try {
    if (OpenCall(it)) {
      CallContext context{.tasks = RunnerState::Of(runner_).task_registry(),
                          .clock = clock_.get(),
                          .loop_st = it.loop_st,
                          .orig_req_id = it.orig_req_id,
                          .send_queue = it.send_queue,
                          .stopping = &stopping_};
      UnbufferedStream<WorkElement> work(ReceiveWork(*it.call, context));
      if (std::optional<WorkElement> first = WaitForFirstItem(it, work)) {
        Serve(it, std::move(*first), work);
      }
      RecordItem(it);
    }
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread must unwind
  } catch (...) {
    switch (HandleError(it)) {
      case ErrorAction::kContinue:
        break;
      case ErrorAction::kInterrupt:
        interrupted = true;
        break;
      case ErrorAction::kPassOn:
        pass_on = std::current_exception();
        break;
    }
    RecordItem(it);
  }
  Finish(it);
  if (pass_on) std::rethrow_exception(pass_on);
  return !interrupted;
}

bool WorkerLoop::OpenCall(Iteration& it) {
  tessaro_protocol::logging::ClearLoggerContext();
  it.orig_req_id = "runner-" + NewUuidHex() + (it.is_primary ? "-p" : "");
  tessaro_protocol::logging::SetLoggerContext(it.orig_req_id, it.orig_req_id);
  tessaro_protocol::Metadata metadata = {{kRunnerRequestIdMetadataKey, it.orig_req_id}};
  const tessaro_protocol::Metadata& auth = RunnerState::Of(runner_).auth_helper().metadata();
  if (!auth.empty()) metadata.push_back(auth[0]);
  HealthFlags::is_alive = true;
  logger_.debug("Loop iteration: %d for thread %d", it.c, ThreadId());
  it.loop_st = clock_->WallSeconds();
  it.send_queue = std::make_shared<SendQueue>();
  it.stub = connection_.stub();
  if (!it.stub) {
    // No channel could be made so far: try again after a pause instead of
    // failing every iteration at once.
    const Duration pause = it.backoff->NextPause();
    logger_.warning("No gRPC channel to the API yet; creating one and retrying in %.1f seconds.",
                    ToSeconds(pause));
    connection_.Refresh();
    Pause(pause);
    return false;
  }
  it.send_queue->Put(requests_.StreamStart(
      it.is_primary ? RunnerState::Of(runner_).task_registry()->RunningItemIds()
                    : std::vector<std::string>{}));
  it.call = std::make_unique<WorkCall>(*it.stub, metadata,
                                       std::chrono::seconds(kRequestStreamTotalTimeout),
                                       it.send_queue, clock_, it.call_queue);
  it.stream_counted = true;
  metrics_.stream_connected[static_cast<int>(ConnectionKind::kWork)]->Increment();
  return true;
}

std::optional<WorkElement> WorkerLoop::WaitForFirstItem(Iteration& it,
                                                        UnbufferedStream<WorkElement>& work) {
  WaitingCalls::Registration waiting(waiting_calls_, *it.call, stopping_);
  const auto start = std::chrono::steady_clock::now();
  std::optional<WorkElement> first;
  try {
    first = work.next();
  } catch (...) {
    RecordPoll(PollResult::kError, start);
    throw;
  }
  RecordPoll(first && !IsEndOfQueue(*first) ? PollResult::kItem : PollResult::kEmpty, start);
  return first;
}

void WorkerLoop::RecordPoll(PollResult result, std::chrono::steady_clock::time_point start) {
  if (!metrics::Enabled()) return;
  metrics_.polls[static_cast<int>(result)]->Increment();
  metrics_.poll_duration->Observe(SecondsSince(start));
}

void WorkerLoop::RecordItem(Iteration& it) {
  if (!it.method) return;
  const ItemMethod method = *it.method;
  it.method.reset();
  metrics_.items_in_flight->Decrement();
  if (it.in_flight_listed) ItemsInFlight::Get().Remove(it.item_id);
  if (!metrics::Enabled()) return;
  // A cancelled item often ends like any other (the model returns early,
  // or fails because it was stopped): the abort it got decides.
  ItemOutcome outcome = it.failed ? ItemOutcome::kError : ItemOutcome::kOk;
  if (IsRecentlyAborted(it.item_id)) outcome = ItemOutcome::kCancelled;
  const int m = static_cast<int>(method), o = static_cast<int>(outcome);
  metrics_.items[m][o]->Increment();
  metrics_.item_duration[m][o]->Observe(SecondsSince(it.item_start));
}

void WorkerLoop::Serve(Iteration& it, WorkElement first, UnbufferedStream<WorkElement>& work) {
  if (IsEndOfQueue(first)) {
    logger_.debug("The client's request stream ended before any work arrived.");
    return;
  }
  auto& response = std::get<tessaro_grpc::MultiRunnerItemResponse>(first);
  if (response.runner_items_size() > 1) {
    throw GenericError(std::string("More than one item is not supported currently. Please "
                                   "contact ") +
                       kSupportEmail);
  }
  tessaro_protocol::logging::SetLoggerContext(response.status().req_id(), it.orig_req_id);
  it.item_id = response.runner_items(0).id();
  SetItemId(it.item_id);
  const auto method_type = response.runner_items(0).processing_info().runner_method_type();
  it.method = MethodOf(method_type);
  it.item_start = std::chrono::steady_clock::now();
  metrics_.items_in_flight->Increment();
  if (metrics::Enabled()) {
    it.in_flight_listed = true;
    ItemsInFlight::Get().Add(it.item_id);
  }
  Hold(it);
  if (it.send_queue->sealed()) return;  // cut as it arrived: the runner stops
  Dispatch dispatch(runner_, it.is_primary);
  Generator<OutputElement> outputs =
      dispatch.Build(WorkItemStream(std::move(first), work), method_type);
  logger_.debug("Before stream iterator");
  const double st = clock_->WallSeconds();
  PostOutputs(it, outputs);
  logger_.debug("Duration of stream iterator %f", clock_->WallSeconds() - st);
}

void WorkerLoop::PostOutputs(Iteration& it, Generator<OutputElement>& outputs) {
  const bool extra_logs = RunnerSettings().extra_logs;
  while (std::optional<OutputElement> result = outputs.next()) {
    // The model is through with the item: a call the API ended meanwhile
    // (it may, once a predict item's output and end arrived) aborts nothing.
    // Aborting here would stop the video task a task item just started.
    if (IsEndOfQueue(*result)) {
      if (extra_logs) logger_.debug("result was END_OF_QUEUE, breaking out of loop.");
      it.send_queue->Put(kEndOfQueue);
      return;
    }
    if (it.call->done() || it.call->cancelled()) {
      if (extra_logs) logger_.debug("Protocol is done, stopping the stream loop.");
      if (!it.item_id.empty()) TriggerAbort(RunnerState::Of(runner_).task_registry(), it.item_id);
      DrainAfterAbort(outputs, *it.call, "after abort");
      return;
    }
    if (extra_logs) {
      logger_.debug("Posting result for item %s %s", it.item_id,
                    MessageText(std::get<RunnerItemOutput>(*result)));
    }
    auto& output = std::get<RunnerItemOutput>(*result);
    if (!it.first_output_seen) {
      it.first_output_seen = true;
      if (it.method && *it.method != ItemMethod::kPredict) {
        ObserveMetric(metrics_.first_output[static_cast<int>(*it.method)],
                      SecondsSince(it.item_start));
      }
    }
    if (IsFailureStatus(output)) it.failed = true;
    // A predict item has one output: with it, its requests are complete, and
    // a stop's drain limit can no longer cut the item short.
    const bool last = it.method == ItemMethod::kPredict;
    auto post = [&](tessaro_grpc::PostRunnerItemOutputsRequest request) {
      if (last) {
        it.send_queue->PutLast(std::move(request));
      } else {
        it.send_queue->Put(std::move(request));
      }
    };
    const Truncation truncation = TruncateRunnerItemOutput(output, logger_);
    if (truncation == Truncation::kTooLarge) {
      // The client hears why its output is missing rather than nothing.
      CountMetric(metrics_.outputs_replaced);
      it.failed = true;
      const tessaro_grpc::Status status = output.multi_output_response().status();
      post(requests_.Error(it.item_id, status, std::move(output)));
    } else {
      if (truncation == Truncation::kTruncated) CountMetric(metrics_.outputs_truncated);
      post(requests_.Output(it.item_id, std::move(output)));
    }
    if (!it.item_id.empty() && IsRecentlyAborted(it.item_id)) {
      logger_.debug("Item " + it.item_id +
                    " found in recently aborted IDs, cancelling result stream");
      // An item the stop cut short has its error output queued before the
      // end of its requests: the call must stay up to send them.
      if (!it.send_queue->sealed()) it.call->cancel();
      DrainAfterAbort(outputs, *it.call, "after abort detection");
      return;
    }
  }
}

WorkerLoop::ErrorAction WorkerLoop::HandleError(Iteration& it) {
  // A call that failed after the API answered it still found the API.
  NoteAnswer(it);
  if (it.method) it.failed = true;
  try {
    throw;
  } catch (const KeyboardInterrupt&) {
    logger_.info("Worker thread interrupted, exiting.");
    if (it.call) it.call->cancel();
    logger_.exception("Worker thread interrupted");
    return ErrorAction::kInterrupt;
  } catch (const GrpcError& e) {
    if (stopping_ && e.code() == grpc::StatusCode::CANCELLED) {
      // stop() ended a call that was waiting for work: nothing to recover.
      logger_.debug("Work call cancelled because the runner is stopping.");
    } else if (IsRecoverable(e.code())) {
      CountRpcError(ConnectionKind::kWork, e.code());
      logger_.info("Encountered a recoverable gRPC error: %s. Reconnecting...",
                   GrpcCodeName(e.code()));
      // The item in hand is not lost without a word, as far as the call
      // still takes requests.
      if (!it.item_id.empty()) PostError(it, "Failed to process with runner");
      connection_.RecordErrorOrExit();
      Reconnect(it);
    } else if (IsRefusedCredentials(e.code())) {
      CountRpcError(ConnectionKind::kWork, e.code());
      logger_.error(
          "The API refused the runner's credentials (%s): check the user id and "
          "TESSARO_PAT or TESSARO_SESSION_TOKEN.",
          e.what());
      return ErrorAction::kPassOn;
    } else {
      CountRpcError(ConnectionKind::kWork, e.code());
      logger_.exception("Encountered a non-recoverable gRPC error: %s", e.what());
      return ErrorAction::kPassOn;
    }
  } catch (const RequestStreamTimeout&) {
    Reconnect(it);
  } catch (const RequestStreamEmpty&) {
    PostError(it, kTooSlowDescription);
  } catch (const RequestStreamUserTooSlow&) {
    PostError(it, kTooSlowDescription);
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread must unwind
  } catch (...) {
    if (it.send_queue && it.send_queue->sealed()) {
      // The stop cut the item short and the API has its error output; the
      // model failing as it is aborted is no news.
      logger_.info("Item %s ended after the stop cut it short: %s", it.item_id,
                   ExceptionText(std::current_exception()));
      return ErrorAction::kContinue;
    }
    // Anything else the model or the work raised, exception object or not,
    // fails the item; the worker goes on.
    logger_.exception(ExceptionText(std::current_exception()));
    PostError(it, "Failed to process with runner");
  }
  return ErrorAction::kContinue;
}

void WorkerLoop::Finish(Iteration& it) {
  NoteAnswer(it);
  Release(it);
  if (it.send_queue) it.send_queue->Put(kEndOfQueue);
  SetItemId(std::nullopt);
  if (it.stream_counted) {
    it.stream_counted = false;
    metrics_.stream_connected[static_cast<int>(ConnectionKind::kWork)]->Decrement();
  }
  logger_.debug("Loop iteration: %d for thread %d completed in %f seconds.", it.c, ThreadId(),
                clock_->WallSeconds() - it.loop_st);
  it.call.reset();
}

void WorkerLoop::Reconnect(const Iteration& it) {
  CountMetric(metrics_.reconnects[static_cast<int>(ConnectionKind::kWork)]);
  connection_.Refresh(it.stub);
  Pause(it.backoff->NextPause());
}

void WorkerLoop::NoteAnswer(Iteration& it) {
  if (it.answer_noted || !it.call || !it.call->answered()) return;
  it.answer_noted = true;
  connection_.RecordSuccess();
  it.backoff->Reset();
}

void WorkerLoop::Pause(Duration duration) {
  // Steps no longer than the pause the runner always made, so that a stop
  // is seen as soon as it was before the pauses grew.
  const Duration step = Seconds(kTimeBeforeRetry);
  while (duration > Duration::zero() && !stopping_) {
    const Duration now = std::min(duration, step);
    clock_->SleepFor(now);
    duration -= now;
  }
}

void WorkerLoop::PostError(Iteration& it, const std::string& description) {
  if (!it.send_queue) return;
  tessaro_grpc::Status status = ErrorStatus(description, std::current_exception());
  std::optional<RunnerItemOutput> output;
  try {
    output = runner_.get_runner_item_output_for_status(status);
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread must unwind
  } catch (...) {
    // The failure still reaches the API through the request's own status.
    logger_.error("get_runner_item_output_for_status() failed: " +
                  ExceptionText(std::current_exception()));
  }
  it.send_queue->Put(requests_.Error(it.item_id, status, std::move(output)));
}

void WorkerLoop::Hold(Iteration& it) {
  bool cut_now;
  {
    MutexLock lock(&held_mu_);
    held_[&it] = {it.item_id, it.send_queue};
    cut_now = cutting_;
  }
  if (cut_now) Cut(it.item_id, *it.send_queue);
}

void WorkerLoop::Release(Iteration& it) {
  MutexLock lock(&held_mu_);
  if (held_.erase(&it) > 0) held_cv_.notify_all();
}

int WorkerLoop::HeldItemCount() {
  MutexLock lock(&held_mu_);
  return static_cast<int>(held_.size());
}

bool WorkerLoop::WaitForHeldItems(Duration limit) {
  MutexLock lock(&held_mu_);
  return held_cv_.wait_for(lock.native(), limit,
                           [this]() TESSARO_REQUIRES(held_mu_) { return held_.empty(); });
}

int WorkerLoop::CutHeldItems() {
  std::vector<std::pair<std::string, std::shared_ptr<SendQueue>>> held;
  {
    MutexLock lock(&held_mu_);
    cutting_ = true;
    for (const auto& [iteration, item] : held_) held.push_back(item);
  }
  int cut = 0;
  for (const auto& [item_id, send_queue] : held) {
    if (Cut(item_id, *send_queue)) ++cut;
  }
  return cut;
}

bool WorkerLoop::Cut(const std::string& item_id, SendQueue& send_queue) {
  tessaro_grpc::Status status;
  status.set_code(tessaro_grpc::RUNNER_NEEDS_RETRY);
  status.set_description(kCutDescription);
  // The output is made here rather than by the model, which is still busy
  // with the item on its worker.
  RunnerItemOutput output;
  *output.mutable_multi_output_response()->mutable_status() = status;
  if (!send_queue.Seal(requests_.Error(item_id, status, std::move(output)))) return false;
  logger_.warning("Item %s cut short: the runner stops and its drain limit passed", item_id);
  TriggerAbort(RunnerState::Of(runner_).task_registry(), item_id);
  return true;
}

}  // namespace tessaro_protocol::internal

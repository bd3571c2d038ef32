// The long-poll loop: worker threads that each open a work call, announce
// themselves, wait for work, run it through the model, post every output on
// the same call, and start over.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "common/uuid.h"
#include "runner/buffered_stream.h"
#include "runner/dispatch.h"
#include "runner/process_hooks.h"
#include "runner/receive_path.h"
#include "runner/settings.h"
#include "runner/work_call.h"
#include "sdk/message_text.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/health_flags.h"
#include "tessaro_protocol/common/logging.h"
#include "tessaro_protocol/runner/base_runner.h"
#include "tessaro_protocol/runner/cancellation.h"
#include "tessaro_protocol/runner/constants.h"

namespace tessaro_protocol {
namespace {

using tessaro_grpc::PostRunnerItemOutputsRequest;

// The system call runs once per thread, on its first use here; later calls return the cached
// kernel id.
long ThreadId() {
  thread_local const long id = static_cast<long>(syscall(SYS_gettid));
  return id;
}

// The first response, then everything the receive path yields.
Generator<WorkElement> WorkItemStream(WorkElement first, UnbufferedStream<WorkElement>& rest) {
  // RunIteration already pulled this element out of `rest` to learn the method type, so it has to
  // be replayed ahead of the others. `rest` is held by reference and must outlive this generator.
  co_yield std::move(first);
  while (std::optional<WorkElement> element = rest.next()) co_yield std::move(*element);
}

// Pulls and discards outputs until the generator ends. An exception ends the draining and is only
// logged, because the callers have already given up on the call.
void DrainOutputs(Generator<OutputElement>& outputs) {
  try {
    while (outputs.next()) {
    }
  } catch (const std::exception& e) {
    tessaro_protocol::logging::logger().debug(
        std::string("Exception while draining output stream: ") + e.what());
  }
}

// Tells RunIteration which gRPC failures mean "reconnect and go on"; other codes are rethrown and
// end the worker. CANCELLED during a stop is handled before this is asked.
bool IsRecoverable(grpc::StatusCode code) {
  return code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::UNAVAILABLE ||
         code == grpc::StatusCode::DEADLINE_EXCEEDED;
}

// Puts the same exception text in the details and the internal details, and adds the trace one
// line per entry.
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

constexpr const char* kTooSlowDescription =
    "Receive queue in runner timed out waiting on a request from customer. Please send requests "
    "faster to the API.";

}  // namespace

// Builds the message that opens each work call. Only the primary worker reports task item ids in
// the internal details; the others send an empty string.
PostRunnerItemOutputsRequest BaseRunner::StreamStartRequest(bool is_primary_thread) {
  PostRunnerItemOutputsRequest request;
  *request.mutable_user_app_id() = user_app_id();
  request.set_runner_id(runner_id_);
  request.set_runner_replica_id(runner_replica_id_);
  request.set_nodepool_id(nodepool_id_);
  request.set_compute_cluster_id(compute_cluster_id_);
  auto* status = request.mutable_status();
  status->set_code(tessaro_grpc::RUNNER_STREAM_START);
  status->set_description("Success");
  status->set_internal_details(is_primary_thread ? _task_runner_item_ids() : "");
  return request;
}

PostRunnerItemOutputsRequest BaseRunner::OutputRequest(const std::string& item_id,
                                                       RunnerItemOutput output) const {
  PostRunnerItemOutputsRequest request;
  *request.mutable_user_app_id() = user_app_id();
  request.set_runner_item_id(item_id);
  request.set_runner_id(runner_id_);
  request.set_nodepool_id(nodepool_id_);
  request.set_compute_cluster_id(compute_cluster_id_);
  request.mutable_status()->set_code(tessaro_grpc::SUCCESS);
  request.mutable_status()->set_description("Success");
  // Swapping takes the content of the by-value parameter instead of copying a possibly large
  // output.
  request.add_runner_item_outputs()->Swap(&output);
  return request;
}

// Reports the failure twice: as the request's own status, and as an output that
// get_runner_item_output_for_status() makes from it. The second is optional, so an exception there
// is logged and the request is still returned.
PostRunnerItemOutputsRequest BaseRunner::ErrorOutputRequest(const std::string& item_id,
                                                            const tessaro_grpc::Status& status) {
  PostRunnerItemOutputsRequest request;
  *request.mutable_user_app_id() = user_app_id();
  request.set_runner_id(runner_id_);
  request.set_nodepool_id(nodepool_id_);
  request.set_compute_cluster_id(compute_cluster_id_);
  request.set_runner_item_id(item_id);
  *request.mutable_status() = status;
  try {
    *request.add_runner_item_outputs() = get_runner_item_output_for_status(status);
  } catch (const std::exception& e) {
    // The failure still reaches the API through the request's own status.
    request.clear_runner_item_outputs();
    logger_->error(std::string("get_runner_item_output_for_status() failed: ") + e.what());
  }
  return request;
}

void BaseRunner::ApplyFatalExitRule() {
  auto [count, since_success] = RecordConnError();
  // Both limits must be passed. A burst of errors soon after a success does not end the process,
  // nor do a few errors spread over a long time.
  if (count > MAX_CONN_ERRORS && since_success > max_conn_error_interval_sec_) {
    logger_->fatal("Exceeded max consecutive errors in the last %d seconds. Exiting.",
                   max_conn_error_interval_sec_);
    // _exit() runs no exit handlers and flushes no stdio buffers, so stderr is flushed by hand to
    // keep the fatal message.
    std::fflush(stderr);
    _exit(1);
  }
}

void BaseRunner::start() {
  if (RunnerSettings().TESSARO_CONTROL_CHANNEL_ENABLE) {
    StartControlConnection();
    logger_->info("Control connection thread started");
  } else {
    logger_->info("Control connection thread disabled by TESSARO_CONTROL_CHANNEL_ENABLE");
  }
  // Blocks until the workers end, which is why the control connection is started first.
  _long_poll_loop();
}

void BaseRunner::_long_poll_loop() {
  logger_->info("Starting %d threads...", num_parallel_polls_);
  // Ctrl-C while the loop runs: stop at once and leave with status 130.
  InterruptHandlerScope interrupt([this] {
    logger_->info("KeyboardInterrupt caught by main thread. Shutting down...");
    force_stop();
    std::fflush(stderr);
    _exit(130);
  });
  // A single worker runs on the calling thread without a pool, so its errors leave start()
  // directly.
  if (num_parallel_polls_ == 1) {
    _single_thread_loop(/*is_primary_thread=*/true);
    return;
  }
  auto workers = std::make_shared<ThreadPool>(num_parallel_polls_, "runner-worker");
  set_pool(workers);
  const int primary_thread_idx = 0;
  logger_->debug("Primary thread index: %d", primary_thread_idx);
  std::vector<Future<Unit>> futures;
  for (int i = 0; i < num_parallel_polls_; ++i) {
    futures.push_back(workers->Submit(
        [this, i, primary_thread_idx] { _single_thread_loop(i == primary_thread_idx); }));
    // Formatted in two steps: fmt fills in the delay and leaves %d alone, which the logger then
    // replaces with i + 1.
    logger_->debug(fmt::format("Sleeping for {} second before starting thread %d",
                               TIME_DELAY_BETWEEN_THREAD_STARTS),
                   i + 1);
    // Spaces the workers out, so that they do not all open their calls at the same moment.
    clock_->SleepFor(Seconds(TIME_DELAY_BETWEEN_THREAD_STARTS));
  }
  for (Future<Unit>& future : futures) {
    try {
      future.Get();
    } catch (const CancelledError&) {
      // force_stop() withdrew a worker that had not started.
    } catch (...) {
      // The error ends start(); the other workers must not outlive it.
      is_stop_ = true;
      throw;
    }
  }
  workers->Shutdown(/*wait=*/true);
}

// Runs one work call after another. is_stop_ is read only between iterations, so the flag alone
// does not break off an item in hand. `c` counts the iterations that ran, not the admission
// pauses.
void BaseRunner::_single_thread_loop(bool is_primary_thread) {
  int c = 0;
  while (!is_stop_) {
    if (!check_admission()) {
      const double backoff = admission_control_backoff();
      // The cast drops the fraction in the log only: a backoff of 0.5 is logged as 0 but still
      // sleeps half a second.
      logger_->debug("Model busy. Thread %d sleeping for admission control backoff %d seconds",
                     ThreadId(), static_cast<int>(backoff));
      clock_->SleepFor(Seconds(backoff));
      continue;
    }
    const bool keep_going = RunIteration(is_primary_thread, c);
    ++c;
    if (!keep_going) return;
  }
}

// Registers a work call whose worker waits for its first item, so that
// stop() can end it; a stop that came first cancels it at once.
class BaseRunner::WaitingCallRegistration {
 public:
  WaitingCallRegistration(BaseRunner& runner, WorkCall& call) : runner_(runner), call_(call) {
    // The call is listed and is_stop_ is read under one lock. A stop that sets the flag before
    // walking the list under this lock therefore either finds the call or is noticed here.
    std::lock_guard lock(runner_.waiting_calls_mu_);
    runner_.waiting_calls_.push_back(&call_);
    if (runner_.is_stop_) call_.cancel();
  }
  // Also runs when the wait throws, so the list never keeps a pointer to a call that is about to
  // be destroyed.
  ~WaitingCallRegistration() {
    std::lock_guard lock(runner_.waiting_calls_mu_);
    std::erase(runner_.waiting_calls_, &call_);
  }

 private:
  BaseRunner& runner_;
  WorkCall& call_;
};

// Carries one work call from its start message to its end mark. Returns false only after an
// interrupt; errors that must end the worker are rethrown after the cleanup at the bottom, and all
// other outcomes return true so that the loop opens a new call.
bool BaseRunner::RunIteration(bool is_primary_thread, int c) {
  auto& logger = *logger_;
  const bool extra_logs = RunnerSettings().EXTRA_LOGS;
  const long thread_id = ThreadId();
  double loop_st = clock_->WallSeconds();
  std::shared_ptr<SendQueue> send_queue;
  std::shared_ptr<tessaro::ApiStub> current_stub_for_rpc;
  std::unique_ptr<WorkCall> call;
  std::string item_id;
  // Holds an error that must leave this method until the queue is closed and the call destroyed.
  std::exception_ptr pass_on;
  bool interrupted = false;

  // Must be called from inside a catch handler, since it reads the current exception. `item_id` is
  // still empty if the failure came before the first item.
  auto post_error = [&](const std::string& description) {
    tessaro_grpc::Status status = ErrorStatus(description, std::current_exception());
    if (send_queue) send_queue->Put(ErrorOutputRequest(item_id, status));
  };
  // The pause keeps a lasting connection failure from turning the worker loop into a busy loop.
  auto reconnect = [&] {
    _update_stub(current_stub_for_rpc);
    clock_->SleepFor(Seconds(TIME_BEFORE_RETRY));
  };

  try {
    tessaro_protocol::logging::clear_logger_context();
    std::string orig_req_id = "runner-" + NewUuidHex() + (is_primary_thread ? "-p" : "");
    tessaro_protocol::logging::set_logger_context(orig_req_id, orig_req_id);
    tessaro::Metadata grpc_metadata = {{REQ_ID_METADATA_REQUEST_KEY, orig_req_id}};
    if (!auth_helper().metadata().empty()) grpc_metadata.push_back(auth_helper().metadata()[0]);
    HealthFlags::is_alive = true;
    logger.debug("Loop iteration: %d for thread %d", c, thread_id);
    loop_st = clock_->WallSeconds();
    // A new queue for each call, so an end mark left from the previous call cannot end this one.
    send_queue = std::make_shared<SendQueue>();
    // This shared pointer keeps the stub alive for the whole call, even if the runner's stub is
    // replaced meanwhile.
    current_stub_for_rpc = stub();
    if (!current_stub_for_rpc) {
      // No channel could be made so far: try again after a pause instead of
      // failing every iteration at once.
      logger.warning("No gRPC channel to the API yet; creating one and retrying in %.1f seconds.",
                     TIME_BEFORE_RETRY);
      _update_stub();
      clock_->SleepFor(Seconds(TIME_BEFORE_RETRY));
    } else {
      // Queued before the call exists, so that it is the first message the call finds to send.
      send_queue->Put(StreamStartRequest(is_primary_thread));
      call = std::make_unique<WorkCall>(*current_stub_for_rpc, grpc_metadata,
                                        std::chrono::seconds(REQUEST_STREAM_TOTAL_TIMEOUT),
                                        send_queue, clock_);
      CallContext context{this,        clock_.get(), loop_st, GRPC_STREAM_FUTURE_TIMEOUT,
                          orig_req_id, send_queue};
      UnbufferedStream<WorkElement> peek_iterator(receive_iterator(*call, c, context));
      std::optional<WorkElement> first;
      {
        // Covers only the wait for the first item. Once that has arrived the call is off the list,
        // and a stop no longer cancels it through there.
        WaitingCallRegistration waiting(*this, *call);
        first = peek_iterator.next();
      }
      if (first && IsEndOfQueue(*first)) {
        logger.debug("The client's request stream ended before any work arrived.");
      } else if (first) {
        auto& response = std::get<tessaro_grpc::MultiRunnerItemResponse>(*first);
        if (response.runner_items_size() > 1) {
          throw GenericError(std::string("More than one item is not supported currently. Please "
                                         "contact ") +
                             SUPPORT_EMAIL);
        }
        tessaro_protocol::logging::set_logger_context(response.status().req_id(), orig_req_id);
        item_id = response.runner_items(0).id();
        _set_item_id(item_id);
        // Copied out before `first` is moved into the work stream below; `response` refers into it
        // and must not be used after the move.
        const auto method_type = response.runner_items(0).processing_info().runner_method_type();
        // Declared before `outputs`, so it is destroyed after the generators that use it.
        Dispatch dispatch(*this, is_primary_thread);
        Generator<OutputElement> outputs =
            dispatch.Build(WorkItemStream(std::move(*first), peek_iterator), method_type);
        logger.debug("Before stream iterator");
        const double st = clock_->WallSeconds();
        // Each pull may run the model, so a finished or cancelled call is noticed only after the
        // next output is computed; that output is dropped.
        while (std::optional<OutputElement> result = outputs.next()) {
          if (call->done() || call->cancelled()) {
            if (extra_logs) logger.debug("Protocol is done, stopping the stream loop.");
            if (!item_id.empty()) _trigger_abort(task_registry(), item_id);
            logger.debug("Draining remaining output items from stream after abort");
            DrainOutputs(outputs);
            logger.debug("Draining remaining request items after abort");
            DrainCall(*call);
            break;
          }
          if (extra_logs) {
            logger.debug("Posting result for item %s %s", item_id,
                         IsEndOfQueue(*result) ? std::string("END_OF_QUEUE")
                                               : MessageText(std::get<RunnerItemOutput>(*result)));
          }
          if (IsEndOfQueue(*result)) {
            if (extra_logs) logger.debug("result was END_OF_QUEUE, breaking out of loop.");
            send_queue->Put(END_OF_QUEUE);
            break;
          }
          auto& output = std::get<RunnerItemOutput>(*result);
          _truncate_runner_item_output(output);
          send_queue->Put(OutputRequest(item_id, std::move(output)));
          // Checked after the output is queued. Here the call may still be open, so unlike the
          // branch above this one cancels it before draining.
          if (!item_id.empty() && IsRecentlyAborted(item_id)) {
            logger.debug("Item " + item_id +
                         " found in recently aborted IDs, cancelling result stream");
            call->cancel();
            logger.debug("Draining remaining output items from stream after abort detection");
            DrainOutputs(outputs);
            logger.debug("Draining remaining request items after abort detection");
            DrainCall(*call);
            break;
          }
        }
        logger.debug("Duration of stream iterator %f", clock_->WallSeconds() - st);
      }
    }
  } catch (const KeyboardInterrupt&) {
    logger.info("Worker thread interrupted, exiting.");
    if (call) call->cancel();
    logger.exception("Worker thread interrupted");
    interrupted = true;
  } catch (const ValueError& e) {
    // A closed channel is recognised by its message text alone. It leads to a reconnect but does
    // not count towards the fatal exit rule; any other ValueError ends the worker.
    if (std::string(e.what()).find("Cannot invoke RPC: Channel closed!") != std::string::npos) {
      logger.warning("ValueError: %s. This is a recoverable connection error.", e.what());
      reconnect();
    } else {
      pass_on = std::current_exception();
    }
  } catch (const GrpcError& e) {
    // Has to come before the IsRecoverable() test, which accepts CANCELLED too: a normal stop
    // would otherwise be counted as a connection error and followed by a reconnect.
    if (is_stop_ && e.code() == grpc::StatusCode::CANCELLED) {
      // stop() ended a call that was waiting for work: nothing to recover.
      logger.debug("Work call cancelled because the runner is stopping.");
    } else if (IsRecoverable(e.code())) {
      logger.info("Encountered a recoverable gRPC error: %s. Reconnecting...",
                  GrpcCodeName(e.code()));
      ApplyFatalExitRule();
      reconnect();
    } else {
      logger.exception("Encountered a non-recoverable gRPC error: %s", e.what());
      pass_on = std::current_exception();
    }
  } catch (const RequestStreamTimeout&) {
    // Nothing is posted and no connection error is recorded; the worker just opens a new call.
    reconnect();
  } catch (const RequestStreamEmpty&) {
    post_error(kTooSlowDescription);
  } catch (const RequestStreamUserTooSlow&) {
    post_error(kTooSlowDescription);
  } catch (const std::exception& e) {
    // Any other failure is reported to the client for this item, and the worker goes on with the
    // next call.
    logger.exception(e.what());
    post_error("Failed to process with runner");
  }

  // Reached on every handled path, after any error output, so the end mark follows it in the
  // queue. The queue is null only if the iteration failed before making it.
  if (send_queue) send_queue->Put(END_OF_QUEUE);
  _set_item_id(std::nullopt);
  logger.debug("Loop iteration: %d for thread %d completed in %f seconds.", c, thread_id,
               clock_->WallSeconds() - loop_st);
  // The streams and generators that refer to the call ended with the try block, so it can be
  // destroyed now, before an error is passed on.
  call.reset();
  if (pass_on) std::rethrow_exception(pass_on);
  return !interrupted;
}

}  // namespace tessaro_protocol

/*
 * Turns the responses of one call into a stream of work elements that the worker pulls.
 * ReceiveWork loops: GetNextWithTimeout reads a response in short slices, CheckForMetadata
 * supplies the ids for the logs, and ActOnResponse decides whether the response is passed on,
 * marks the end of the client's requests or ends the call. The generator's own copy of the context
 * remembers the item id of the first response that carries work, which lets later waits notice an
 * abort of that item. Where a call is drained it is cancelled first, since draining blocks until
 * the call ends.
 */
#include "runner/receive_path.h"

#include <fmt/format.h>

#include "common/uuid.h"
#include "runner/abort.h"
#include "runner/constants.h"
#include "runner/settings.h"
#include "sdk/message_text.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/logging.h"

namespace tessaro_protocol::internal {
namespace {

// Elapsed time, call state and aborts are looked at only between slices, so a longer slice would
// delay the reaction to each of them by as much.
constexpr double kWaitSlice = 3.0;
constexpr double kLastWait = 2.0;

// "True"/"False": operators know these words from the log lines.
const char* BoolText(bool value) { return value ? "True" : "False"; }

// Waits for `ready` in slices while the call is active and the overall cap
// has not passed, then once more for kLastWait. Returns the elapsed time of
// the iteration when it gives up.
template <typename Try>
auto WaitInSlices(WorkCall& call, const CallContext& context, Try attempt, const char* retry_text,
                  const char* give_up_text, const char* error_text)
    -> std::remove_cvref_t<decltype(*attempt(Seconds(0)))> {
  // The first two texts are printf-style for the logger, while error_text is an fmt pattern. Its
  // placeholders must therefore stay in the {} form.
  auto& logger = tessaro_protocol::logging::GetLogger();
  while (true) {
    if (auto result = attempt(Seconds(kWaitSlice))) return std::move(*result);
    // Time counts from the start of the iteration, not of this wait. Once the cap has passed, a
    // later wait still gets one slice of 3 s and the last 2 s, so about 5 s in all before it gives
    // up.
    const double elapsed = context.clock->WallSeconds() - context.loop_st;
    if (elapsed < kRequestStreamTotalTimeout && call.is_active()) {
      if (RunnerSettings().extra_logs) {
        logger.debug(retry_text, elapsed, static_cast<double>(kRequestStreamTotalTimeout));
      }
      continue;
    }
    // A result can still arrive just as the call turns inactive or the cap passes; this last
    // attempt picks it up instead of losing it.
    if (auto result = attempt(Seconds(kLastWait))) return std::move(*result);
    logger.warning(give_up_text, elapsed, BoolText(call.is_active()));
    // The pattern is a runtime parameter, which fmt cannot check at compile time, hence
    // fmt::runtime.
    throw RequestStreamTimeout(fmt::format(fmt::runtime(error_text), elapsed));
  }
}

}  // namespace

WorkCall::ReadResult GetNextWithTimeout(WorkCall& call, const CallContext& context) {
  try {
    return WaitInSlices(
        call, context,
        [&](Duration slice) -> std::optional<WorkCall::ReadResult> {
          std::optional<WorkCall::ReadResult> read = call.WaitNext(slice);
          // A response that did arrive wins over an abort; ActOnResponse then checks it by its own
          // id. With an empty item_id, as before the first work item, there is nothing to look up
          // and the wait goes on.
          if (read || context.item_id.empty() || !IsRecentlyAborted(context.item_id)) return read;
          // Cancelled while its client has yet to send more (the next chunk
          // of a stream): nothing more is read for it.
          tessaro_protocol::logging::GetLogger().debug(
              "Item " + context.item_id +
              " was aborted while waiting for its next request, cancelling request stream");
          call.cancel();
          // Reported as an ordinary end of the call, so ReceiveWork finishes without an exception
          // and the worker sees no failure.
          return WorkCall::ReadResult{.kind = WorkCall::ReadResult::Kind::kEnd};
        },
        "Timed out getting message (elapsed %.1fs/%.1fs). Stream is still active, retrying...",
        "Timed out getting message after %.1fs. Stream active: %s. Server may be slow or "
        "unresponsive.",
        "Timed out after {:.1f} seconds waiting for a message from gRPC stream.");
  } catch (const GrpcError& e) {
    // Gives a passed deadline the same exception type as an exhausted wait, so that callers handle
    // both in one place. Other gRPC failures keep their type and code.
    if (e.code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      throw RequestStreamTimeout("Deadline exceeded while waiting for message from gRPC stream.");
    }
    throw;
  }
}

std::pair<std::string, std::optional<std::string>> CheckForMetadata(WorkCall& call,
                                                                    const CallContext& context) {
  tessaro_protocol::Metadata metadata = WaitInSlices(
      call, context, [&](Duration slice) { return call.WaitInitialMetadata(slice); },
      "Timed out getting initial RPC metadata (elapsed %.1fs/%.1fs). Stream is still active, "
      "retrying...",
      "Timed out getting initial RPC metadata after %.1fs. Stream active: %s. Server may be "
      "slow or unresponsive.",
      "Timed out after {:.1f} seconds waiting for metadata from gRPC stream.");
  std::optional<std::string> req_id;
  std::optional<std::string> span;
  for (const auto& [key, value] : metadata) {
    if (key == kReqIdMetadataKey) req_id = value;
    if (key == kTracingMetadataKey) span = value;
  }
  // Gives the log lines an id to be found by even when the server sent none; the prefix tells such
  // an id from a real one.
  if (!req_id) req_id = "unset-rpc-" + NewUuidHex();
  tessaro_protocol::logging::GetLogger().debug("Got RPC initial metadata: req_id=%s, span=%s",
                                               *req_id, span.value_or("None"));
  return {*req_id, span};
}

// Next() is called without a time limit, so this returns only when the call ends or fails. An
// exception counts as the end too: the responses are being thrown away, and a cancelled call may
// well finish with an error.
void DrainCall(WorkCall& call) {
  try {
    while (call.Next().kind != WorkCall::ReadResult::Kind::kEnd) {
    }
  } catch (const std::exception& e) {
    tessaro_protocol::logging::GetLogger().debug(
        std::string("Exception while draining request stream: ") + e.what());
  }
}

namespace {

// What a response does to the call.
enum class ResponseAction {
  kYieldItem,        // it carries the work item (or the client's next chunk)
  kYieldEndOfQueue,  // the client's request stream has ended
  kEndCall,          // the call is over (it has been cancelled and drained)
};

// Reads a response's status and does the call's side of it: cancelling and
// draining the call, passing a cancellation on to the abort path, backing
// off before the worker opens a new call.
ResponseAction ActOnResponse(WorkCall& call, CallContext& context,
                             const tessaro_grpc::MultiRunnerItemResponse& response) {
  auto& logger = tessaro_protocol::logging::GetLogger();
  // Comes before the status checks because an aborted item can arrive with an ordinary SUCCESS
  // status and would otherwise be handed to the model. The size test must stay first, as
  // runner_items(0) needs an element.
  if (response.runner_items_size() > 0 && !response.runner_items(0).id().empty() &&
      IsRecentlyAborted(response.runner_items(0).id())) {
    logger.debug("Item " + response.runner_items(0).id() +
                 " found in recently aborted IDs, cancelling request stream");
    // The server need not end the call of an item it was told is
    // cancelled; waiting for it to would hold this worker for good.
    call.cancel();
    logger.debug("Draining remaining request items after abort detection");
    DrainCall(call);
    return ResponseAction::kEndCall;
  }

  const auto code = response.status().code();
  if (code == tessaro_grpc::RUNNER_NEEDS_RETRY) {
    logger.debug("Signalled to retry. Starting a new request...");
    call.cancel();
    return ResponseAction::kEndCall;
  }
  // The cancellation is read from the item's own status, not the response's, so it has to be
  // tested before the response's code can let the item through as work.
  if (response.runner_items_size() == 1 &&
      response.runner_items(0).processing_info().status().code() ==
          tessaro_grpc::RUNNER_ITEM_CANCELLED) {
    logger.debug("Request was cancelled by user, stopping work. Starting a new request...");
    const std::string& id = response.runner_items(0).id();
    // Signals the running work before the drain below, which may block; in the other order the
    // model would learn of the cancellation only after the call had ended.
    if (!id.empty()) TriggerAbort(context.tasks, id);
    call.cancel();
    logger.debug("Draining remaining request items after cancellation");
    DrainCall(call);
    return ResponseAction::kEndCall;
  }
  // The call is not cancelled here: only the client's side has finished, and ReceiveWork goes on
  // reading until the call itself ends.
  if (code == tessaro_grpc::RUNNER_STREAM_END) {
    logger.debug("Signalled the end of request from the client. Breaking out of loop...");
    return ResponseAction::kYieldEndOfQueue;
  }
  if (code == tessaro_grpc::CONN_DOES_NOT_EXIST) {
    logger.info("Runner got a CONN_DOES_NOT_EXIST status: %s. Waiting for pod to terminate...",
                MessageText(response.status()));
    // Cancelled before the pause so that the call is not kept open while this thread sleeps.
    call.cancel();
    context.clock->SleepFor(Seconds(kTimeToWaitForDeletion));
    return ResponseAction::kEndCall;
  }
  if (code != tessaro_grpc::SUCCESS) {
    logger.error(
        "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status but "
        "instead: %s. Backing off then starting a new request...",
        MessageText(response.status()));
    call.cancel();
    context.clock->SleepFor(Seconds(kTimeBeforeRetry));
    return ResponseAction::kEndCall;
  }
  // Past this check at least one item exists, which ReceiveWork relies on when it reads
  // runner_items(0).
  if (response.runner_items_size() == 0) {
    logger.error("No work to do. Waiting then starting a new request...");
    call.cancel();
    return ResponseAction::kEndCall;
  }
  return ResponseAction::kYieldItem;
}

}  // namespace

// The context is taken by value because the coroutine outlives the statement that creates it;
// `call` is only referenced and must outlive the generator.
Generator<WorkElement> ReceiveWork(WorkCall& call, CallContext context) {
  auto& logger = tessaro_protocol::logging::GetLogger();
  const bool extra_logs = RunnerSettings().extra_logs;
  const int between_requests = LoadedStreamTimings().time_between_stream_requests;
  double st = context.clock->WallSeconds();
  int w = 0;
  try {
    while (true) {
      int timeout = context.per_message_timeout;
      if (w > 0) timeout = std::max(context.per_message_timeout, between_requests + 5);
      if (extra_logs) {
        logger.debug("Calling _get_next_with_timeout with timeout=%d, w=%d", timeout, w);
      }
      WorkCall::ReadResult read;
      try {
        read = GetNextWithTimeout(call, context);
      } catch (const RequestStreamTimeout&) {
        logger.error("Receive stream timed out waiting for next message. Forcing retry.");
        call.cancel();
        throw;
      }
      if (read.kind == WorkCall::ReadResult::Kind::kEnd) {
        logger.debug("gRPC stream finished cleanly. Exiting receive_iterator.");
        co_return;
      }
      tessaro_grpc::MultiRunnerItemResponse response = std::move(read.response);

      const double now = context.clock->WallSeconds();
      // Measured from one arrival to the next, so the time the consumer spends on an element
      // before pulling again counts as well.
      const double duration_for_message = now - st;
      st = now;
      // The first message is exempt, since its wait is idle time with no client to blame. The
      // comparison is strict: with a limit of 10, a gap of 10.0 s passes and one of 10.1 s throws.
      if (w > 0 && duration_for_message > between_requests) {
        logger.error(
            "Time between messages is too long after first message: %f. Stopping the "
            "receive_iterator.",
            duration_for_message);
        throw RequestStreamUserTooSlow(fmt::format(
            "Timeout waiting for runner item after {} seconds. This could indicate the user is "
            "sending a request stream too slowly between chunks.",
            between_requests));
      }

      auto [req_id, span] = CheckForMetadata(call, context);
      // An id the server put into the response itself is kept; the call's id only fills a gap.
      if (response.status().req_id().empty()) response.mutable_status()->set_req_id(req_id);
      tessaro_protocol::logging::SetLoggerContext(req_id, context.orig_req_id);
      if (span) tessaro_protocol::logging::SetLoggerTracing(*span);
      logger.debug("receive_iterator loop %d", w);
      if (extra_logs) {
        logger.debug("Got multi_runner_item_response: %s", MessageText(response));
      }

      switch (ActOnResponse(call, context, response)) {
        case ResponseAction::kEndCall:
          co_return;
        case ResponseAction::kYieldEndOfQueue:
          co_yield WorkElement(kEndOfQueue);
          // Leaves the switch, not the loop: the next round reads on.
          break;
        case ResponseAction::kYieldItem:
          // Set once, and before the response is moved from on the next line. Later chunks do not
          // change which item the abort check watches.
          if (context.item_id.empty()) context.item_id = response.runner_items(0).id();
          co_yield WorkElement(std::move(response));
          break;
      }

      ++w;
      if (!call.is_active()) {
        logger.error(
            "GRPC Stream is not running, stopping the receive_iterator. Starting a new "
            "request...");
        // Puts the end marker on the outgoing queue as well, so that whoever drains it learns that
        // no more outputs follow.
        context.send_queue->Put(kEndOfQueue);
        context.clock->SleepFor(Seconds(kTimeBeforeRetry));
        co_return;
      }
    }
  } catch (const RequestStreamUserTooSlow&) {
    throw;
  } catch (const GrpcError& e) {
    // Both conditions are needed: a cancellation while the runner is not stopping is still logged
    // as an error. The exception is rethrown either way, so only the log level differs.
    if (e.code() == grpc::StatusCode::CANCELLED && context.stopping && *context.stopping) {
      // The runner ended this call itself as it stops: nothing went wrong.
      logger.debug(std::string("Work call ended by the stop: ") + e.what());
    } else {
      logger.exception(e.what());
    }
    throw;
  } catch (const std::exception& e) {
    logger.exception(e.what());
    throw;
  }
}

}  // namespace tessaro_protocol::internal

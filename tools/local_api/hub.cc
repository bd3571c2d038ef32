#include "hub.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "hub_internal.h"
#include "tessaro_protocol/auto_annotation/notices.h"
#include "tessaro_protocol/common/metrics.h"

namespace tessaro_local {

using internal::ErrorText;
using internal::Invalid;
using internal::IsFinal;
using internal::kControlPrefix;
using internal::Log;
using internal::NotFound;
using internal::NowMs;
using internal::Respond;
using internal::StateEvent;
using tessaro_grpc::MultiRunnerItemResponse;
using tessaro_grpc::PostRunnerItemOutputsRequest;

Hub::Hub(std::unique_ptr<Store> store, HubOptions options) : options_(options) {
  HubLock lock(&mu_);
  store_ = std::move(store);
  for (ItemInfo& item : store_->ItemsInState(RUNNING)) {
    SetState(item, FAILED, "local API restarted while the item ran");
  }
  // Queued again now: their wait for a runner counts from this start, as
  // the time the server was down is no runner's delay.
  const auto now = std::chrono::steady_clock::now();
  for (const ItemInfo& item : store_->ItemsInState(QUEUED)) {
    queue_.push_back(item.item_id());
    LiveItem& live = live_[item.item_id()];
    live.info = item;
    live.queued_at = now;
    live.needs_primary = !item.task_id().empty();
    live.route = item.for_runner_id();
    live.task_id = item.task_id();
    if (!item.task_id().empty()) live.upload_credential = NewRunCredential(item.item_id());
    for (auto& chunk : store_->Chunks(item.item_id())) {
      if (chunk.status().code() == tessaro_grpc::RUNNER_STREAM_END) live.client_ended = true;
      live.pending.push_back(std::move(chunk));
    }
  }
  CountQueue();
  timer_ = std::thread([this] { TimerLoop(); });
}

Hub::~Hub() { Shutdown(); }

void Hub::Shutdown() {
  {
    HubLock lock(&mu_);
    if (!shut_down_) {
      shut_down_ = true;
      for (auto& [id, call] : calls_) EndCall(call, grpc::Status::OK);
      waiting_.clear();
      for (auto& [item_id, sinks] : followers_) {
        for (FollowSink* sink : sinks) {
          sink->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the local API is stopping"));
        }
      }
      followers_.clear();
    }
    store_->Commit();
  }
  timer_cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

void Hub::TimerLoop() {
  HubLock lock(&mu_);
  while (!shut_down_) {
    const auto now = std::chrono::steady_clock::now();
    auto next = now + options_.long_poll;
    bool retried = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      RunnerCall& call = calls_.at(*it);
      if (call.poll_deadline <= now) {
        // The runner opens a new call at once: no work call outlives its
        // deadline.
        call.sink->Send(Respond(tessaro_grpc::RUNNER_NEEDS_RETRY));
        it = waiting_.erase(it);
        retried = true;
      } else {
        next = std::min(next, call.poll_deadline);
        ++it;
      }
    }
    if (retried) {
      // The retries go out without the lock. A call that starts to wait
      // meanwhile waits longer than `next`; a commit asked for is seen
      // below; only a stop must be looked for again.
      lock.Flush();
      if (shut_down_) return;
    }
    // While runners leave writes for later, the timer ticks at half the
    // longest wait and commits what is older than that; waking it once per
    // write instead would cost a thread switch per item.
    const auto tick = options_.max_uncommitted / 2;
    if (store_->has_uncommitted() && store_->uncommitted_since() + tick <= now) {
      store_->Commit();
    }
    timer_ticking_ = store_->has_uncommitted();
    if (timer_ticking_) next = std::min(next, now + tick);
    timer_cv_.wait_until(lock.native(), next);
  }
}

void Hub::WatchUncommitted() {
  if (store_->has_uncommitted() && !timer_ticking_) {
    timer_ticking_ = true;
    timer_cv_.notify_one();
  }
}

// ---------------------------------------------------------------------------
// Runner side

uint64_t Hub::OpenRunnerCall(RunnerCallSink* sink, bool primary) {
  HubLock lock(&mu_);
  const uint64_t id = next_call_++;
  RunnerCall& call = calls_.emplace(id, RunnerCall{.sink = sink, .primary = primary}).first->second;
  if (shut_down_) EndCall(call, grpc::Status(grpc::StatusCode::UNAVAILABLE, "stopping"));
  return id;
}

void Hub::OnRunnerRequest(uint64_t id, const PostRunnerItemOutputsRequest& request) {
  HubLock lock(&mu_);
  auto it = calls_.find(id);
  if (it == calls_.end() || it->second.ended) return;
  RunnerCall& call = it->second;
  try {
    if (call.kind == CallKind::kUnknown) {
      OnStart(id, call, request);
    } else if (call.kind == CallKind::kWork) {
      OnOutputs(call, request);
    }
    // A control call's further requests carry nothing the server needs.
  } catch (const std::exception& e) {
    // The id may be what could not be stored: the text must stay short.
    const std::string runner =
        call.runner_id.size() > 64 ? call.runner_id.substr(0, 64) + "..." : call.runner_id;
    FailCall(
        id, fmt::format("the local API could not store what runner {} sent: {}", runner, e.what()));
  }
  WatchUncommitted();
}

void Hub::FailCall(uint64_t id, const std::string& error) {
  RunnerCall& call = calls_.at(id);
  Log().error(error);
  // Ended here, so that it is never handed an item again.
  std::erase(waiting_, id);
  if (!call.item_id.empty()) {
    // This often runs because the store just threw, and looking the item up may throw again. The
    // second failure is logged, so that the call is still ended below.
    try {
      std::optional<ItemInfo> item = FindItem(call.item_id);
      if (item && !IsFinal(item->state())) SetState(*item, FAILED, error);
    } catch (const std::exception& e) {
      Log().error("Item %s could not be failed: %s", call.item_id, e.what());
    }
  }
  EndCall(call, grpc::Status(grpc::StatusCode::INTERNAL, error));
}

void Hub::OnStart(uint64_t id, RunnerCall& call, const PostRunnerItemOutputsRequest& request) {
  if (request.status().code() != tessaro_grpc::RUNNER_STREAM_START) {
    const std::string error =
        fmt::format("runner {} opened a call without a stream start (status code {})",
                    request.runner_id(), static_cast<int>(request.status().code()));
    Log().error(error);
    EndCall(call, Invalid(error));
    return;
  }
  const std::string& runner_id = request.runner_id();
  call.replica_id = request.runner_replica_id();
  if (runner_id.rfind(kControlPrefix, 0) == 0) {
    call.kind = CallKind::kControl;
    call.runner_id = runner_id.substr(std::string(kControlPrefix).size());
    Log().info("Control connection of runner %s opened", call.runner_id);
  } else {
    call.kind = CallKind::kWork;
    call.runner_id = runner_id;
    // The timer needs no word of it: it wakes a long poll after its last
    // look at waiting_ at the latest, before this deadline. (Waking it here
    // cost every item a thread switch and a turn at the lock.)
    call.poll_deadline = std::chrono::steady_clock::now() + options_.long_poll;
    waiting_.push_back(id);
    if (call.primary) CheckStartedTasks(call, request.status().internal_details());
  }
  CountRunnerCall(call);
  NoteRunner(call, request);
  Dispatch();
}

void Hub::OnOutputs(RunnerCall& call, const PostRunnerItemOutputsRequest& request) {
  NoteRunner(call, request);
  const std::string& posted_id = request.runner_item_id();
  if (call.item_id.empty() || (!posted_id.empty() && posted_id != call.item_id)) {
    // The runner's failure before it learnt the item's id has no item either.
    if (posted_id.empty()) return;
    BreakRule(
        call,
        fmt::format("runner {} posted outputs for unknown item '{}'", call.runner_id, posted_id),
        Invalid("outputs for unknown item '" + posted_id + "'"));
    return;
  }
  std::optional<ItemInfo> item = FindItem(call.item_id);
  if (!item || IsFinal(item->state())) {
    Log().debug("Dropping a late post for item %s, which is over", call.item_id);
    return;
  }
  const auto code = request.status().code();
  if (code == tessaro_grpc::RUNNER_NEEDS_RETRY && MayRequeueLocked(*item)) {
    // The runner gave the item up unfinished (it is stopping) before any
    // output of it: the next runner takes it.
    Log().warning("Item %s handed back: runner %s gave it up unfinished: %s", item->item_id(),
                  call.runner_id, ErrorText(request.status()));
    Requeue(*item);
    // The call is no longer the item's: its end says nothing of it.
    call.item_id.clear();
    Dispatch();
    return;
  }
  // Given up after some outputs, the item cannot start over unnoticed.
  const bool is_error = code == tessaro_grpc::FAILURE ||
                        code == tessaro_grpc::RUNNER_PROCESSING_FAILED ||
                        code == tessaro_grpc::RUNNER_NEEDS_RETRY;
  if (code != tessaro_grpc::SUCCESS && !is_error) {
    BreakRule(call,
              fmt::format("runner {} sent a malformed status (code {}) for item {}", call.runner_id,
                          static_cast<int>(code), call.item_id),
              Invalid("malformed status"));
    return;
  }
  for (const auto& output : request.runner_item_outputs()) {
    const int64_t size = static_cast<int64_t>(output.ByteSizeLong());
    if (size > options_.max_output_bytes) {
      const std::string error =
          fmt::format("runner {} posted an output of {} bytes for item {}, over the {}-byte limit",
                      call.runner_id, size, call.item_id, options_.max_output_bytes);
      BreakRule(call, error, grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, error));
      return;
    }
  }
  if (auto live = live_.find(item->item_id());
      live != live_.end() && request.runner_item_outputs_size() > 0) {
    live->second.relayed.clear();
  }
  for (const auto& output : request.runner_item_outputs()) {
    StoredOutput stored{item->output_count(), NowMs(), output};
    item->set_output_count(item->output_count() + 1);
    store_->AddOutput(*item, stored);
    Remember(*item);
    ItemEvent event;
    *event.mutable_output() = output;
    event.set_output_index(stored.index);
    event.set_received_at_ms(stored.received_at_ms);
    Publish(item->item_id(), event, /*final=*/false);
  }
  if (is_error) {
    const std::string error = ErrorText(request.status());
    Log().warning("Item %s failed in runner %s: %s", item->item_id(), call.runner_id, error);
    SetState(*item, FAILED, error);
  }
}

void Hub::OnRunnerReadsEnded(uint64_t id) {
  HubLock lock(&mu_);
  auto it = calls_.find(id);
  if (it == calls_.end()) return;
  // Reads also end after the server ended the call; only a runner that
  // closed its side first finished its item.
  if (!it->second.ended) it->second.reads_ended = true;
  std::erase(waiting_, id);
  EndCall(it->second, grpc::Status::OK);
}

void Hub::OnRunnerCallBroken(uint64_t id) {
  HubLock lock(&mu_);
  auto it = calls_.find(id);
  if (it == calls_.end()) return;
  RunnerCall& call = it->second;
  // Calls the server ends as it stops leave their items to the next start.
  bool requeued = false;
  try {
    if (!shut_down_ && !call.item_id.empty()) requeued = OnItemRunnerGone(call);
  } catch (const std::exception& e) {
    FailCall(id, fmt::format("the local API could not store the end of runner {}'s call: {}",
                             call.runner_id, e.what()));
  }
  std::erase(waiting_, id);
  EndCall(call, grpc::Status::CANCELLED);
  if (requeued) Dispatch();
  WatchUncommitted();
}

bool Hub::OnItemRunnerGone(RunnerCall& call) {
  std::optional<ItemInfo> item = FindItem(call.item_id);
  if (item && item->state() == RUNNING && MayRequeueLocked(*item)) {
    // A runner that stops cancels the calls on which it waits for work,
    // and one may have been handed an item the moment before: nothing of
    // it was posted, so it goes to the next runner instead of failing.
    Log().warning("Item %s handed back: runner %s went away before posting anything for it",
                  item->item_id(), call.runner_id);
    Requeue(*item);
    return true;
  }
  if (item && item->state() == RUNNING) {
    const std::string error = fmt::format(
        "runner {} went away while the item ran (call cancelled or broken, or a message over "
        "the {}-byte limit)",
        call.runner_id, options_.max_message_bytes());
    Log().warning("Item %s failed: %s", item->item_id(), error);
    SetState(*item, FAILED, error);
  }
  return false;
}

void Hub::Requeue(ItemInfo& item) {
  LiveItem& live = live_[item.item_id()];
  // Stored first: the queued item's chunks survive a restart, as a queued
  // item's always do.
  for (const auto& chunk : live.relayed) store_->AddChunk(item.item_id(), chunk);
  live.pending = std::move(live.relayed);
  live.relayed.clear();
  live_[item.item_id()].call = 0;
  item.set_runner_id("");
  item.set_runner_replica_id("");
  item.set_started_at_ms(0);
  live_[item.item_id()].queued_at = std::chrono::steady_clock::now();
  // Counted before its followers hear that it is queued.
  queue_.push_front(item.item_id());
  CountQueue();
  try {
    SetState(item, QUEUED);
  } catch (...) {
    queue_.pop_front();
    CountQueue();
    throw;
  }
}

bool Hub::MayRequeueLocked(const ItemInfo& item) {
  if (item.output_count() > 0) return false;
  auto live = live_.find(item.item_id());
  return live != live_.end() && live->second.handouts < kMaxHandouts;
}

void Hub::CloseRunnerCall(uint64_t id, bool cancelled) {
  HubLock lock(&mu_);
  auto it = calls_.find(id);
  if (it == calls_.end()) return;
  RunnerCall& call = it->second;
  if (call.kind == CallKind::kControl) {
    Log().info("Control connection of runner %s closed", call.runner_id);
  }
  try {
    if (!cancelled && call.reads_ended && !call.item_id.empty()) OnItemEnded(call);
  } catch (const std::exception& e) {
    FailCall(id, fmt::format("the local API could not store the end of item {}: {}", call.item_id,
                             e.what()));
  }
  std::erase(waiting_, id);
  // A call gRPC is done with is over, also when the Hub never ended it (it
  // threw while serving the call).
  UncountRunnerCall(call);
  calls_.erase(it);
  WatchUncommitted();
}

void Hub::OnItemEnded(RunnerCall& call) {
  std::optional<ItemInfo> item = FindItem(call.item_id);
  if (!item || item->state() != RUNNING) return;
  if (item->task_id().empty()) {
    SetState(*item, SUCCEEDED);
    // Per item, on the busy path: for the debug log only (status lists them).
    Log().debug("Item %s succeeded", item->item_id());
    return;
  }
  // The call only started the task; the item ends with the task.
  if (item->output_count() == 0) {
    // A runner answers a task it runs already with nothing.
    SetState(*item, FAILED,
             fmt::format("runner {} started no task for the item (does it run task {} already?)",
                         call.runner_id, item->task_id()));
    return;
  }
  LiveItem& live = live_[item->item_id()];
  live.call = 0;
  live.task_started = true;
  Log().info("Task %s of item %s runs on runner %s", item->task_id(), item->item_id(),
             call.runner_id);
}

void Hub::CheckStartedTasks(const RunnerCall& call, const std::string& listed) {
  // "task runner item ids: ID, ID, ..."
  std::set<std::string> running;
  // For a list ending in ": a, b", rest is "a, b": the first pass takes "a" and moves start to 3,
  // the second takes "b" and moves it to 6, past the end. Without ": " the set stays empty, and
  // all started tasks of this replica count as ended.
  const std::string::size_type colon = listed.find(": ");
  if (colon != std::string::npos) {
    std::string rest = listed.substr(colon + 2);
    for (std::string::size_type start = 0; start <= rest.size();) {
      std::string::size_type end = rest.find(", ", start);
      if (end == std::string::npos) end = rest.size();
      running.insert(rest.substr(start, end - start));
      start = end + 2;
    }
  }
  // Collected first and failed afterwards, because SetState erases a finished item from live_,
  // which would break the loop over it.
  std::vector<ItemInfo> gone;
  for (const auto& [item_id, live] : live_) {
    if (!live.task_started || running.count(item_id) > 0) continue;
    std::optional<ItemInfo> item = FindItem(item_id);
    // The list speaks for one replica, so tasks started on other runners or replicas are left
    // alone.
    if (item && item->runner_id() == call.runner_id &&
        item->runner_replica_id() == call.replica_id) {
      gone.push_back(*item);
    }
  }
  for (ItemInfo& item : gone) {
    SetState(item, FAILED,
             fmt::format("the task ended on runner {} without its final notice", call.runner_id));
  }
}

bool Hub::MayTake(const RunnerCall& call, const LiveItem& live) {
  return (!live.needs_primary || call.primary) &&
         (live.route.empty() || live.route == call.runner_id);
}

void Hub::Dispatch() {
  for (auto item = queue_.begin(); item != queue_.end() && !waiting_.empty();) {
    const LiveItem& live = live_[*item];
    auto taker = std::find_if(waiting_.begin(), waiting_.end(),
                              [&](uint64_t id)
                                  TESSARO_REQUIRES(mu_) { return MayTake(calls_.at(id), live); });
    if (taker == waiting_.end()) {
      ++item;  // waits for its runner or a primary worker; later items may go on
      continue;
    }
    const uint64_t id = *taker;
    waiting_.erase(taker);
    const std::string item_id = *item;
    item = queue_.erase(item);
    CountQueue();
    try {
      Assign(id, calls_.at(id), item_id);
    } catch (const std::exception& e) {
      if (calls_.at(id).item_id.empty()) item = queue_.insert(item, item_id);  // still queued
      CountQueue();
      FailCall(id, fmt::format("the local API could not hand item {} out: {}", item_id, e.what()));
      return;
    }
  }
}

void Hub::Assign(uint64_t id, RunnerCall& call, const std::string& item_id) {
  std::optional<ItemInfo> item = FindItem(item_id);
  LiveItem& live = live_[item_id];
  std::optional<tessaro_grpc::RunnerItem> request =
      live.request ? std::move(live.request) : store_->GetRequest(item_id);
  live.request.reset();
  if (!item || !request) return;
  call.item_id = item_id;
  live.call = id;
  ++live.handouts;
  item->set_runner_id(call.runner_id);
  item->set_runner_replica_id(call.replica_id);
  item->set_started_at_ms(NowMs());
  // Observed before its followers hear that it runs, as SetState counts.
  if (tessaro_protocol::metrics::Enabled()) {
    metrics_.pickup_latency().Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - live.queued_at).count());
  }
  SetState(*item, RUNNING);
  if (request->has_auto_annotation_request()) {
    request->mutable_auto_annotation_request()->set_authorization_value(live.upload_credential);
  }
  MultiRunnerItemResponse response = Respond(tessaro_grpc::SUCCESS);
  *response.add_runner_items() = std::move(*request);
  call.sink->Send(response);
  for (const auto& chunk : live.pending) call.sink->Send(chunk);
  if (!live.pending.empty()) store_->DeleteChunks(item_id);
  live.relayed = std::move(live.pending);
  live.pending.clear();
  Log().debug("Item %s handed to runner %s", item_id, call.runner_id);
}

void Hub::BreakRule(RunnerCall& call, const std::string& error, const grpc::Status& status) {
  Log().error(error);
  // The item is failed before the call ends, so its followers get this error text, while the
  // runner gets status.
  if (!call.item_id.empty()) {
    std::optional<ItemInfo> item = FindItem(call.item_id);
    if (item && !IsFinal(item->state())) SetState(*item, FAILED, error);
  }
  EndCall(call, status);
}

void Hub::EndCall(RunnerCall& call, const grpc::Status& status) {
  if (call.ended) return;
  call.ended = true;
  UncountRunnerCall(call);
  call.sink->End(status);
}

void Hub::CountRunnerCall(RunnerCall& call) {
  if (call.counted || call.ended) return;
  call.counted = true;
  ++runner_calls_[{call.runner_id, call.replica_id}];
  runners_.Set(static_cast<int64_t>(runner_calls_.size()));
}

void Hub::UncountRunnerCall(RunnerCall& call) {
  if (!call.counted) return;
  call.counted = false;
  auto it = runner_calls_.find({call.runner_id, call.replica_id});
  if (it != runner_calls_.end() && --it->second == 0) runner_calls_.erase(it);
  runners_.Set(static_cast<int64_t>(runner_calls_.size()));
}

void Hub::NoteRunner(const RunnerCall& call, const PostRunnerItemOutputsRequest& request) {
  RunnerInfo runner;
  runner.set_runner_id(call.runner_id);
  runner.set_runner_replica_id(call.replica_id);
  runner.set_nodepool_id(request.nodepool_id());
  runner.set_compute_cluster_id(request.compute_cluster_id());
  runner.set_user_id(request.user_app_id().user_id());
  const int64_t now = NowMs();
  runner.set_last_seen_ms(now);
  SeenRunner& seen = seen_runners_[{call.runner_id, call.replica_id}];
  seen.last_seen_ms = now;
  const bool same = seen.stored.nodepool_id() == runner.nodepool_id() &&
                    seen.stored.compute_cluster_id() == runner.compute_cluster_id() &&
                    seen.stored.user_id() == runner.user_id();
  if (same && seen.stored.last_seen_ms() != 0 &&
      now - seen.stored.last_seen_ms() < kRunnerSeenIntervalMs) {
    return;
  }
  store_->UpsertRunner(runner);
  seen.stored = std::move(runner);
}

tessaro_grpc::MultiAnnotationResponse Hub::PostAnnotations(
    const tessaro_grpc::PostAnnotationsRequest& request, const std::string& credential) {
  tessaro_grpc::MultiAnnotationResponse response;
  std::vector<tessaro_grpc::Annotation> annotations(request.annotations().begin(),
                                                    request.annotations().end());
  {
    HubLock lock(&mu_);
    CommitOnReturn commit(this);
    const std::string item_id = RunOf(credential);
    store_->AddAnnotations(annotations, item_id);
    if (!item_id.empty()) OnTaskNotices(item_id, annotations);
    // The uploader takes a success as the promise that they are kept.
    if (!store_->Commit()) throw SqliteError("the database did not keep the annotations");
  }
  response.mutable_status()->set_code(tessaro_grpc::SUCCESS);
  for (auto& annotation : annotations) {
    annotation.mutable_status()->set_code(tessaro_grpc::ANNOTATION_SUCCESS);
    *response.add_annotations() = std::move(annotation);
  }
  return response;
}

void Hub::OnTaskNotices(const std::string& item_id,
                        const std::vector<tessaro_grpc::Annotation>& annotations) {
  for (const auto& annotation : annotations) {
    const auto& fields = annotation.data().metadata().fields();
    auto notice = fields.find(tessaro_protocol::kRunnerNoticeKey);
    // Ordinary annotations and other notices are skipped. The first final notice decides the
    // outcome, and the rest of the upload is not searched.
    if (notice == fields.end()) continue;
    const std::string& name = notice->second.string_value();
    if (name != tessaro_protocol::kTaskCompletedNotice &&
        name != tessaro_protocol::kTaskFailedNotice) {
      continue;
    }
    std::optional<ItemInfo> item = FindItem(item_id);
    if (!item || IsFinal(item->state())) return;
    if (name == tessaro_protocol::kTaskCompletedNotice) {
      Log().info("Task %s of item %s completed", item->task_id(), item_id);
      SetState(*item, SUCCEEDED);
    } else {
      auto error = fields.find("error");
      const std::string text =
          "the task failed" +
          (error == fields.end() ? std::string() : ": " + error->second.string_value());
      Log().warning("Task %s of item %s failed: %s", item->task_id(), item_id, text);
      SetState(*item, FAILED, text);
    }
    return;
  }
}

std::string Hub::NewRunCredential(const std::string& item_id) {
  std::random_device device;
  std::uniform_int_distribution<int> hex(0, 15);
  std::string credential = "run-";
  // Each digit carries 4 random bits, so 32 digits give 128 bits; with "run-" the credential has
  // 36 characters.
  for (int i = 0; i < 32; ++i) credential += "0123456789abcdef"[hex(device)];
  run_credentials_[credential] = item_id;
  return credential;
}

std::string Hub::RunOf(const std::string& credential) {
  auto it = run_credentials_.find(credential);
  return it == run_credentials_.end() ? std::string() : it->second;
}

bool Hub::IsRunCredential(const std::string& credential) {
  HubLock lock(&mu_);
  return !credential.empty() && run_credentials_.count(credential) > 0;
}

tessaro_grpc::BaseResponse Hub::PostMetrics(
    const tessaro_grpc::PostRunnerReplicaTaskMetricsRequest& request,
    const std::string& credential) {
  {
    HubLock lock(&mu_);
    CommitOnReturn commit(this);
    store_->AddMetrics(request.runner_replica_task_metrics(), RunOf(credential));
    if (!store_->Commit()) throw SqliteError("the database did not keep the metrics");
  }
  tessaro_grpc::BaseResponse response;
  response.mutable_status()->set_code(tessaro_grpc::SUCCESS);
  return response;
}

// ---------------------------------------------------------------------------

void Hub::SetState(ItemInfo& item, ItemState state, const std::string& error) {
  const ItemState was = item.state();
  // Only the items this server handed out have a live entry while RUNNING.
  const bool was_running = was == RUNNING && live_.count(item.item_id()) > 0;
  item.set_state(state);
  if (IsFinal(state)) {
    item.set_finished_at_ms(NowMs());
    item.set_error(error);
    auto live = live_.find(item.item_id());
    if (live != live_.end() && !live->second.pending.empty()) store_->DeleteChunks(item.item_id());
    if (live != live_.end()) live_.erase(live);
  }
  try {
    store_->UpdateItem(item);
    Remember(item);
    unstored_.erase(item.item_id());
  } catch (const std::exception& e) {
    if (!IsFinal(state)) throw;
    // The item is over all the same: its followers must see it end. The
    // next start fails it again, as it finds it unfinished.
    Log().error("Cannot store the end of item %s: %s", item.item_id(), e.what());
    unstored_[item.item_id()] = item;
  }
  // Counted before the followers hear of it: whoever sees the new state
  // finds it in the metrics too.
  if (was_running && state != RUNNING) running_.Add(-1);
  if (state == RUNNING && was != RUNNING) running_.Add(1);
  if (IsFinal(state) && !IsFinal(was) && tessaro_protocol::metrics::Enabled()) {
    metrics_.items_finished(state).Increment();
  }
  // An item's end is committed at once, followed or not.
  if (IsFinal(state)) store_->Commit();
  Publish(item.item_id(), StateEvent(item), IsFinal(state));
}

std::optional<ItemInfo> Hub::FindItem(const std::string& item_id) {
  auto unstored = unstored_.find(item_id);
  if (unstored != unstored_.end()) return unstored->second;
  auto live = live_.find(item_id);
  if (live != live_.end() && live->second.info) return live->second.info;
  return store_->GetItem(item_id);
}

void Hub::Remember(const ItemInfo& item) {
  auto live = live_.find(item.item_id());
  if (live != live_.end()) live->second.info = item;
}

void Hub::Publish(const std::string& item_id, const ItemEvent& event, bool final) {
  auto it = followers_.find(item_id);
  if (it == followers_.end()) return;
  // What a follower sends on must be committed first; a follower that only
  // holds events until the end lets them wait for a later commit.
  const bool sends_now =
      final || std::any_of(it->second.begin(), it->second.end(),
                           [](FollowSink* sink) { return !sink->holds_events(); });
  if (sends_now) store_->Commit();
  for (FollowSink* sink : it->second) {
    sink->Push(event);
    if (final) sink->End(grpc::Status::OK);
  }
  if (final) followers_.erase(it);
}

grpc::Status Hub::LoadItem(const std::string& item_id, ItemInfo* item) {
  // The item is written only on OK; for an empty or unknown id the caller's object stays
  // unchanged.
  if (item_id.empty()) return Invalid("item_id is required");
  std::optional<ItemInfo> found = FindItem(item_id);
  if (!found) return NotFound(item_id);
  *item = std::move(*found);
  return grpc::Status::OK;
}

}  // namespace tessaro_local

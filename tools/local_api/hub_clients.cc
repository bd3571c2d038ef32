// The Hub's client side: what tessaro_local.LocalApi asks of it.
#include <fmt/format.h>

#include "hub.h"
#include "hub_internal.h"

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

// Refusals that need only the request come first, without the mutex; those that depend on Hub
// state follow under it. Every refusal returns before InsertItem, so a failed Submit leaves
// nothing stored or queued. On success `item` holds the state after Dispatch, which may already be
// past QUEUED.
grpc::Status Hub::Submit(const SubmitItemRequest& request, ItemInfo* item, FollowSink* follower) {
  auto method = request.method_type();
  const bool annotates = request.has_auto_annotation_request();
  if (annotates) {
    const std::string& task_id = request.auto_annotation_request().task().id();
    if (task_id.empty()) {
      return Invalid("an auto-annotation item needs auto_annotation_request.task.id");
    }
    // A runner reads the task id back from the item id "task-<id>-<n>", up
    // to the first "-": any other id could never reach its task.
    if (task_id.find('-') != std::string::npos) {
      return Invalid("task id '" + task_id +
                     "' contains '-', which runners cannot take apart from the item id; "
                     "use letters, digits or '_'");
    }
    // rfind with position 0 tests the prefix only. The closing "-" is part of it: for task a7,
    // "task-a7-1" passes while "task-a70-1" is refused.
    if (!request.item_id().empty() && request.item_id().rfind("task-" + task_id + "-", 0) != 0) {
      return Invalid("the item id of task " + task_id + " must begin with 'task-" + task_id +
                     "-', as runners read the task id from it");
    }
    // Only an annotation item gets a default method; a plain item that leaves it unspecified is
    // refused in the branch below.
    if (method == tessaro_grpc::RUNNER_METHOD_TYPE_UNSPECIFIED) method = tessaro_grpc::UNARY_UNARY;
    if (method != tessaro_grpc::UNARY_UNARY) {
      return Invalid("an auto-annotation item is UNARY_UNARY");
    }
    if (request.inputs_size() > 0) {
      return Invalid("an auto-annotation item takes its inputs from its request, not `inputs`");
    }
  } else if (method != tessaro_grpc::UNARY_UNARY && method != tessaro_grpc::UNARY_STREAMING &&
             method != tessaro_grpc::STREAMING_STREAMING) {
    return Invalid("method_type must be UNARY_UNARY, UNARY_STREAMING or STREAMING_STREAMING");
  }
  HubLock lock(&mu_);
  // Declared after the lock, so it is destroyed first: it acts while the mutex is still held and
  // before the lock's outbox makes the gRPC calls queued here. Swapping the two declarations would
  // reverse that order.
  CommitOnReturn commit(this);
  if (shut_down_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the local API is stopping");
  if (annotates) {
    const std::string& task_id = request.auto_annotation_request().task().id();
    // A task may have one live item at a time. An entry is made in live_ as soon as an item is
    // queued, so an item still waiting blocks a second one just as a running one does.
    for (const auto& [other_id, live] : live_) {
      if (live.task_id == task_id) {
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                            "task " + task_id + " is running already (item " + other_id +
                                "); cancel it or wait for its end");
      }
    }
  }
  std::string item_id = request.item_id();
  if (item_id.empty()) {
    item_id = NewItemId(request);
  } else if (store_->HasItem(item_id)) {
    return grpc::Status(grpc::StatusCode::ALREADY_EXISTS,
                        "an item with id '" + item_id + "' exists already");
  }
  // The runner's copy is filled from the request field by field, so it carries the id and method
  // settled above, not the possibly empty ones the client sent.
  tessaro_grpc::RunnerItem runner_item;
  runner_item.set_id(item_id);
  runner_item.mutable_processing_info()->set_runner_method_type(method);
  if (annotates) {
    *runner_item.mutable_auto_annotation_request() = request.auto_annotation_request();
  } else {
    *runner_item.mutable_post_model_outputs_request()->mutable_inputs() = request.inputs();
  }
  item->Clear();
  item->set_item_id(item_id);
  item->set_method_type(method);
  item->set_state(QUEUED);
  item->set_submitted_at_ms(NowMs());
  if (annotates) item->set_task_id(request.auto_annotation_request().task().id());
  item->set_for_runner_id(request.for_runner_id());
  // The run uploads with a credential of its own, which ties its uploads
  // to the item; it is kept in memory only (a restart makes a new one), and
  // the client's is not passed on.
  if (annotates) runner_item.mutable_auto_annotation_request()->clear_authorization_value();
  // The store gets the item before the queue and live_ do. It keeps the full request, which is why
  // the copy in memory can be dropped further down.
  store_->InsertItem(*item, runner_item);
  queue_.push_back(item_id);
  CountQueue();
  LiveItem& live = live_[item_id];
  live.info = *item;
  live.request = std::move(runner_item);
  live.queued_at = std::chrono::steady_clock::now();
  live.needs_primary = annotates;
  live.route = request.for_runner_id();
  if (annotates) {
    live.task_id = item->task_id();
    live.upload_credential = NewRunCredential(item_id);
  }
  // A line per item costs the busy path a fifth of its speed: debug only,
  // as are the item's hand-out and success; what goes wrong stays at info.
  if (request.for_runner_id().empty()) {
    Log().debug("Item %s queued", item_id);
  } else {
    Log().debug("Item %s queued for runner %s", item_id, request.for_runner_id());
  }
  // The follower gets the QUEUED event and is registered before Dispatch, so a state change made
  // by handing the item out comes after it and is not missed.
  if (follower != nullptr) {
    follower->Push(StateEvent(*item));
    followers_[item_id].insert(follower);
    if (follower->holds_events()) commit.Skip();
  }
  Dispatch();
  // The request stays in memory just for a hand-out made by the Dispatch above. The entry is
  // looked up again instead of through `live`, as Dispatch may have changed the map.
  if (auto queued = live_.find(item_id); queued != live_.end()) queued->second.request.reset();
  // A skipped commit is made by the item's end, or by the timer if no
  // runner takes the item soon.
  WatchUncommitted();
  // It may have been handed out already.
  *item = *FindItem(item_id);
  return grpc::Status::OK;
}

// Must run under the mutex, so that the id found free is still free when Submit inserts it. The
// first annotation item of task 7 becomes task-7-1, the next task-7-2. Plain items start at the
// item count plus one: with 4 items stored, item-5 is tried first, then item-6 if a client chose
// that id itself.
std::string Hub::NewItemId(const SubmitItemRequest& request) {
  const std::string prefix = request.has_auto_annotation_request()
                                 ? "task-" + request.auto_annotation_request().task().id() + "-"
                                 : std::string("item-");
  for (int64_t n = request.has_auto_annotation_request() ? 1 : store_->ItemCount() + 1;; ++n) {
    std::string id = prefix + std::to_string(n);
    if (!store_->HasItem(id)) return id;
  }
}

// A chunk takes one of two ways: with no runner call open for the item it is stored and held as
// pending, otherwise it goes straight to that call's sink. Inputs and end may come in one request.
grpc::Status Hub::SendChunk(const SendChunkRequest& request) {
  HubLock lock(&mu_);
  CommitOnReturn commit(this);
  ItemInfo item;
  if (grpc::Status status = LoadItem(request.item_id(), &item); !status.ok()) return status;
  if (item.method_type() != tessaro_grpc::STREAMING_STREAMING) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "item " + item.item_id() + " is not a STREAMING_STREAMING item");
  }
  if (request.inputs_size() == 0 && !request.end()) {
    return Invalid("a chunk needs inputs, or end");
  }
  // A final item has no more use for input, and the steps below write to the live entry, so both
  // are required before going on.
  auto live = live_.find(item.item_id());
  if (IsFinal(item.state()) || live == live_.end()) {
    return grpc::Status(
        grpc::StatusCode::FAILED_PRECONDITION,
        "item " + item.item_id() + " is over (" + ItemState_Name(item.state()) + ")");
  }
  if (live->second.client_ended) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "the request stream of item " + item.item_id() + " has ended already");
  }
  std::vector<MultiRunnerItemResponse> responses;
  if (request.inputs_size() > 0) {
    // The chunk starts as the stored request, so it keeps the item's id and method type, and only
    // its inputs are replaced.
    tessaro_grpc::RunnerItem chunk = *store_->GetRequest(item.item_id());
    *chunk.mutable_post_model_outputs_request()->mutable_inputs() = request.inputs();
    responses.push_back(Respond(tessaro_grpc::SUCCESS));
    *responses.back().add_runner_items() = std::move(chunk);
  }
  // The end goes after the inputs: a request with both yields two responses, data first, and one
  // with only end yields a single RUNNER_STREAM_END.
  if (request.end()) responses.push_back(Respond(tessaro_grpc::RUNNER_STREAM_END));
  live->second.client_ended = request.end();
  auto call = calls_.find(live->second.call);
  if (call == calls_.end()) {
    // Queued: the runner that takes the item gets the chunks first.
    for (auto& response : responses) {
      store_->AddChunk(item.item_id(), response);
      live->second.pending.push_back(std::move(response));
    }
    return grpc::Status::OK;
  }
  for (auto& response : responses) {
    // Sent before it is moved from. A copy is kept in `relayed` only while the item has no output;
    // from the first output on, chunks are passed along without being kept.
    call->second.sink->Send(response);
    if (item.output_count() == 0) live->second.relayed.push_back(std::move(response));
  }
  return grpc::Status::OK;
}

// An item id wins over a task id when both are given. Cancelling a finished item is not an error:
// it returns OK with ALREADY_FINISHED and changes nothing.
grpc::Status Hub::Cancel(const CancelItemRequest& request, CancelItemResponse* response) {
  HubLock lock(&mu_);
  CommitOnReturn commit(this);
  std::string item_id = request.item_id();
  if (item_id.empty() && !request.task_id().empty()) {
    for (const auto& [id, live] : live_) {
      if (live.task_id == request.task_id()) item_id = id;
    }
    if (item_id.empty()) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND,
                          "no item of task '" + request.task_id() + "' is queued or running");
    }
  }
  ItemInfo* item = response->mutable_item();
  if (grpc::Status status = LoadItem(item_id, item); !status.ok()) return status;
  if (IsFinal(item->state())) {
    response->set_outcome(ALREADY_FINISHED);
    return grpc::Status::OK;
  }
  if (item->state() == RUNNING) {
    MultiRunnerItemResponse notice = Respond(tessaro_grpc::SUCCESS);
    auto* cancelled = notice.add_runner_items();
    cancelled->set_id(item_id);
    cancelled->mutable_processing_info()->mutable_status()->set_code(
        tessaro_grpc::RUNNER_ITEM_CANCELLED);
    // Only the runner that has the item can stop it; a task runs on after
    // the call that started it, so its control connection is the only way.
    int told = 0;
    for (auto& [id, call] : calls_) {
      // Runner id and replica id must both match, since replicas can share a runner id and only
      // one of them holds the item.
      if (call.kind != CallKind::kControl || call.ended || call.runner_id != item->runner_id() ||
          call.replica_id != item->runner_replica_id()) {
        continue;
      }
      call.sink->Send(notice);
      ++told;
    }
    if (told == 0) {
      Log().warning("Item %s cancelled, but runner %s has no control connection open to tell",
                    item_id, item->runner_id());
    }
    // The item becomes CANCELLED below either way; the outcome only tells the client whether at
    // least one open control call was sent the notice.
    response->set_outcome(told > 0 ? RUNNER_TOLD : RUNNER_NOT_REACHED);
  } else {
    // Taken out of the queue before the state changes, so that no later hand-out finds a cancelled
    // item there; the count is then brought up to date.
    std::erase(queue_, item_id);
    CountQueue();
    response->set_outcome(CANCELLED_BEFORE_START);
  }
  SetState(*item, CANCELLED);
  Log().info("Item %s cancelled", item_id);
  return grpc::Status::OK;
}

grpc::Status Hub::Get(const std::string& item_id, ItemInfo* item) {
  HubLock lock(&mu_);
  CommitOnReturn commit(this);
  return LoadItem(item_id, item);
}

// Replay and registration happen under one hold of the mutex, so no event made under it can fall
// between the stored outputs and the live ones. The sink gets the current state first, then the
// outputs from from_output on.
void Hub::Follow(const FollowItemRequest& request, FollowSink* sink) {
  HubLock lock(&mu_);
  // The sink sends on what it is given here: all of it must be committed.
  store_->Commit();
  ItemInfo item;
  if (grpc::Status status = LoadItem(request.item_id(), &item); !status.ok()) {
    sink->End(status);
    return;
  }
  if (request.from_output() < 0) {
    sink->End(Invalid("from_output must not be negative"));
    return;
  }
  sink->Push(StateEvent(item));
  for (StoredOutput& stored : store_->Outputs(item.item_id(), request.from_output())) {
    ItemEvent event;
    event.mutable_output()->Swap(&stored.output);
    event.set_output_index(stored.index);
    event.set_received_at_ms(stored.received_at_ms);
    sink->Push(event);
  }
  // A sink ended here is not registered. During shutdown a finished item still ends with OK, and
  // only an unfinished one gives UNAVAILABLE.
  if (IsFinal(item.state()) || shut_down_) {
    sink->End(shut_down_ && !IsFinal(item.state())
                  ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "the local API is stopping")
                  : grpc::Status::OK);
    return;
  }
  followers_[item.item_id()].insert(sink);
}

// The sink does not say which item it follows, so every set is searched. Sets left empty are
// erased, and a sink that is not registered is no error.
void Hub::Unfollow(FollowSink* sink) {
  HubLock lock(&mu_);
  for (auto it = followers_.begin(); it != followers_.end();) {
    it->second.erase(sink);
    it = it->second.empty() ? followers_.erase(it) : std::next(it);
  }
}

std::vector<ItemInfo> Hub::ListItems(int limit) {
  HubLock lock(&mu_);
  CommitOnReturn commit(this);
  std::vector<ItemInfo> items = store_->ListItems(limit);
  for (ItemInfo& item : items) {
    // An entry in unstored_ replaces the stored row of the same id; the store alone decides which
    // items are listed and in what order.
    auto unstored = unstored_.find(item.item_id());
    if (unstored != unstored_.end()) item = unstored->second;
  }
  return items;
}

// Joins the stored runners with what only memory knows: when each was last seen and which calls it
// has open.
ListRunnersResponse Hub::ListRunners() {
  HubLock lock(&mu_);
  CommitOnReturn commit(this);
  ListRunnersResponse response;
  for (RunnerInfo& runner : store_->Runners()) {
    auto seen = seen_runners_.find({runner.runner_id(), runner.runner_replica_id()});
    if (seen != seen_runners_.end()) runner.set_last_seen_ms(seen->second.last_seen_ms);
    for (const auto& [id, call] : calls_) {
      if (call.ended || call.runner_id != runner.runner_id() ||
          call.replica_id != runner.runner_replica_id()) {
        continue;
      }
      if (call.kind == CallKind::kWork) runner.set_open_work_calls(runner.open_work_calls() + 1);
      if (call.kind == CallKind::kControl) runner.set_control_connected(true);
    }
    *response.add_runners() = std::move(runner);
  }
  // "Any runner" is always listed; a runner id while items wait for it or
  // it has a work call open.
  std::map<std::string, int32_t> queued{{"", 0}};
  std::set<std::string> served;
  for (const auto& [id, call] : calls_) {
    if (!call.ended && call.kind == CallKind::kWork) {
      served.insert(call.runner_id);
      served.insert("");
      // Adds a row at 0 for a runner with nothing waiting. Control calls do not count, as they
      // take no items from a queue.
      queued.emplace(call.runner_id, 0);
    }
  }
  // With routes "", r1 and r1 queued and one work call open from r1, the rows are "" with 1 and r1
  // with 2, both served. An item routed to r2 would add a row that is not served.
  for (const std::string& item_id : queue_) ++queued[live_[item_id].route];
  for (const auto& [runner_id, count] : queued) {
    RunnerQueue* queue = response.add_queues();
    queue->set_runner_id(runner_id);
    queue->set_queued(count);
    queue->set_served(served.count(runner_id) > 0);
  }
  return response;
}

std::vector<tessaro_grpc::Annotation> Hub::ListAnnotations(const PageQuery& query,
                                                           int64_t* next_after) {
  HubLock lock(&mu_);
  CommitOnReturn commit(this);
  // Paging is left to the store, and nothing from memory is merged in, unlike in ListItems.
  return store_->Annotations(query, next_after);
}

std::vector<tessaro_grpc::RunnerReplicaTaskMetrics> Hub::ListMetrics(const PageQuery& query,
                                                                     int64_t* next_after) {
  HubLock lock(&mu_);
  CommitOnReturn commit(this);
  return store_->Metrics(query, next_after);
}

}  // namespace tessaro_local

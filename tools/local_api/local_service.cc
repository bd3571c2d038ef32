#include "local_service.h"

#include <deque>
#include <exception>
#include <optional>

#include <grpcpp/support/server_callback.h>

#include "hub_lock.h"
#include "tessaro_protocol/common/logging.h"

namespace tessaro_local {
namespace {

// Answers a unary call with what `handle` returns; a failure of the store
// becomes INTERNAL rather than a crash of the server.
template <typename Handle>
grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* context, const CallAuth& auth,
                                 Handle handle) {
  grpc::Status status = auth.Check(*context);
  try {
    // `handle` runs only for a call that passed the check, and runs to its end right here. The
    // handlers below can therefore capture their arguments by reference.
    if (status.ok()) status = handle();
  } catch (const std::exception& e) {
    tessaro_protocol::logging::GetLogger().error("Local API request failed: %s", e.what());
    status = grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  }
  // The default reactor belongs to the context, so nothing here deletes it. Finishing it before it
  // is returned is allowed.
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(status);
  return reactor;
}

// A FollowItem stream refused before it began.
class RefusedFollow : public grpc::ServerWriteReactor<ItemEvent> {
 public:
  // Finishing in the constructor is allowed: gRPC holds the operation back until the reactor has
  // been returned to it.
  explicit RefusedFollow(const grpc::Status& status) { Finish(status); }
  // OnDone() is the last reaction gRPC calls, so nothing uses the object after this.
  void OnDone() override { delete this; }
};

// One FollowItem stream: writes the events the Hub pushes, one at a time.
// gRPC owns it: it goes once OnDone() has run and so have the calls it
// queued in an outbox (DeferringReactor).
//
// Thread-safety: Push() and End() run on any thread with the Hub's mutex
// held; the writes and the finish they start wait in the Hub's outbox until
// it is let go (hub_lock.h). Reactions run on gRPC threads. mu_ guards the
// write side and is never held while calling the Hub.
class FollowReactor : public grpc::ServerWriteReactor<ItemEvent>,
                      public FollowSink,
                      public DeferringReactor {
 public:
  // Follow() already pushes the state and the stored outputs from in here, before gRPC has the
  // reactor; gRPC holds back the first write until then. An exception must not leave the
  // constructor, so it becomes the status that ends the stream.
  FollowReactor(Hub& hub, const FollowItemRequest& request) : hub_(hub) {
    try {
      hub_.Follow(request, this);
    } catch (const std::exception& e) {
      tessaro_protocol::logging::GetLogger().error("FollowItem failed: %s", e.what());
      End(grpc::Status(grpc::StatusCode::INTERNAL, e.what()));
    }
  }

  void Push(const ItemEvent& event) override {
    {
      MutexLock lock(&mu_);
      if (finish_status_) return;
      events_.push_back(event);
    }
    PumpSoon();
  }

  void End(const grpc::Status& status) override {
    {
      MutexLock lock(&mu_);
      if (finish_status_) return;
      finish_status_ = status;
    }
    PumpSoon();
  }

  void OnWriteDone(bool ok) override {
    MutexLock lock(&mu_);
    // Must come before PumpLocked(), which does nothing while a write is under way.
    writing_ = false;
    if (!ok) {
      // The client went away; what it missed stays stored.
      events_.clear();
      // A status the Hub has already given is kept; CANCELLED only fills the gap, so that the
      // stream gets finished at all.
      if (!finish_status_) finish_status_ = grpc::Status::CANCELLED;
    }
    PumpLocked();
  }

  void OnCancel() override {
    hub_.Unfollow(this);
    End(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    hub_.Unfollow(this);
    Release();
  }

 private:
  void PumpSoon() {
    CallSoon([this] {
      MutexLock lock(&mu_);
      PumpLocked();
    });
  }

  // Starts the next step if none is under way: one write at a time, then a single Finish(). With
  // A, B and End(OK) coming in quickly, A is written at once while B and the status wait; the
  // first OnWriteDone() writes B, the second finishes with OK.
  void PumpLocked() TESSARO_REQUIRES(mu_) {
    if (writing_ || finish_issued_) return;
    if (!events_.empty()) {
      current_ = std::move(events_.front());
      events_.pop_front();
      writing_ = true;
      // StartWrite() is given only a pointer, so current_ must stay unchanged until OnWriteDone().
      StartWrite(&current_);
      return;
    }
    if (finish_status_) {
      finish_issued_ = true;
      Finish(*finish_status_);
    }
  }

  Hub& hub_;
  Mutex mu_;
  std::deque<ItemEvent> events_ TESSARO_GUARDED_BY(mu_);
  ItemEvent current_ TESSARO_GUARDED_BY(mu_);  // owned by the write in flight
  bool writing_ TESSARO_GUARDED_BY(mu_) = false;
  // Once set, no more events are taken in, though Finish() may still have to wait for the queue.
  std::optional<grpc::Status> finish_status_ TESSARO_GUARDED_BY(mu_);
  bool finish_issued_ TESSARO_GUARDED_BY(mu_) = false;
};

// A SubmitItem call that waits for the item's end: it follows the item,
// keeps what the Hub pushes, and answers once the Hub ends it. gRPC owns
// it: it goes once OnDone() has run and so has its queued finish
// (DeferringReactor).
//
// Thread-safety: Push() and End() run with the Hub's mutex held; the
// finish waits in the Hub's outbox until it is let go (hub_lock.h). OnCancel
// and OnDone run on gRPC threads. mu_ guards the response until the finish;
// it is never held while calling the Hub.
class WaitingSubmit : public grpc::ServerUnaryReactor, public FollowSink, public DeferringReactor {
 public:
  // Outputs beyond this size are left to FollowItem: the whole answer must
  // stay well within the 4 MiB a client takes by default.
  static constexpr size_t kMaxOutputBytes = 1 << 20;

  WaitingSubmit(Hub& hub, const SubmitItemRequest& request, SubmitItemResponse* response)
      : hub_(hub), response_(response) {
    grpc::Status status;
    try {
      ItemInfo item;
      status = hub_.Submit(request, &item, this);
    } catch (const std::exception& e) {
      tessaro_protocol::logging::GetLogger().error("Local API request failed: %s", e.what());
      status = grpc::Status(grpc::StatusCode::INTERNAL, e.what());
    }
    if (!status.ok()) End(status);
  }

  void Push(const ItemEvent& event) override {
    MutexLock lock(&mu_);
    if (finished_) return;
    if (event.has_state()) {
      *response_->mutable_item() = event.state();
      return;
    }
    // The outputs answered are the first ones, without a gap.
    const size_t size = event.ByteSizeLong();
    if (full_ || (output_bytes_ + size > kMaxOutputBytes && response_->outputs_size() > 0)) {
      full_ = true;
      return;
    }
    output_bytes_ += size;
    *response_->add_outputs() = event;
  }

  // The answer leaves only when the item ends.
  bool holds_events() const override { return true; }

  void End(const grpc::Status& status) override {
    {
      MutexLock lock(&mu_);
      if (finished_) return;
      finished_ = true;
    }
    // Nothing touches the response once finished_ is set.
    CallSoon([this, status] {
      MutexLock lock(&mu_);
      Finish(status);
    });
  }

  void OnCancel() override {
    hub_.Unfollow(this);
    End(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    hub_.Unfollow(this);
    Release();
  }

 private:
  Hub& hub_;
  Mutex mu_;
  SubmitItemResponse* response_ TESSARO_GUARDED_BY(mu_);
  size_t output_bytes_ TESSARO_GUARDED_BY(mu_) = 0;
  bool full_ TESSARO_GUARDED_BY(mu_) = false;
  bool finished_ TESSARO_GUARDED_BY(mu_) = false;
};

template <typename Request>
PageQuery Query(const Request& request) {
  // The limit is copied unchecked; both callers refuse a negative one beforehand.
  return {.task_id = request.task_id(),
          .item_id = request.item_id(),
          .after = request.after(),
          .limit = request.limit()};
}

}  // namespace

grpc::ServerUnaryReactor* LocalService::SubmitItem(grpc::CallbackServerContext* context,
                                                   const SubmitItemRequest* request,
                                                   SubmitItemResponse* response) {
  if (request->wait()) {
    if (grpc::Status status = auth_.Check(*context); !status.ok()) {
      grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
      reactor->Finish(status);
      return reactor;
    }
    return new WaitingSubmit(hub_, *request, response);
  }
  return Answer(context, auth_, [&] { return hub_.Submit(*request, response->mutable_item()); });
}

grpc::ServerUnaryReactor* LocalService::SendChunk(grpc::CallbackServerContext* context,
                                                  const SendChunkRequest* request,
                                                  SendChunkResponse* /*response*/) {
  return Answer(context, auth_, [&] { return hub_.SendChunk(*request); });
}

grpc::ServerWriteReactor<ItemEvent>* LocalService::FollowItem(grpc::CallbackServerContext* context,
                                                              const FollowItemRequest* request) {
  // A refused call needs a reactor as well, since the method has no status to return. Both kinds
  // of reactor delete themselves, so neither pointer is kept.
  if (grpc::Status status = auth_.Check(*context); !status.ok()) return new RefusedFollow(status);
  return new FollowReactor(hub_, *request);
}

grpc::ServerUnaryReactor* LocalService::CancelItem(grpc::CallbackServerContext* context,
                                                   const CancelItemRequest* request,
                                                   CancelItemResponse* response) {
  return Answer(context, auth_, [&] { return hub_.Cancel(*request, response); });
}

grpc::ServerUnaryReactor* LocalService::GetItem(grpc::CallbackServerContext* context,
                                                const GetItemRequest* request,
                                                GetItemResponse* response) {
  return Answer(context, auth_,
                [&] { return hub_.Get(request->item_id(), response->mutable_item()); });
}

grpc::ServerUnaryReactor* LocalService::ListRunners(grpc::CallbackServerContext* context,
                                                    const ListRunnersRequest* /*request*/,
                                                    ListRunnersResponse* response) {
  return Answer(context, auth_, [&] {
    *response = hub_.ListRunners();
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* LocalService::ListItems(grpc::CallbackServerContext* context,
                                                  const ListItemsRequest* request,
                                                  ListItemsResponse* response) {
  return Answer(context, auth_, [&] {
    // Checked here because the Hub passes the limit on to the store as it is. Zero is let through.
    if (request->limit() < 0) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "limit must not be negative");
    }
    for (auto& item : hub_.ListItems(request->limit())) *response->add_items() = std::move(item);
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* LocalService::ListAnnotations(grpc::CallbackServerContext* context,
                                                        const ListAnnotationsRequest* request,
                                                        ListAnnotationsResponse* response) {
  return Answer(context, auth_, [&] {
    if (request->limit() < 0) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "limit must not be negative");
    }
    int64_t next_after = 0;
    for (auto& annotation : hub_.ListAnnotations(Query(*request), &next_after)) {
      *response->add_annotations() = std::move(annotation);
    }
    // Tells the client where the next page begins: it is the value to send as `after` in the next
    // request.
    response->set_next_after(next_after);
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* LocalService::ListTaskMetrics(grpc::CallbackServerContext* context,
                                                        const ListTaskMetricsRequest* request,
                                                        ListTaskMetricsResponse* response) {
  return Answer(context, auth_, [&] {
    if (request->limit() < 0) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "limit must not be negative");
    }
    // Stays 0 unless the Hub sets it, so the response never carries an undefined position.
    int64_t next_after = 0;
    for (auto& metrics : hub_.ListMetrics(Query(*request), &next_after)) {
      *response->add_metrics() = std::move(metrics);
    }
    response->set_next_after(next_after);
    return grpc::Status::OK;
  });
}

}  // namespace tessaro_local

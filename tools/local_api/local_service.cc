#include "local_service.h"

#include <deque>
#include <exception>
#include <optional>

#include <grpcpp/support/server_callback.h>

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
    if (status.ok()) status = handle();
  } catch (const std::exception& e) {
    tessaro_protocol::logging::GetLogger().error("Local API request failed: %s", e.what());
    status = grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  }
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(status);
  return reactor;
}

// A FollowItem stream refused before it began.
class RefusedFollow : public grpc::ServerWriteReactor<ItemEvent> {
 public:
  explicit RefusedFollow(const grpc::Status& status) { Finish(status); }
  void OnDone() override { delete this; }
};

// One FollowItem stream: writes the events the Hub pushes, one at a time.
// gRPC owns it: it deletes itself in OnDone().
//
// Thread-safety: Push() and End() run on any thread with the Hub's mutex
// held; reactions on gRPC threads. mu_ guards the write side and is never
// held while calling the Hub.
class FollowReactor : public grpc::ServerWriteReactor<ItemEvent>, public FollowSink {
 public:
  FollowReactor(Hub& hub, const FollowItemRequest& request) : hub_(hub) {
    try {
      hub_.Follow(request, this);
    } catch (const std::exception& e) {
      tessaro_protocol::logging::GetLogger().error("FollowItem failed: %s", e.what());
      End(grpc::Status(grpc::StatusCode::INTERNAL, e.what()));
    }
  }

  // Submits the item and follows it from its first state.
  FollowReactor(Hub& hub, const SubmitItemRequest& request) : hub_(hub) {
    try {
      ItemInfo item;
      if (grpc::Status status = hub_.Submit(request, &item, this); !status.ok()) End(status);
    } catch (const std::exception& e) {
      tessaro_protocol::logging::GetLogger().error("SubmitAndFollowItem failed: %s", e.what());
      End(grpc::Status(grpc::StatusCode::INTERNAL, e.what()));
    }
  }

  void Push(const ItemEvent& event) override {
    MutexLock lock(&mu_);
    if (finish_status_) return;
    events_.push_back(event);
    PumpLocked();
  }

  void End(const grpc::Status& status) override {
    MutexLock lock(&mu_);
    if (finish_status_) return;
    finish_status_ = status;
    PumpLocked();
  }

  void OnWriteDone(bool ok) override {
    MutexLock lock(&mu_);
    writing_ = false;
    if (!ok) {
      // The client went away; what it missed stays stored.
      events_.clear();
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
    delete this;
  }

 private:
  void PumpLocked() TESSARO_REQUIRES(mu_) {
    if (writing_ || finish_issued_) return;
    if (!events_.empty()) {
      current_ = std::move(events_.front());
      events_.pop_front();
      writing_ = true;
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
  std::optional<grpc::Status> finish_status_ TESSARO_GUARDED_BY(mu_);
  bool finish_issued_ TESSARO_GUARDED_BY(mu_) = false;
};

template <typename Request>
PageQuery Query(const Request& request) {
  return {.task_id = request.task_id(),
          .item_id = request.item_id(),
          .after = request.after(),
          .limit = request.limit()};
}

}  // namespace

grpc::ServerUnaryReactor* LocalService::SubmitItem(grpc::CallbackServerContext* context,
                                                   const SubmitItemRequest* request,
                                                   SubmitItemResponse* response) {
  return Answer(context, auth_, [&] { return hub_.Submit(*request, response->mutable_item()); });
}

grpc::ServerUnaryReactor* LocalService::SendChunk(grpc::CallbackServerContext* context,
                                                  const SendChunkRequest* request,
                                                  SendChunkResponse* /*response*/) {
  return Answer(context, auth_, [&] { return hub_.SendChunk(*request); });
}

grpc::ServerWriteReactor<ItemEvent>* LocalService::FollowItem(grpc::CallbackServerContext* context,
                                                              const FollowItemRequest* request) {
  if (grpc::Status status = auth_.Check(*context); !status.ok()) return new RefusedFollow(status);
  return new FollowReactor(hub_, *request);
}

grpc::ServerWriteReactor<ItemEvent>* LocalService::SubmitAndFollowItem(
    grpc::CallbackServerContext* context, const SubmitItemRequest* request) {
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
    int64_t next_after = 0;
    for (auto& metrics : hub_.ListMetrics(Query(*request), &next_after)) {
      *response->add_metrics() = std::move(metrics);
    }
    response->set_next_after(next_after);
    return grpc::Status::OK;
  });
}

}  // namespace tessaro_local

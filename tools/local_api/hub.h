// The local API's state machine: the FIFO queue of items, the runners' open
// work and control calls, the clients that follow items, and the Store
// behind them. Both gRPC services are thin adapters over it.
//
// A work call takes one item; the hub relays the client's further chunks of
// a STREAMING_STREAMING item on it, records every output the runner posts,
// and ends the call once the runner half-closes. Items break off with a
// one-line error when the runner breaks a platform rule or goes away.
//
// Thread-safety: every public method may be called from any thread. mu_
// guards all state, the Store included; sinks are called with mu_ held
// (lock order: Hub, then a sink's own lock). The timer thread, owned and
// joined by the Hub, ends long polls that waited too long.
#ifndef TESSARO_TOOLS_LOCAL_API_HUB_H_
#define TESSARO_TOOLS_LOCAL_API_HUB_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/support/status.h>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "sinks.h"
#include "store.h"
#include "tessaro_protocol/runner/limits.h"

namespace tessaro_local {

using tessaro_protocol::Mutex;
using tessaro_protocol::MutexLock;

struct HubOptions {
  // How long a work call waits for an item before the runner is told to
  // call again (RUNNER_NEEDS_RETRY); well below the runner's own deadline.
  std::chrono::milliseconds long_poll = std::chrono::minutes(5);
  // Largest serialized output a runner may post (the platform's limit).
  int64_t max_output_bytes = tessaro_protocol::kMaxRunnerResponseSize;

  // The largest message gRPC takes from a runner: an output of the largest
  // size and room for the request around it (ids, status). Outputs between
  // the two limits fail with their size named; gRPC breaks the call of a
  // runner that sends more, which the server sees only as a broken call.
  int64_t max_message_bytes() const { return max_output_bytes + (1 << 20); }
};

class Hub {
 public:
  // Items left RUNNING by an earlier server become FAILED; QUEUED ones are
  // queued again, oldest first.
  Hub(std::unique_ptr<Store> store, HubOptions options);
  // Calls Shutdown().
  ~Hub();

  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Ends every open call and stream and stops the timer. Items a runner
  // still holds stay RUNNING (the next start fails them). Idempotent.
  void Shutdown() TESSARO_EXCLUDES(mu_);

  // ---- Runner side ----
  // A new ProcessRunnerItems call; its id names it in the calls below.
  // `primary`: opened by a runner's primary worker (its request id ends
  // in "-p"), the only one that takes auto-annotation items.
  uint64_t OpenRunnerCall(RunnerCallSink* sink, bool primary) TESSARO_EXCLUDES(mu_);
  void OnRunnerRequest(uint64_t call, const tessaro_grpc::PostRunnerItemOutputsRequest& request)
      TESSARO_EXCLUDES(mu_);
  // The runner sends nothing more (it half-closed, or the call broke): the
  // call is ended with OK.
  void OnRunnerReadsEnded(uint64_t call) TESSARO_EXCLUDES(mu_);
  // The call was cancelled or broke before it ended: its item fails.
  void OnRunnerCallBroken(uint64_t call) TESSARO_EXCLUDES(mu_);
  // gRPC is done with the call: its sink must not be used any more. An
  // item whose runner half-closed an intact call succeeded. (Whether a
  // call broke is only certain now: gRPC may report the end of reads
  // before the cancellation.)
  void CloseRunnerCall(uint64_t call, bool cancelled) TESSARO_EXCLUDES(mu_);

  tessaro_grpc::MultiAnnotationResponse PostAnnotations(
      const tessaro_grpc::PostAnnotationsRequest& request) TESSARO_EXCLUDES(mu_);
  tessaro_grpc::BaseResponse PostMetrics(
      const tessaro_grpc::PostRunnerReplicaTaskMetricsRequest& request) TESSARO_EXCLUDES(mu_);

  // ---- Client side ----
  grpc::Status Submit(const SubmitItemRequest& request, ItemInfo* item) TESSARO_EXCLUDES(mu_);
  grpc::Status SendChunk(const SendChunkRequest& request) TESSARO_EXCLUDES(mu_);
  grpc::Status Cancel(const std::string& item_id, ItemInfo* item) TESSARO_EXCLUDES(mu_);
  grpc::Status Get(const std::string& item_id, ItemInfo* item) TESSARO_EXCLUDES(mu_);
  // Pushes the item's state and its outputs from `from_output` to `sink`,
  // then keeps it posted until the item ends; ends `sink` at once when the
  // item is over or unknown.
  void Follow(const FollowItemRequest& request, FollowSink* sink) TESSARO_EXCLUDES(mu_);
  // The sink goes away; nothing is pushed to it any more.
  void Unfollow(FollowSink* sink) TESSARO_EXCLUDES(mu_);
  std::vector<ItemInfo> ListItems(int limit) TESSARO_EXCLUDES(mu_);
  std::vector<RunnerInfo> ListRunners() TESSARO_EXCLUDES(mu_);
  std::vector<tessaro_grpc::Annotation> ListAnnotations(const std::string& task_id)
      TESSARO_EXCLUDES(mu_);
  std::vector<tessaro_grpc::RunnerReplicaTaskMetrics> ListMetrics(const std::string& task_id)
      TESSARO_EXCLUDES(mu_);

 private:
  enum class CallKind { kUnknown, kWork, kControl };
  static constexpr int kMaxHandouts = 3;

  struct RunnerCall {
    RunnerCallSink* sink;
    bool primary;
    CallKind kind = CallKind::kUnknown;
    std::string runner_id;  // without "control-"
    std::string replica_id;
    std::string item_id;  // the item handed out; empty before
    std::chrono::steady_clock::time_point poll_deadline;
    bool reads_ended = false;
    bool ended = false;  // End() was called on the sink
  };
  // What only lives while the server runs, for items not yet over.
  struct LiveItem {
    uint64_t call = 0;  // the work call running it; 0 while queued
    // What the client sent before a runner took the item (chunks, then
    // perhaps the end), also kept in the Store.
    std::deque<tessaro_grpc::MultiRunnerItemResponse> pending;
    bool client_ended = false;
    // An auto-annotation item, for a primary worker only.
    bool needs_primary = false;
    // How often a runner was handed the item (see kMaxHandouts).
    int handouts = 0;
    // An auto-annotation item's credential, never stored.
    std::string authorization_value;
  };

  void TimerLoop() TESSARO_EXCLUDES(mu_);

  void OnStart(uint64_t id, RunnerCall& call,
               const tessaro_grpc::PostRunnerItemOutputsRequest& request) TESSARO_REQUIRES(mu_);
  void OnOutputs(RunnerCall& call, const tessaro_grpc::PostRunnerItemOutputsRequest& request)
      TESSARO_REQUIRES(mu_);
  // Hands queued items, oldest first, to waiting work calls that may take
  // them.
  void Dispatch() TESSARO_REQUIRES(mu_);
  // Whether a running item whose runner went away goes back to the queue:
  // nothing of it was posted, it was handed out fewer than kMaxHandouts
  // times (a model that brings its runner down fails it for good), and it
  // is no bidirectional stream.
  bool MayRequeueLocked(const ItemInfo& item) TESSARO_REQUIRES(mu_);
  void Assign(uint64_t id, RunnerCall& call, const std::string& item_id) TESSARO_REQUIRES(mu_);
  // Ends `call`'s item with FAILED and `error` (logged), and the call with
  // `status`.
  void BreakRule(RunnerCall& call, const std::string& error, const grpc::Status& status)
      TESSARO_REQUIRES(mu_);
  void EndCall(RunnerCall& call, const grpc::Status& status) TESSARO_REQUIRES(mu_);
  void NoteRunner(const RunnerCall& call, const tessaro_grpc::PostRunnerItemOutputsRequest& request)
      TESSARO_REQUIRES(mu_);

  // Moves the item to `state` (a final state also sets finished_at and
  // `error`), stores it and tells its followers.
  void SetState(ItemInfo& item, ItemState state, const std::string& error = "")
      TESSARO_REQUIRES(mu_);
  void Publish(const std::string& item_id, const ItemEvent& event, bool final)
      TESSARO_REQUIRES(mu_);
  grpc::Status LoadItem(const std::string& item_id, ItemInfo* item) TESSARO_REQUIRES(mu_);
  std::string NewItemId(const SubmitItemRequest& request) TESSARO_REQUIRES(mu_);

  const HubOptions options_;

  Mutex mu_;
  std::condition_variable timer_cv_;
  std::unique_ptr<Store> store_ TESSARO_GUARDED_BY(mu_);
  bool shut_down_ TESSARO_GUARDED_BY(mu_) = false;
  uint64_t next_call_ TESSARO_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, RunnerCall> calls_ TESSARO_GUARDED_BY(mu_);
  std::deque<uint64_t> waiting_ TESSARO_GUARDED_BY(mu_);   // work calls without an item
  std::deque<std::string> queue_ TESSARO_GUARDED_BY(mu_);  // QUEUED items, oldest first
  std::map<std::string, LiveItem> live_ TESSARO_GUARDED_BY(mu_);
  std::map<std::string, std::set<FollowSink*>> followers_ TESSARO_GUARDED_BY(mu_);
  std::thread timer_;  // started by the constructor, joined by Shutdown()
};

}  // namespace tessaro_local

#endif  // TESSARO_TOOLS_LOCAL_API_HUB_H_

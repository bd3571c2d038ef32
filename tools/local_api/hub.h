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
// (lock order: Hub, then a sink's own lock). The Hub holds mu_ through a
// HubLock, so that the writes and finishes sinks start in gRPC wait until
// it is let go. The timer thread, owned and joined by the Hub, ends long
// polls that waited too long and commits writes nobody was told of yet
// (HubOptions::max_uncommitted).
//
// Metrics (hub_metrics.h): the Hub records its queue, its running items, its
// connected runners, the ends of items and the time items wait for a runner
// where these change, under mu_. Its part of the process's gauges goes with
// it when it is destroyed.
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
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "hub_lock.h"
#include "hub_metrics.h"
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
  // Longest a write may wait for its commit. Writes are committed before
  // anyone is told of them (an answer, an event a follower sends on, a
  // success to an uploader) and when an item ends; what a runner sends
  // that nobody follows yet (an output for a client waiting for the item's
  // end, say) joins the next commit, at the latest after this long.
  std::chrono::milliseconds max_uncommitted{100};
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

  // `credential`: what the upload was authorized with. The credential of
  // an auto-annotation item's run ties the upload to that item, and the
  // run's final notice ends the item.
  tessaro_grpc::MultiAnnotationResponse PostAnnotations(
      const tessaro_grpc::PostAnnotationsRequest& request, const std::string& credential)
      TESSARO_EXCLUDES(mu_);
  tessaro_grpc::BaseResponse PostMetrics(
      const tessaro_grpc::PostRunnerReplicaTaskMetricsRequest& request,
      const std::string& credential) TESSARO_EXCLUDES(mu_);
  // Whether `credential` is one the server gave a task run.
  bool IsRunCredential(const std::string& credential) TESSARO_EXCLUDES(mu_);

  // ---- Client side ----
  // `follower`, when set, follows the item from its first state on, as
  // Follow would, unless the item is refused.
  grpc::Status Submit(const SubmitItemRequest& request, ItemInfo* item,
                      FollowSink* follower = nullptr) TESSARO_EXCLUDES(mu_);
  grpc::Status SendChunk(const SendChunkRequest& request) TESSARO_EXCLUDES(mu_);
  // Cancels the item named by `request` (or the running item of its task)
  // and tells its runner if it runs.
  grpc::Status Cancel(const CancelItemRequest& request, CancelItemResponse* response)
      TESSARO_EXCLUDES(mu_);
  grpc::Status Get(const std::string& item_id, ItemInfo* item) TESSARO_EXCLUDES(mu_);
  // Pushes the item's state and its outputs from `from_output` to `sink`,
  // then keeps it posted until the item ends; ends `sink` at once when the
  // item is over or unknown.
  void Follow(const FollowItemRequest& request, FollowSink* sink) TESSARO_EXCLUDES(mu_);
  // The sink goes away; nothing is pushed to it any more.
  void Unfollow(FollowSink* sink) TESSARO_EXCLUDES(mu_);
  std::vector<ItemInfo> ListItems(int limit) TESSARO_EXCLUDES(mu_);
  // The runners seen, and the queue of every runner id items wait for.
  ListRunnersResponse ListRunners() TESSARO_EXCLUDES(mu_);
  std::vector<tessaro_grpc::Annotation> ListAnnotations(const PageQuery& query, int64_t* next_after)
      TESSARO_EXCLUDES(mu_);
  std::vector<tessaro_grpc::RunnerReplicaTaskMetrics> ListMetrics(const PageQuery& query,
                                                                  int64_t* next_after)
      TESSARO_EXCLUDES(mu_);

 private:
  enum class CallKind { kUnknown, kWork, kControl };
  static constexpr int kMaxHandouts = 3;
  static constexpr int64_t kRunnerSeenIntervalMs = 1000;

  struct RunnerCall {
    RunnerCallSink* sink;
    bool primary;
    CallKind kind = CallKind::kUnknown;
    std::string runner_id;  // without "control-"
    std::string replica_id;
    std::string item_id;  // the item handed out; empty before
    std::chrono::steady_clock::time_point poll_deadline;
    bool reads_ended = false;
    bool ended = false;    // End() was called on the sink
    bool counted = false;  // in runner_calls_
  };
  // What only lives while the server runs, for items not yet over.
  struct LiveItem {
    // The item as last stored: looking a live item up reads no store.
    std::optional<ItemInfo> info;
    // The request as stored, while its Submit hands the item out: an item
    // a runner takes at once is not read back. (A queued item's request is
    // read from the store when its turn comes; held here, a backlog would
    // hold them all in memory.)
    std::optional<tessaro_grpc::RunnerItem> request;
    uint64_t call = 0;  // the work call running it; 0 while queued
    // What the client sent before a runner took the item (chunks, then
    // perhaps the end), also kept in the Store.
    std::deque<tessaro_grpc::MultiRunnerItemResponse> pending;
    // The chunks relayed to the runner that has the item, kept until it
    // posts an output: a runner that gives the item up before that may be
    // replaced by another, which needs them all again.
    std::deque<tessaro_grpc::MultiRunnerItemResponse> relayed;
    bool client_ended = false;
    // An auto-annotation item, for a primary worker only.
    bool needs_primary = false;
    // The runner id whose work calls alone may take the item; empty: any.
    std::string route;
    // How often a runner was handed the item (see kMaxHandouts).
    int handouts = 0;
    // When the item joined the queue, last; its wait for a runner starts.
    std::chrono::steady_clock::time_point queued_at;
    // An auto-annotation item's task.
    std::string task_id;
    // The credential the server gave the item's task run to upload with
    // (its authorization_value), never stored.
    std::string upload_credential;
    // The work call that started the task ended: the task runs on the
    // runner (item.runner_id and replica) until its final notice.
    bool task_started = false;
  };

  // Commits what a client or uploader call wrote before its answer leaves.
  // Declared after the HubLock it belongs to, so it runs under the lock.
  class CommitOnReturn {
   public:
    explicit CommitOnReturn(Hub* hub) : hub_(hub) {}
    ~CommitOnReturn() TESSARO_NO_THREAD_SAFETY_ANALYSIS {
      if (!skipped_) hub_->store_->Commit();
    }
    CommitOnReturn(const CommitOnReturn&) = delete;
    CommitOnReturn& operator=(const CommitOnReturn&) = delete;

    // The answer tells nobody anything yet (a submit that waits for the
    // item's end): the writes join the commit of whatever is told first.
    void Skip() { skipped_ = true; }

   private:
    Hub* const hub_;
    bool skipped_ = false;
  };

  void TimerLoop() TESSARO_EXCLUDES(mu_);
  // After a runner's request: a write left for a later commit gets the
  // timer's attention (see HubOptions::max_uncommitted).
  void WatchUncommitted() TESSARO_REQUIRES(mu_);
  // A fresh credential for a task run of `item_id`.
  std::string NewRunCredential(const std::string& item_id) TESSARO_REQUIRES(mu_);
  // A primary work call of a runner lists the items of the tasks that run
  // on it (`listed`): a started task of that runner missing from it ended
  // without its final notice.
  void CheckStartedTasks(const RunnerCall& call, const std::string& listed) TESSARO_REQUIRES(mu_);
  // The item whose run `credential` belongs to; empty when none.
  std::string RunOf(const std::string& credential) TESSARO_REQUIRES(mu_);
  // A final notice among `annotations` of item `item_id`'s run ends it.
  void OnTaskNotices(const std::string& item_id,
                     const std::vector<tessaro_grpc::Annotation>& annotations)
      TESSARO_REQUIRES(mu_);

  void OnStart(uint64_t id, RunnerCall& call,
               const tessaro_grpc::PostRunnerItemOutputsRequest& request) TESSARO_REQUIRES(mu_);
  void OnOutputs(RunnerCall& call, const tessaro_grpc::PostRunnerItemOutputsRequest& request)
      TESSARO_REQUIRES(mu_);
  // Hands queued items, oldest first, to waiting work calls that may take
  // them.
  void Dispatch() TESSARO_REQUIRES(mu_);
  // Whether work call `call` may take queued item `live`: its runner is
  // the item's route (if any), and it is a primary worker if the item
  // needs one.
  static bool MayTake(const RunnerCall& call, const LiveItem& live);
  // Whether a running item whose runner went away goes back to the queue:
  // nothing of it was posted, and it was handed out fewer than kMaxHandouts
  // times (a model that brings its runner down fails it for good).
  bool MayRequeueLocked(const ItemInfo& item) TESSARO_REQUIRES(mu_);
  // Puts a RUNNING item back at the head of the queue, for the next runner,
  // with the chunks its runner was sent.
  void Requeue(ItemInfo& item) TESSARO_REQUIRES(mu_);
  // The runner of `call`'s item went away: the item is queued again (true)
  // or fails.
  bool OnItemRunnerGone(RunnerCall& call) TESSARO_REQUIRES(mu_);
  // The runner of `call` half-closed it intact: its item succeeded, or, for
  // an auto-annotation item, its task runs now.
  void OnItemEnded(RunnerCall& call) TESSARO_REQUIRES(mu_);
  void Assign(uint64_t id, RunnerCall& call, const std::string& item_id) TESSARO_REQUIRES(mu_);
  // Ends `call`'s item with FAILED and `error` (logged), and the call with
  // `status`.
  void BreakRule(RunnerCall& call, const std::string& error, const grpc::Status& status)
      TESSARO_REQUIRES(mu_);
  void EndCall(RunnerCall& call, const grpc::Status& status) TESSARO_REQUIRES(mu_);
  // The server failed (a write of the store, say) while serving call `id`:
  // the call ends with INTERNAL and is never handed an item again, and its
  // item fails with `error`.
  void FailCall(uint64_t id, const std::string& error) TESSARO_REQUIRES(mu_);
  // Records the runner of `call` as seen now. The store gets what changed
  // at once, the time it was last seen at most every kRunnerSeenInterval:
  // a runner's every request would otherwise cost a write. The times kept
  // in memory are what ListRunners shows.
  void NoteRunner(const RunnerCall& call, const tessaro_grpc::PostRunnerItemOutputsRequest& request)
      TESSARO_REQUIRES(mu_);
  // A runner is connected while one of its calls is open: from the stream
  // start that names it until the call ends. Each call counts once.
  void CountRunnerCall(RunnerCall& call) TESSARO_REQUIRES(mu_);
  void UncountRunnerCall(RunnerCall& call) TESSARO_REQUIRES(mu_);
  // Brings the queued-items gauge to the size of queue_; after every change
  // of it.
  void CountQueue() TESSARO_REQUIRES(mu_) { queued_.Set(static_cast<int64_t>(queue_.size())); }

  // Moves the item to `state` (a final state also sets finished_at and
  // `error`), stores it, counts it and tells its followers.
  void SetState(ItemInfo& item, ItemState state, const std::string& error = "")
      TESSARO_REQUIRES(mu_);
  void Publish(const std::string& item_id, const ItemEvent& event, bool final)
      TESSARO_REQUIRES(mu_);
  grpc::Status LoadItem(const std::string& item_id, ItemInfo* item) TESSARO_REQUIRES(mu_);
  // The item as clients see it: the store's, or its end if that could not
  // be stored.
  std::optional<ItemInfo> FindItem(const std::string& item_id) TESSARO_REQUIRES(mu_);
  // `item` was stored: a live item's copy follows.
  void Remember(const ItemInfo& item) TESSARO_REQUIRES(mu_);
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
  // Run credentials of task items, to the item; kept while the server runs,
  // as a task's last uploads may come after its item ended.
  std::map<std::string, std::string> run_credentials_ TESSARO_GUARDED_BY(mu_);
  // The runners seen while the server runs, by runner and replica id, as
  // last stored, with the time last seen since.
  struct SeenRunner {
    RunnerInfo stored;
    int64_t last_seen_ms = 0;
  };
  std::map<std::pair<std::string, std::string>, SeenRunner> seen_runners_ TESSARO_GUARDED_BY(mu_);
  // Items whose final state the store refused, as they ended.
  std::map<std::string, ItemInfo> unstored_ TESSARO_GUARDED_BY(mu_);
  std::thread timer_;  // started by the constructor, joined by Shutdown()
  // The timer wakes every max_uncommitted / 2 to commit what waits.
  bool timer_ticking_ TESSARO_GUARDED_BY(mu_) = false;

  HubMetrics& metrics_ = HubMetrics::Get();
  // This Hub's parts of the process's gauges.
  GaugeShare queued_ TESSARO_GUARDED_BY(mu_){metrics_.items_queued()};
  // Items this server handed to a runner that are not over. Items an
  // earlier server left RUNNING are not: they fail as this one starts.
  GaugeShare running_ TESSARO_GUARDED_BY(mu_){metrics_.items_running()};
  GaugeShare runners_ TESSARO_GUARDED_BY(mu_){metrics_.runners_connected()};
  // Open calls of each connected runner, by runner and replica id.
  std::map<std::pair<std::string, std::string>, int> runner_calls_ TESSARO_GUARDED_BY(mu_);
};

}  // namespace tessaro_local

#endif  // TESSARO_TOOLS_LOCAL_API_HUB_H_

// The runner's workers: each opens a work call, announces itself, waits for
// one item, runs it through the model, posts every output on the same call,
// and starts over until the runner stops.
//
// Thread-safety: Run() is called once, on the thread that runs start(); the
// workers run on a pool it owns (or on that thread for a single worker).
// CancelWaitingCalls(), ShutdownPool(), WaitForHeldItems() and
// CutHeldItems() may be called from any thread. pool_mu_ guards the pool,
// held_mu_ the items the workers hold. Each worker owns its retry backoff.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_WORKER_LOOP_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_WORKER_LOOP_H_

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "common/thread_pool.h"
#include "runner/buffered_stream.h"
#include "runner/connection.h"
#include "runner/dispatch.h"
#include "runner/receive_path.h"
#include "runner/requests.h"
#include "runner/retry_backoff.h"
#include "runner/runner_metrics.h"
#include "runner/send_queue.h"
#include "runner/waiting_calls.h"
#include "runner/work_call.h"
#include "tessaro_protocol/runner/base_runner.h"

namespace tessaro_protocol::internal {

// True on a thread of a runner's worker pool (not on the thread that runs
// start(), which serves alone when there is one worker). Such a thread ends
// only when its pool shuts down.
bool OnWorkerPoolThread();

class WorkerLoop {
 public:
  // Every reference must outlive this object. `stopping` is the runner's
  // stop flag: workers leave at their next check of it, and set it when an
  // error ends one of them.
  WorkerLoop(BaseRunner& runner, Connection& connection, const RequestBuilder& requests,
             std::shared_ptr<Clock> clock, std::atomic<bool>& stopping);
  // Waits for the pool's workers.
  ~WorkerLoop();

  WorkerLoop(const WorkerLoop&) = delete;
  WorkerLoop& operator=(const WorkerLoop&) = delete;

  // Runs runner.num_parallel_polls() workers, the first one primary, started
  // kTimeDelayBetweenThreadStarts apart, and returns when all have
  // returned. An interrupt meanwhile force-stops the runner and ends the
  // process with status 130. An error that ends a worker stops the others
  // after the item in hand; once all have returned, the first such error is
  // passed on.
  void Run();

  // Ends the calls on which workers wait for their first item.
  void CancelWaitingCalls() { waiting_calls_.CancelAll(); }
  // Shuts the worker pool down (see ThreadPool::Shutdown); nothing when no
  // pool runs.
  void ShutdownPool(bool wait, bool cancel_futures) TESSARO_EXCLUDES(pool_mu_);

  // The pool that ShutdownPool() shuts down. Run() adopts the one it makes;
  // tests hand in their own.
  void AdoptPool(std::shared_ptr<ThreadPool> pool) TESSARO_EXCLUDES(pool_mu_);

  // Waits, in real time, up to `limit` until no worker holds an item, and
  // says whether none does. Items the workers take meanwhile are waited
  // for too; the caller has stopped them from taking more.
  bool WaitForHeldItems(Duration limit) TESSARO_EXCLUDES(held_mu_);
  // Ends every item a worker holds, and every item a worker takes from now
  // on, with an error output the API may retry elsewhere
  // (RUNNER_NEEDS_RETRY), closes the item's side of its call, and asks the
  // model to abort it. What the model outputs afterwards is dropped.
  // Returns how many items were cut.
  int CutHeldItems() TESSARO_EXCLUDES(held_mu_);
  int HeldItemCount() TESSARO_EXCLUDES(held_mu_);

 private:
  // What one iteration holds, from opening its call to its end.
  struct Iteration;
  enum class ErrorAction { kContinue, kInterrupt, kPassOn };

  void RunWorker(bool is_primary);
  // One iteration. Returns false when the worker must return (an
  // interrupt); throws what must end it with an error.
  bool RunIteration(bool is_primary, int c, RetryBackoff& backoff,
                    const std::shared_ptr<WorkCallQueue>& call_queue);

  // The steps of an iteration.
  // Opens the call and queues the stream start; false (after a pause) when
  // there is no stub to open it on.
  bool OpenCall(Iteration& it);
  // Waits for the first response, registered so that stop() can end the
  // wait.
  std::optional<WorkElement> WaitForFirstItem(Iteration& it, UnbufferedStream<WorkElement>& work);
  // Runs the item of `first` (and, for a stream, what follows it in `work`)
  // through the model and posts its outputs.
  void Serve(Iteration& it, WorkElement first, UnbufferedStream<WorkElement>& work);
  void PostOutputs(Iteration& it, Generator<OutputElement>& outputs);
  // Classifies the error being handled: reconnects, posts an error output,
  // or tells the caller to pass it on or end the worker. Call only inside a
  // catch block.
  ErrorAction HandleError(Iteration& it);
  // Queues kEndOfQueue, clears the item id and closes the call.
  void Finish(Iteration& it);
  // Records a poll that ended with `result`, begun at `start`.
  void RecordPoll(PollResult result, std::chrono::steady_clock::time_point start);
  // Records the iteration's item, once, with its outcome and duration.
  void RecordItem(Iteration& it);

  // Refreshes the stub the iteration used and pauses for the worker's next
  // backoff step.
  void Reconnect(const Iteration& it);
  // Counts the iteration's call as a successful connection when the API
  // answered it: resets the error count and the worker's backoff.
  void NoteAnswer(Iteration& it);
  // Sleeps on the clock in steps of at most kTimeBeforeRetry, ending
  // after the step in which the runner stops.
  void Pause(Duration duration);
  // Posts an error output for the iteration's item with `description`, for
  // the error being handled.
  void PostError(Iteration& it, const std::string& description);
  // The iteration holds an item from Hold() until Release(). Hold() cuts
  // the item at once after CutHeldItems().
  void Hold(Iteration& it) TESSARO_EXCLUDES(held_mu_);
  void Release(Iteration& it) TESSARO_EXCLUDES(held_mu_);
  // Seals the item's send queue with its retry output; false when its
  // requests were complete already.
  bool Cut(const std::string& item_id, SendQueue& send_queue);

  std::shared_ptr<ThreadPool> pool() const TESSARO_EXCLUDES(pool_mu_);

  BaseRunner& runner_;
  Connection& connection_;
  const RequestBuilder& requests_;
  const std::shared_ptr<Clock> clock_;
  std::atomic<bool>& stopping_;
  tessaro_protocol::logging::Logger& logger_;
  RunnerMetrics& metrics_;

  WaitingCalls waiting_calls_;

  mutable Mutex pool_mu_;
  std::shared_ptr<ThreadPool> pool_ TESSARO_GUARDED_BY(pool_mu_);

  // The items the workers hold, by iteration: the item's id and the queue of
  // its call.
  Mutex held_mu_;
  std::condition_variable held_cv_;  // told when an item is released
  std::map<const Iteration*, std::pair<std::string, std::shared_ptr<SendQueue>>> held_
      TESSARO_GUARDED_BY(held_mu_);
  bool cutting_ TESSARO_GUARDED_BY(held_mu_) = false;
};

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_WORKER_LOOP_H_

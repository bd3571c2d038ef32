/*
 * Turns a stream of work elements into a stream of model outputs, in one of three ways chosen by
 * the method type. Build() picks the iterator, and each iterator unwraps the elements through
 * SingleItemIterator(). The unary-input paths answer the first item, split it into chunks of at
 * most max_batch_inputs_ inputs and merge the chunk outputs again; auto-annotation requests branch
 * off to the task registry instead. Permits from the shared semaphore, one per input, limit how
 * much runs at once: predict chunks take them one chunk after another, while streaming chunks of a
 * request hold them side by side, counted in held_permits_. An output stream closes with
 * kEndOfQueue unless an exception ends it.
 */
#include "runner/dispatch.h"

#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "runner/runner_state.h"
#include "runner/settings.h"
#include "sdk/message_text.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/logging.h"

namespace tessaro_protocol::internal {
namespace {

// Gives 0 for an item that carries another kind of request, because a protobuf getter returns an
// empty default message for an unset field.
int NumInputs(const RunnerItem& req) { return req.post_model_outputs_request().inputs_size(); }

// Appends the outputs of `from` to `into`, moving them.
void MergeOutputs(RunnerItemOutput& into, RunnerItemOutput& from) {
  // Only the outputs move, in order, after those already in `into`; other fields of `from` are
  // dropped, so those of the first response stand.
  auto* target = into.mutable_multi_output_response()->mutable_outputs();
  for (auto& output : *from.mutable_multi_output_response()->mutable_outputs()) {
    target->Add()->Swap(&output);
  }
}

// Returns permits when it goes out of scope, also when a suspended
// generator holding it is destroyed.
class PermitGuard {
 public:
  // Takes over permits that the caller has already acquired; it acquires none. With a null
  // semaphore the destructor does nothing and leaves *held alone, which matches
  // AdmitStreamingChunk(), where nothing is counted in that case.
  PermitGuard(MultiAcquireSemaphore* semaphore, int n, int* held, const char* log_text)
      : semaphore_(semaphore), n_(n), held_(held), log_text_(log_text) {}
  ~PermitGuard() {
    if (!semaphore_) return;
    tessaro_protocol::logging::GetLogger().debug(log_text_, n_);
    semaphore_->release(n_);
    if (held_) *held_ -= n_;
  }
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;

 private:
  MultiAcquireSemaphore* semaphore_;
  int n_;
  int* held_;
  const char* log_text_;
};

// A copy of `req` without its inputs. The inputs are swapped out (in
// constant time) while the rest is copied, so they are never copied here.
RunnerItem CopyWithoutInputs(RunnerItem& req) {
  // The mutable accessor would create the request if it were unset. Callers get here only with
  // more inputs than the batch limit, so it exists. `req` is briefly without inputs and must not
  // be read elsewhere meanwhile.
  auto* inputs = req.mutable_post_model_outputs_request()->mutable_inputs();
  google::protobuf::RepeatedPtrField<tessaro_grpc::Input> held;
  held.Swap(inputs);
  RunnerItem base(req);
  held.Swap(inputs);
  return base;
}

// `base` with inputs [begin, end) of `req`.
RunnerItem MakeChunk(const RunnerItem& base, const RunnerItem& req, int begin, int end) {
  RunnerItem chunk(base);
  auto* chunk_inputs = chunk.mutable_post_model_outputs_request()->mutable_inputs();
  for (int j = begin; j < end; ++j) {
    *chunk_inputs->Add() = req.post_model_outputs_request().inputs(j);
  }
  return chunk;
}

}  // namespace

Dispatch::Dispatch(BaseRunner& runner, bool is_primary)
    : Dispatch(runner, runner.max_batch_inputs(), RunnerState::Of(runner).input_semaphore(),
               is_primary) {}

// A null semaphore means no limit on concurrent inputs. It is held as a plain pointer and must
// outlive the Dispatch.
Dispatch::Dispatch(BaseRunner& runner, int max_batch_inputs, MultiAcquireSemaphore* semaphore,
                   bool is_primary)
    : runner_(runner),
      max_batch_inputs_(max_batch_inputs),
      semaphore_(semaphore),
      is_primary_(is_primary) {}

// Not a coroutine itself, so an unsupported type throws from this call and not at the first pull.
// The predict and generate iterators keep using `this` while they run, so the Dispatch must
// outlive them.
Generator<OutputElement> Dispatch::Build(Generator<WorkElement> work,
                                         tessaro_grpc::RunnerMethodType method_type) {
  switch (method_type) {
    case tessaro_grpc::UNARY_UNARY:
      return PredictIterator(std::move(work));
    case tessaro_grpc::UNARY_STREAMING:
      return GenerateIterator(std::move(work));
    case tessaro_grpc::STREAMING_STREAMING:
      return StreamIterator(std::move(work));
    default:
      throw GenericError(
          "Unsupported runner method type: " + tessaro_grpc::RunnerMethodType_Name(method_type) +
          " (" + std::to_string(static_cast<int>(method_type)) + ")");
  }
}

// Stops at the end marker or when `work` runs dry, whichever comes first. An element with no item,
// or with more than one, is an error.
Generator<RunnerItem> Dispatch::SingleItemIterator(Generator<WorkElement> work) {
  while (std::optional<WorkElement> element = work.next()) {
    if (IsEndOfQueue(*element)) co_return;
    auto& response = std::get<tessaro_grpc::MultiRunnerItemResponse>(*element);
    if (response.runner_items_size() != 1) {
      logging::GetLogger().error("Expected one runner item, got: %s", MessageText(response));
      throw GenericError(std::string("Expected one item. Please contact ") + kSupportEmail);
    }
    co_yield std::move(*response.mutable_runner_items(0));
  }
}

// Builds all chunks up front, because GenerateIterator() runs them side by side. With a limit of
// 3, 7 inputs become [0,3), [3,6) and [6,7). A limit of 0 or less means no splitting, and an
// unsplit request is returned as it is, without a copy.
std::vector<std::shared_ptr<const RunnerItem>> Dispatch::ChunkRequests(
    std::shared_ptr<RunnerItem> req) {
  const int num_inputs = NumInputs(*req);
  if (max_batch_inputs_ <= 0 || num_inputs <= max_batch_inputs_) return {req};
  const RunnerItem base = CopyWithoutInputs(*req);
  std::vector<std::shared_ptr<const RunnerItem>> chunks;
  for (int i = 0; i < num_inputs; i += max_batch_inputs_) {
    chunks.push_back(std::make_shared<RunnerItem>(
        MakeChunk(base, *req, i, std::min(num_inputs, i + max_batch_inputs_))));
  }
  return chunks;
}

// `req` and `func` are taken by value so that the coroutine frame owns them across suspensions;
// references could dangle between two pulls.
Generator<RunnerItemOutput> Dispatch::ProcessChunkedRequest(std::shared_ptr<RunnerItem> req,
                                                            PredictFn func) {
  const int num_inputs = NumInputs(*req);
  if (max_batch_inputs_ <= 0 || num_inputs <= max_batch_inputs_) {
    co_yield ProcessWithSemaphore(*req, func);
    co_return;
  }
  // The chunks are built as they are pulled, so only one copy exists at a
  // time.
  const RunnerItem base = CopyWithoutInputs(*req);
  for (int i = 0; i < num_inputs; i += max_batch_inputs_) {
    const RunnerItem chunk = MakeChunk(base, *req, i, std::min(num_inputs, i + max_batch_inputs_));
    co_yield ProcessWithSemaphore(chunk, func);
  }
}

// Blocks until the whole chunk has its permits and returns them when `func` ends, also by an
// exception. As each chunk gives its permits back before the next one asks, a predict request
// never waits while holding some.
RunnerItemOutput Dispatch::ProcessWithSemaphore(const RunnerItem& req, const PredictFn& func) {
  auto& logger = tessaro_protocol::logging::GetLogger();
  const int num_inputs = NumInputs(req);
  if (!semaphore_) return func(req);
  logger.debug("Acquiring %d permits from semaphore", num_inputs);
  semaphore_->acquire(num_inputs);
  // Created only after acquire() has returned, so a failing acquire() gives back nothing it did
  // not get.
  PermitGuard guard(semaphore_, num_inputs, nullptr, "Releasing %d permits to semaphore");
  logger.debug("Running model on chunk of %d inputs", num_inputs);
  return func(req);
}

// Blocks only while this request holds no permits; otherwise it just tries, and false means "ask
// again later". Waiting while holding could deadlock: with 4 permits and two requests of two
// 2-input chunks each, both could hold 2 and wait forever for 2 more. The caller also drives its
// running chunks itself, so blocking here would keep them from finishing.
bool Dispatch::AdmitStreamingChunk(int n) {
  if (!semaphore_) return true;
  auto& logger = tessaro_protocol::logging::GetLogger();
  if (held_permits_ > 0) {
    if (!semaphore_->try_acquire(n)) {
      logger.debug(
          "Deferring chunk of %d inputs until this request's running chunks release "
          "their permits",
          n);
      return false;
    }
  } else {
    logger.debug("Acquiring %d permits from semaphore for streaming", n);
    semaphore_->acquire(n);
  }
  // Taken off again by the PermitGuard in StreamHoldingPermits().
  held_permits_ += n;
  return true;
}

// The permits must have been admitted before. `req` is shared so that the item outlives the
// model's generator, which may still refer to it.
Generator<RunnerItemOutput> Dispatch::StreamHoldingPermits(std::shared_ptr<const RunnerItem> req,
                                                           GenerateFn func, int n) {
  PermitGuard guard(semaphore_, n, &held_permits_,
                    "Releasing %d permits to semaphore after streaming");
  tessaro_protocol::logging::GetLogger().debug("Running streaming model on chunk of %d inputs", n);
  // Declared after `guard`, so the model's generator is destroyed before its permits go back.
  Generator<RunnerItemOutput> stream = func(*req);
  while (std::optional<RunnerItemOutput> output = stream.next()) co_yield std::move(*output);
}

// Starts a task for an unknown or finished id and yields its first output; for a running task it
// only refreshes it and yields nothing. The registry lock is held from the lookup until this
// coroutine ends, including while it is suspended at the yield, so two requests for the same id
// cannot both start a task.
Generator<RunnerItemOutput> Dispatch::RouteToTaskRegistry(std::shared_ptr<const RunnerItem> req) {
  if (!is_primary_) {
    throw GenericError("Auto-annotation tasks can only be handled by the primary runner thread.");
  }
  TaskRegistry& registry = *RunnerState::Of(runner_).task_registry();
  // Finished tasks taken out of the registry. Their destructors may wait
  // (for an upload in flight, for the last metrics call), so the reaper
  // destroys them, once the lock is let go, while this worker answers.
  std::vector<std::shared_ptr<TaskHandle>> released;
  struct HandOver {
    TaskReaper& reaper;
    std::vector<std::shared_ptr<TaskHandle>>& tasks;
    ~HandOver() { reaper.Release(std::move(tasks)); }
  } hand_over{registry.reaper, released};
  // Declared before `lock`, as is `hand_over`: locals are destroyed in reverse order, so the
  // registry is unlocked before a task whose start() threw is dropped and before the reaper gets
  // the released ones.
  std::shared_ptr<TaskHandle> task;
  std::unique_lock lock(registry.lock);
  const tessaro_grpc::AutoAnnotationRequest& request = req->auto_annotation_request();
  const std::string& task_id = request.task().id();
  released = registry.TakeFinishedLocked(task_id);
  tessaro_protocol::logging::GetLogger().info("Handling auto-annotation task with ID: " + task_id);
  auto it = registry.tasks.find(task_id);
  bool exists = it != registry.tasks.end();
  // A finished task counts as absent. It is stopped without waiting, because the registry lock is
  // held, and its entry is replaced below.
  if (exists && it->second->is_done()) {
    it->second->stop(/*wait=*/false);
    exists = false;
  }
  if (exists) {
    it->second->refresh(req->id(), request);
    co_return;
  }
  const TaskFactory& factory = RunnerState::Of(runner_).task_factory();
  if (!factory) {
    throw GenericError(
        "Auto-annotation tasks are not supported by this runner: its "
        "auto_annotation_task_factory is not set.");
  }
  task = factory(req->id(), request, runner_);
  RunnerItemOutput output = task->start();
  // Reached only once start() has succeeded, so an exception from the factory or from start()
  // leaves the entry as it was. The handle replaced here joins `released` and is not destroyed
  // under the lock.
  std::shared_ptr<TaskHandle>& slot = registry.tasks[task_id];
  released.push_back(std::exchange(slot, task));
  co_yield std::move(output);
}

// Answers the first item only; later items are still pulled, which drains `work`, but produce no
// output.
Generator<OutputElement> Dispatch::PredictIterator(Generator<WorkElement> work) {
  auto& logger = tessaro_protocol::logging::GetLogger();
  const bool extra_logs = RunnerSettings().extra_logs;
  if (extra_logs) logger.debug("run_iterator");
  Generator<RunnerItem> items = SingleItemIterator(std::move(work));
  int idx = 0;
  while (std::optional<RunnerItem> item = items.next()) {
    if (idx == 0) {
      auto req = std::make_shared<RunnerItem>(std::move(*item));
      if (req->request_case() == RunnerItem::kAutoAnnotationRequest) {
        // Ends (letting the registry lock go) before kEndOfQueue.
        Generator<RunnerItemOutput> routed = RouteToTaskRegistry(std::move(req));
        while (std::optional<RunnerItemOutput> output = routed.next()) {
          co_yield OutputElement(std::move(*output));
        }
      } else {
        // The chunks' results are joined into one answer: with a limit of 3, 7 inputs take three
        // model calls and yield a single response with 3 + 3 + 1 outputs.
        std::optional<RunnerItemOutput> response;
        PredictFn predict = [this](const RunnerItem& r) { return runner_.runner_item_predict(r); };
        Generator<RunnerItemOutput> chunks = ProcessChunkedRequest(req, predict);
        while (std::optional<RunnerItemOutput> res = chunks.next()) {
          if (!response) {
            response = std::move(*res);
          } else {
            MergeOutputs(*response, *res);
          }
        }
        if (response) co_yield OutputElement(std::move(*response));
      }
      co_yield OutputElement(kEndOfQueue);
    }
    if (extra_logs) logger.debug("run_iterator just yielded %d", idx);
    ++idx;
  }
}

// Runs the chunks of the first item in rounds, each taking one output from every admitted chunk
// and merging them into one response. If chunk A yields three outputs and B one, both admitted at
// once, the responses are A1+B1, A2 and A3.
Generator<OutputElement> Dispatch::GenerateIterator(Generator<WorkElement> work) {
  auto& logger = tessaro_protocol::logging::GetLogger();
  const bool extra_logs = RunnerSettings().extra_logs;
  if (extra_logs) logger.debug("generate_iterator");
  Generator<RunnerItem> items = SingleItemIterator(std::move(work));
  int idx = 0;
  while (std::optional<RunnerItem> item = items.next()) {
    if (idx++ != 0) continue;
    struct Chunk {
      std::shared_ptr<const RunnerItem> req;
      std::optional<Generator<RunnerItemOutput>> stream;  // set once admitted
      bool active = true;
    };
    std::vector<Chunk> chunks;
    for (auto& req : ChunkRequests(std::make_shared<RunnerItem>(std::move(*item)))) {
      chunks.push_back(Chunk{std::move(req), std::nullopt, true});
    }
    GenerateFn generate = [this](const RunnerItem& r) { return runner_.runner_item_generate(r); };
    if (extra_logs) logger.debug("generate_iterator before yield");

    auto any_active = [&] {
      return std::any_of(chunks.begin(), chunks.end(), [](const Chunk& c) { return c.active; });
    };
    while (any_active()) {
      std::optional<RunnerItemOutput> response;
      for (Chunk& chunk : chunks) {
        if (!chunk.active) continue;
        if (!chunk.stream) {
          const int n = NumInputs(*chunk.req);
          // A deferred chunk stays active and is tried again in the next round. The loop cannot
          // spin with nothing running, because a request without permits blocks in
          // AdmitStreamingChunk() and is not deferred.
          if (!AdmitStreamingChunk(n)) continue;
          // The guard that returns the admitted permits lives in this coroutine's body, so the
          // next() below must follow directly.
          chunk.stream = StreamHoldingPermits(chunk.req, generate, n);
        }
        std::optional<RunnerItemOutput> res = chunk.stream->next();
        if (!res) {
          chunk.active = false;
          chunk.stream.reset();  // returns its permits now
          continue;
        }
        if (!response) {
          response = std::move(*res);
        } else {
          MergeOutputs(*response, *res);
        }
      }
      // Empty when the chunks pulled in this round had all just ended; nothing is sent then.
      if (response) {
        co_yield OutputElement(std::move(*response));
        if (extra_logs) logger.debug("generate_iterator AFTER yield");
      }
    }
    if (extra_logs) logger.debug("generate_iterator before yield END_OF_QUEUE");
    co_yield OutputElement(kEndOfQueue);
    if (extra_logs) logger.debug("generate_iterator after yield END_OF_QUEUE");
  }
}

// Hands the items straight to the model, without splitting them by max_batch_inputs_ and without
// taking permits.
Generator<OutputElement> Dispatch::StreamIterator(Generator<WorkElement> work) {
  // The model is called now, during dispatch; its outputs flow when pulled.
  Generator<RunnerItemOutput> outputs =
      runner_.runner_item_stream(SingleItemIterator(std::move(work)));
  // The lambda captures nothing and takes `outputs` as a parameter, because a coroutine frame
  // keeps its parameters but not the closure, a temporary that is gone once this statement ends.
  return [](Generator<RunnerItemOutput> outputs) -> Generator<OutputElement> {
    while (std::optional<RunnerItemOutput> output = outputs.next()) {
      co_yield OutputElement(std::move(*output));
    }
    co_yield OutputElement(kEndOfQueue);
  }(std::move(outputs));
}

}  // namespace tessaro_protocol::internal

// Turning the work of one stream into its output iterator: a lazy sequence
// of outputs ended by kEndOfQueue, in which the model runs only while the
// loop pulls. Large requests are split into chunks of at most
// max_batch_inputs inputs, every model call is admitted by the runner's
// input semaphore (one permit per input), and the outputs of the chunks of
// one request are merged.
//
// Thread-safety: everything here runs on the worker thread that pulls it;
// the semaphore is the only state shared with other workers. Destroying an
// iterator early releases every permit it holds.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_DISPATCH_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_DISPATCH_H_

#include <functional>
#include <memory>
#include <vector>

#include "runner/multi_acquire_semaphore.h"
#include "runner/receive_path.h"
#include "tessaro_protocol/common/generator.h"
#include "tessaro_protocol/runner/base_runner.h"

namespace tessaro_protocol::internal {

using OutputElement = OrEndOfQueue<RunnerItemOutput>;
using PredictFn = std::function<RunnerItemOutput(const RunnerItem&)>;
using GenerateFn = std::function<Generator<RunnerItemOutput>(const RunnerItem&)>;

// Dispatch of one stream. `max_batch_inputs` 0 means no chunking;
// `semaphore` null means no admission (both come from the runner). Only the
// primary worker (`is_primary`) may run auto-annotation tasks.
class Dispatch {
 public:
  explicit Dispatch(BaseRunner& runner, bool is_primary = false);
  // For tests: explicit limits.
  Dispatch(BaseRunner& runner, int max_batch_inputs, MultiAcquireSemaphore* semaphore,
           bool is_primary = false);

  // The output iterator for the first item's method type. Throws
  // GenericError naming the type for any other method type.
  Generator<OutputElement> Build(Generator<WorkElement> work,
                                 tessaro_grpc::RunnerMethodType method_type);

  // One RunnerItem per response until kEndOfQueue; a response with other
  // than one item fails with "Expected one item. Please contact ...".
  static Generator<RunnerItem> SingleItemIterator(Generator<WorkElement> work);

  // The chunk requests of `req`: `req` itself when it has at most
  // max_batch_inputs inputs (or chunking is off), else copies of it that
  // each carry up to max_batch_inputs of its inputs, in order.
  std::vector<std::shared_ptr<const RunnerItem>> ChunkRequests(std::shared_ptr<RunnerItem> req);
  // The output of each chunk of `req`, computed when pulled: one model call
  // per chunk.
  Generator<RunnerItemOutput> ProcessChunkedRequest(std::shared_ptr<RunnerItem> req,
                                                    PredictFn func);
  // Runs `func(req)` holding one permit per input.
  RunnerItemOutput ProcessWithSemaphore(const RunnerItem& req, const PredictFn& func);

  // The work item of `req`'s auto-annotation request goes to the runner's
  // task registry: a running task of the same task id is refreshed (nothing
  // is yielded), else a new task is made, started and registered, and its
  // start output yielded. The registry lock is held from the lookup until
  // the generator ends or is destroyed, the yield included; tasks are
  // destroyed only after it is let go.
  Generator<RunnerItemOutput> RouteToTaskRegistry(std::shared_ptr<const RunnerItem> req);

  Generator<OutputElement> PredictIterator(Generator<WorkElement> work);
  Generator<OutputElement> GenerateIterator(Generator<WorkElement> work);
  Generator<OutputElement> StreamIterator(Generator<WorkElement> work);

 private:
  BaseRunner& runner_;
  const int max_batch_inputs_;
  MultiAcquireSemaphore* const semaphore_;
  const bool is_primary_;
  // Takes permits for a streaming chunk: waits for them when this thread
  // holds none, else only takes them if they are free now (waiting could
  // never end: the permits it needs may be the ones its own running chunks
  // hold, which only this thread returns). False: try again later.
  bool AdmitStreamingChunk(int n);
  // Streams `func(*req)`, returning `n` admitted permits when the stream
  // ends or is destroyed.
  Generator<RunnerItemOutput> StreamHoldingPermits(std::shared_ptr<const RunnerItem> req,
                                                   GenerateFn func, int n);

  // Permits this thread holds for the chunks of the request being generated.
  int held_permits_ = 0;
};

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_DISPATCH_H_

// Item context and abort callbacks.
//
// A model that forwards work elsewhere needs the id of the item it serves
// (get_item_id()) and a way to stop that work when the item is cancelled
// (register_item_abort_callback()). Every cancellation reaches the model
// through _trigger_abort(): it records the id in a ring of the 1000 most
// recently aborted ids (so an id is aborted at most once while it is among
// them) and runs the abort on a pool of 4 threads named "abort-…", so that a
// storm of cancellations neither blocks the caller nor spawns threads
// without bound.
//
// Thread-safety: every function may be called from any thread. The item id
// is per thread; the callback, the abort pool and the ring are process-wide,
// each behind its own lock, and no lock is held while a callback runs.
#ifndef TESSARO_PROTOCOL_RUNNER_CANCELLATION_H_
#define TESSARO_PROTOCOL_RUNNER_CANCELLATION_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tessaro_protocol/common/thread_pool.h"
#include "tessaro_protocol/runner/task_handle.h"

namespace tessaro_protocol {

// Called with the id of a cancelled item, on an abort pool thread. Must be
// safe to call from any thread and idempotent.
using AbortCallback = std::function<void(const std::string& item_id)>;

// Size of the ring of recently aborted ids.
inline constexpr size_t kRecentlyAbortedCapacity = 1000;

// Get the current Tessaro item ID: the id of the work item that the calling
// thread serves, nullopt outside a request. Meant as the request identifier
// towards an external inference server, so that the abort callback can name
// the same request later.
std::optional<std::string> get_item_id();

// Sets the calling thread's item id (nullopt clears it). Used by the loop
// around each work item.
void _set_item_id(std::optional<std::string> item_id);

// Installs the model's abort callback, replacing the previous one. Register
// once, during model initialisation. An empty function means "none": then
// only "task-" ids are recorded and acted on.
void register_item_abort_callback(AbortCallback callback);

// The callback installed until the model registers its own: logs that the
// item was cancelled.
void _default_abort_callback(const std::string& item_id);

// The abort pool, created on first use.
std::shared_ptr<ThreadPool> _get_abort_executor();

// Shuts the abort pool down without waiting (queued aborts still run); the
// next abort creates a new pool. A second call does nothing.
void shutdown_abort_executor();

// Aborts `item_id` once: ignores an empty id, and an ordinary id when no
// callback is set; skips an id among the recently aborted; otherwise
// records it and hands the abort to the pool. For a "task-" id the abort
// also stops the matching task of `tasks` (may be null). Returns at once.
void _trigger_abort(std::shared_ptr<TaskRegistry> tasks, const std::string& item_id);

// Whether `item_id` is among the recently aborted ids.
bool IsRecentlyAborted(const std::string& item_id);

// Empties the ring and restores the default callback. Tests only.
void ResetAbortStateForTesting();

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_RUNNER_CANCELLATION_H_
